// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the raw-frame reader of --env -: a format and frame
// size from the first bytes, the rest of the input on a pipe as the frames,
// cut short anywhere. Every whole frame must come out as its bytes say; a
// frame cut short is refused by its number with the bytes it got.
#include "fuzz_checks.h"
#include "io/raw_frames.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using korvalx::fuzz::broken;
using korvalx::render::RawFormat;

// Pixel (index) of a frame as RGBA in the reader's sample type.
void expected_pixel(RawFormat format, const unsigned char* frame, std::size_t pixels, std::size_t index,
                    unsigned char* out) {
    switch (format) {
    case RawFormat::rgb24:
        std::memcpy(out, frame + 3 * index, 3);
        out[3] = 255;
        break;
    case RawFormat::rgba: std::memcpy(out, frame + 4 * index, 4); break;
    case RawFormat::rgb48le:
        for (int c = 0; c < 3; ++c) {
            const std::uint16_t v = static_cast<std::uint16_t>(frame[6 * index + 2 * c] | frame[6 * index + 2 * c + 1] << 8);
            std::memcpy(out + 2 * c, &v, 2);
        }
        std::memset(out + 6, 0xff, 2);
        break;
    case RawFormat::gbrpf32le: {
        const float one = 1.0f;
        std::memcpy(out + 4, frame + 4 * index, 4);
        std::memcpy(out + 8, frame + 4 * (pixels + index), 4);
        std::memcpy(out, frame + 4 * (2 * pixels + index), 4);
        std::memcpy(out + 12, &one, 4);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const RawFormat kFormats[] = {RawFormat::rgb24, RawFormat::rgba, RawFormat::rgb48le, RawFormat::gbrpf32le};
    const RawFormat format = kFormats[data[0] % 4];
    const int width = 1 + (data[0] >> 2) % 8, height = 1 + data[1] % 8;
    const unsigned char* stream = data + 2;
    const std::size_t stream_bytes = size - 2;
    const std::size_t frame_bytes = korvalx::render::raw_frame_bytes(format, width, height);
    const std::size_t pixels = static_cast<std::size_t>(width) * height;

    int ends[2];
    if (pipe(ends) != 0) broken("no pipe");
    // Inputs are far below a pipe's capacity: written whole before reading.
    if (write(ends[1], stream, stream_bytes) != static_cast<ssize_t>(stream_bytes)) broken("cannot fill the pipe");
    close(ends[1]);

    korvalx::render::RawFrameReader reader(ends[0], width, height, format);
    korvalx::render::RgbaImage image;
    const std::size_t whole = stream_bytes / frame_bytes, rest = stream_bytes % frame_bytes;
    std::size_t frame = 0;
    try {
        while (reader.read(image)) {
            if (frame >= whole) broken("a frame from bytes that do not make one");
            if (image.header.width != width || image.header.height != height) broken("frame size");
            const unsigned char* source = stream + frame * frame_bytes;
            unsigned char want[16];
            for (std::size_t i = 0; i < pixels; ++i) {
                expected_pixel(format, source, pixels, i, want);
                if (std::memcmp(image.memory.data() + i * image.pixel_bytes(), want, image.pixel_bytes()) != 0) {
                    broken("frame " + std::to_string(frame + 1) + " pixel " + std::to_string(i) + " differs");
                }
            }
            ++frame;
        }
        if (frame != whole || rest != 0) broken("the input ended without a refusal of its cut frame");
    } catch (const std::runtime_error& e) {
        const std::string want = "frame " + std::to_string(whole + 1) + " is cut short: " + std::to_string(rest) + " of " +
                                 std::to_string(frame_bytes) + " bytes";
        if (rest == 0 || frame != whole || want != e.what()) {
            broken("refused with '" + std::string(e.what()) + "', expected '" + want + "'");
        }
    }
    close(ends[0]);
    return 0;
}
