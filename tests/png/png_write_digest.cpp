// SPDX-License-Identifier: Apache-2.0
// Writes a few fixed pictures with the PNG writer and prints one digest of
// each file's bytes: run natively and under emulated processors, the lines
// must be the same (same_png_bytes_every_processor.sh).
#include "io/png/png.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using korvalx::render::ByteSink;
using korvalx::render::ImageView;
using korvalx::render::SampleType;
using korvalx::render::TaskRunner;

// Each case in main fills a pixel buffer from integer arithmetic alone, wraps it in a view and
// hands it to write_png with a runner that works on the calling thread and a sink that keeps no
// bytes. The sink folds what it receives into a running hash and tracks a position, and main
// prints both. Runner and sink are made anew for each case, so no state carries over between lines
// of output.
class InTurn : public TaskRunner {
  public:
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        for (std::size_t i = 0; i < count; ++i) task(i);
    }
    unsigned threads() const override { return 1; }
};

// FNV-1a over every byte written, in order.
class DigestSink : public ByteSink {
  public:
    void write(const void* data, std::size_t bytes) override {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) digest = (digest ^ p[i]) * 1099511628211ull;
        position_ += bytes;
    }
    std::uint64_t tell() const override { return position_; }
    // Moves only the position: bytes already hashed stay in the digest, and bytes written after a
    // seek are added in call order.
    void seek(std::uint64_t position) override { position_ = position; }
    std::uint64_t digest = 1469598103934665603ull;

  private:
    std::uint64_t position_ = 0;
};

enum class Content { smooth, grainy, noise };

// Smooth gradients and edges (long matches), the same with film-like grain
// (short matches among literals, as photographs give), and pure noise
// (stored blocks).
std::vector<unsigned char> picture(Content content, int width, int height, int channels, std::size_t sample) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * height * channels * sample);
    std::uint32_t state = 20261225u;
    std::size_t at = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // Steps once per sample whatever the content, wrapping modulo 2^32, so the
                // sequence is the same everywhere. The code below takes the top bits, as the low
                // bits of such a generator repeat quickly.
                state = state * 1664525u + 1013904223u;
                // The top four bits give 0 to 15, so grain runs from -8 to 7.
                const int grain = static_cast<int>(state >> 28) - 8;
                // For x = 100, y = 20, c = 1: 260 / 4 = 65, plus 90 for an odd 64-pixel tile,
                // gives 155.
                int v = ((x * (c + 1) + y * 3) / 4 + ((x / 64 + y / 64) % 2) * 90) & 0xFF;
                // The mask wraps instead of clamping: 3 - 8 = -5 becomes 251.
                if (content == Content::grainy) v = (v + grain) & 0xFF;
                if (content == Content::noise) v = static_cast<int>(state >> 24);
                // An 8-bit sample is v itself; a 16-bit one adds a second byte, v ^ 37, so its two
                // bytes differ.
                for (std::size_t b = 0; b < sample; ++b) bytes[at++] = static_cast<unsigned char>(v ^ (b * 37));
            }
        }
    }
    return bytes;
}

} // namespace

int main() {
    struct Case {
        const char* name;
        Content content;
        int width, height, channels;
        SampleType type;
    };
    const Case cases[] = {
        {"smooth_rgba8", Content::smooth, 700, 400, 4, SampleType::u8},
        {"grainy_rgba8", Content::grainy, 700, 400, 4, SampleType::u8},
        {"grainy_rgb16", Content::grainy, 300, 200, 3, SampleType::u16},
        {"noise_rgb8", Content::noise, 400, 300, 3, SampleType::u8},
    };
    for (const Case& c : cases) {
        const std::size_t sample = c.type == SampleType::u16 ? 2 : 1;
        const std::vector<unsigned char> pixels = picture(c.content, c.width, c.height, c.channels, sample);
        ImageView view;
        view.width = c.width;
        view.height = c.height;
        view.channels = c.channels;
        view.type = c.type;
        // The view only points at the pixels, which must outlive the write.
        view.data = pixels.data();
        view.row_stride = static_cast<std::size_t>(c.width) * c.channels * sample;
        InTurn tasks;
        DigestSink sink;
        korvalx::render::write_png(view, true, tasks, sink);
        // The casts match %llu and %llx where uint64_t is a different type, and the zero padding
        // keeps every digest 16 digits wide.
        std::printf("%s %llu bytes %016llx\n", c.name, static_cast<unsigned long long>(sink.tell()),
                    static_cast<unsigned long long>(sink.digest));
    }
    return 0;
}
