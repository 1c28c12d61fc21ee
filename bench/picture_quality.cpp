// SPDX-License-Identifier: Apache-2.0
// How closely a fisheye picture agrees with a reference render of the same
// command: PSNR of the 8-bit RGB values over the pixels wholly inside the
// disc, the worst of the 8-pixel-wide rings around the centre, and over
// the pixels the disc's rim crosses (the reference's alpha strictly between
// 0 and 255) the RMS error of alpha in 8-bit levels and the PSNR of the
// colour over black (what a compositor shows).
// Usage: picture_quality REFERENCE.png CANDIDATE.png
#include "io/png/png.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {

using namespace korvalx::render;

struct Picture {
    ImageHeader header;
    std::vector<unsigned char> rgba;
};

Picture load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Picture p;
    p.header = read_png(bytes.data(), bytes.size(), [&](const ImageHeader& h) {
        if (h.type != SampleType::u8) throw std::runtime_error("expected an 8-bit picture");
        p.rgba.resize(static_cast<std::size_t>(h.width) * h.height * 4);
        return p.rgba.data();
    });
    return p;
}

double psnr(double squared_error, double count) {
    if (count == 0) return 0;
    const double mse = squared_error / count;
    return mse == 0 ? 999.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s REFERENCE.png CANDIDATE.png\n", argv[0]);
        return 2;
    }
    try {
        const Picture ref = load(argv[1]), got = load(argv[2]);
        const int w = ref.header.width, h = ref.header.height;
        if (got.header.width != w || got.header.height != h) throw std::runtime_error("pictures differ in size");
        const double cx = w / 2.0, cy = h / 2.0, radius = std::min(w, h) / 2.0;
        std::vector<double> ring_error(static_cast<std::size_t>(radius / 8) + 2, 0.0), ring_count(ring_error.size(), 0.0);
        double error = 0, count = 0, rim_alpha = 0, rim_colour = 0, rim_pixels = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4;
                if (ref.rgba[at + 3] != 0 && ref.rgba[at + 3] != 255) {
                    const double d = static_cast<double>(ref.rgba[at + 3]) - got.rgba[at + 3];
                    rim_alpha += d * d;
                    for (int c = 0; c < 3; ++c) {
                        const double over = static_cast<double>(ref.rgba[at + c]) * ref.rgba[at + 3] / 255.0 -
                                            static_cast<double>(got.rgba[at + c]) * got.rgba[at + 3] / 255.0;
                        rim_colour += over * over;
                    }
                    ++rim_pixels;
                }
                const double r = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                if (r + 0.7072 >= radius) continue; // not wholly inside the disc
                const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
                double e = 0;
                for (int c = 0; c < 3; ++c) {
                    const double d = static_cast<double>(ref.rgba[i + c]) - got.rgba[i + c];
                    e += d * d;
                }
                error += e;
                count += 3;
                const std::size_t ring = static_cast<std::size_t>(r / 8);
                ring_error[ring] += e;
                ring_count[ring] += 3;
            }
        }
        double worst = 1e9;
        std::size_t worst_ring = 0;
        for (std::size_t k = 0; k < ring_error.size(); ++k) {
            if (ring_count[k] == 0) continue;
            const double p = psnr(ring_error[k], ring_count[k]);
            if (p < worst) {
                worst = p;
                worst_ring = k;
            }
        }
        std::printf("psnr %.2f dB inside the disc; worst ring %.2f dB at %zu-%zu px from the centre; centre ring %.2f dB; "
                    "rim %.0f px: alpha rms %.2f levels, colour over black %.2f dB\n",
                    psnr(error, count), worst, worst_ring * 8, worst_ring * 8 + 8, psnr(ring_error[0], ring_count[0]),
                    rim_pixels, rim_pixels > 0 ? std::sqrt(rim_alpha / rim_pixels) : 0.0, psnr(rim_colour, 3 * rim_pixels));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "picture_quality: %s\n", e.what());
        return 1;
    }
    return 0;
}
