// SPDX-License-Identifier: Apache-2.0
// Writes the test panoramas the picture-quality benchmark renders from, as
// 8-bit sRGB PNGs. Usage: make_panorama detailed|smooth WIDTH HEIGHT OUT.png
//   detailed: a fine plaid of one-pixel lines, rows of glyphs, marker discs
//             and a gradient that differs left to right and top to bottom,
//             over the whole sphere, poles included (no pole markers);
//   smooth:   a colour that changes slowly and smoothly over the sphere, so
//             that any correct filter gives its value at the pixel's centre.
#include "io/colour.h"
#include "io/png/png.h"
#include "support/tasks.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace korvalx::render;

using korvalx::test::SerialTasks;

class FileSink final : public ByteSink {
  public:
    explicit FileSink(const char* path) : file_(std::fopen(path, "wb")) {
        if (file_ == nullptr) throw std::runtime_error(std::string("cannot write ") + path);
    }
    ~FileSink() override { std::fclose(file_); }
    void write(const void* data, std::size_t bytes) override {
        if (std::fwrite(data, 1, bytes, file_) != bytes) throw std::runtime_error("write failed");
        position_ += bytes;
    }
    std::uint64_t tell() const override { return position_; }
    void seek(std::uint64_t) override { throw std::runtime_error("no seek"); }

  private:
    std::FILE* file_;
    std::uint64_t position_ = 0;
};

std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    return x ^ (x >> 16);
}

void detailed(int x, int y, int w, int h, double out[3]) {
    const double u = (x + 0.5) / w, v = (y + 0.5) / h;
    // Asymmetric gradient: red grows to the right, blue downwards, green
    // with a slow wave across.
    out[0] = 0.15 + 0.6 * u;
    out[1] = 0.35 + 0.2 * std::sin(6.283185307 * u * 3.0);
    out[2] = 0.2 + 0.55 * v;
    // Fine plaid: one-pixel lines every 5 and 7 pixels, two colours.
    if (x % 5 == 0) out[0] = 0.95, out[1] = 0.9, out[2] = 0.2;
    if (y % 7 == 0) out[0] = 0.1, out[1] = 0.15, out[2] = 0.6;
    // Glyph rows: 5x7 cells of pseudo-random bits in bands.
    const int band = y / 64;
    if (band % 3 == 1) {
        const int gx = x / 6, gy = (y % 64) / 8, cx = x % 6, cy = (y % 64) % 8;
        if (cx < 5 && cy < 7 && ((hash(static_cast<std::uint32_t>(gx * 131 + gy * 7 + band * 100003)) >> (cy * 5 + cx)) & 1u)) {
            out[0] = out[1] = out[2] = 0.02;
        }
    }
    // Marker discs on the horizon and at +-45 degrees of latitude.
    for (int m = 0; m < 12; ++m) {
        const double mu = (m + 0.5) / 12.0, mv = m % 3 == 0 ? 0.5 : m % 3 == 1 ? 0.25 : 0.75;
        const double du = (u - mu) * w, dv = (v - mv) * h;
        if (du * du + dv * dv < 30.0 * 30.0) {
            out[0] = m % 2 ? 1.0 : 0.0;
            out[1] = m % 3 ? 0.8 : 0.1;
            out[2] = m % 4 ? 0.2 : 1.0;
        }
    }
}

void smooth(int x, int y, int w, int h, double out[3]) {
    const double pi = 3.141592653589793;
    const double longitude = ((x + 0.5) / w - 0.5) * 2.0 * pi, latitude = (0.5 - (y + 0.5) / h) * pi;
    const double dx = std::cos(latitude) * std::sin(longitude), dy = std::sin(latitude),
                 dz = -std::cos(latitude) * std::cos(longitude);
    // Linear in the direction: its average over a small patch of sphere is
    // its value at the patch's centre, to second order.
    out[0] = 0.5 + 0.3 * dx + 0.15 * dy;
    out[1] = 0.5 + 0.35 * dy;
    out[2] = 0.5 - 0.3 * dz + 0.1 * dx;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s detailed|smooth WIDTH HEIGHT OUT.png\n", argv[0]);
        return 2;
    }
    const bool is_smooth = std::strcmp(argv[1], "smooth") == 0;
    const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double c[3];
            if (is_smooth) smooth(x, y, w, h, c);
            else detailed(x, y, w, h, c);
            for (int k = 0; k < 3; ++k) {
                // The values above are linear light.
                const double e = linear_to_srgb(c[k] < 0 ? 0 : c[k] > 1 ? 1 : c[k]);
                pixels[(static_cast<std::size_t>(y) * w + x) * 3 + k] = static_cast<unsigned char>(e * 255.0 + 0.5);
            }
        }
    }
    ImageView view;
    view.width = w;
    view.height = h;
    view.channels = 3;
    view.type = SampleType::u8;
    view.data = pixels.data();
    view.row_stride = static_cast<std::size_t>(w) * 3;
    SerialTasks tasks;
    FileSink sink(argv[4]);
    write_png(view, true, tasks, sink);
    return 0;
}
