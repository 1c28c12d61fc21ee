// SPDX-License-Identifier: Apache-2.0
#include "io/raw_frames.h"

#include "messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvalx::render {

// Moves uncompressed video frames through file descriptors: a reader gathers one whole frame and
// converts it to interleaved four-channel samples, and a sink writes bytes out while counting
// them. The format parsed from text fixes the frame size, and that size alone tells where one
// frame ends and the next begins, as the stream has no markers. Both directions continue after
// partial transfers and interrupted calls, and report other failures as exceptions.
RawFormat parse_raw_format(const std::string& flag, const std::string& text, bool input) {
    if (text == "rgb24") return RawFormat::rgb24;
    if (text == "rgba") return RawFormat::rgba;
    if (text == "rgb48le") return RawFormat::rgb48le;
    // Float planes are accepted for input only; for output the name falls through to the error,
    // whose list omits it too.
    if (input && text == "gbrpf32le") return RawFormat::gbrpf32le;
    throw std::runtime_error(flag + " " + shown(text) + ": expected " +
                             (input ? "rgb24, rgba, rgb48le or gbrpf32le" : "rgb24, rgba or rgb48le"));
}

// These spellings match the ones parse_raw_format accepts, and read() puts them in the colour
// name.
const char* raw_format_name(RawFormat format) {
    switch (format) {
    case RawFormat::rgb24: return "rgb24";
    case RawFormat::rgba: return "rgba";
    case RawFormat::rgb48le: return "rgb48le";
    case RawFormat::gbrpf32le: return "gbrpf32le";
    }
    return "?";
}

std::size_t raw_frame_bytes(RawFormat format, int width, int height) {
    // Each side is widened before multiplying, so the product is not formed in int. A 1920 by 1080
    // rgb48le frame takes 2073600 * 6 = 12441600 bytes.
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    switch (format) {
    case RawFormat::rgb24: return pixels * 3;
    case RawFormat::rgba: return pixels * 4;
    case RawFormat::rgb48le: return pixels * 6;
    case RawFormat::gbrpf32le: return pixels * 12;
    }
    return 0;
}

RawFrameReader::RawFrameReader(int fd, int width, int height, RawFormat format)
    : fd_(fd), width_(width), height_(height), format_(format), buffer_(raw_frame_bytes(format, width, height)) {}

// Returns false when the input ends exactly between frames and throws when it ends inside one. The
// frame count rises only after a full frame, so messages number frames from 1.
bool RawFrameReader::read(RgbaImage& out) {
    const int number = frames_ + 1;
    std::size_t got = 0;
    while (got < buffer_.size()) {
        // A pipe may deliver less than asked, hence the loop. The request never exceeds the
        // current frame, so the next one stays in the descriptor.
        const ssize_t n = ::read(fd_, buffer_.data() + got, buffer_.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("frame " + std::to_string(number) + ": cannot read: " + system_reason(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) return false;
    if (got < buffer_.size()) {
        throw std::runtime_error("frame " + std::to_string(number) + " is cut short: " + std::to_string(got) + " of " +
                                 std::to_string(buffer_.size()) + " bytes");
    }
    ++frames_;
    ImageHeader header;
    header.width = width_;
    header.height = height_;
    header.file_channels = format_ == RawFormat::rgba ? 4 : 3;
    header.has_alpha = format_ == RawFormat::rgba;
    header.type = format_ == RawFormat::rgb48le ? SampleType::u16
                  : format_ == RawFormat::gbrpf32le ? SampleType::f32
                                                    : SampleType::u8;
    header.colour.name = std::string("raw ") + raw_format_name(format_);
    // Memory of the right size is reused from frame to frame; the loops below overwrite every
    // pixel, so old contents do not show through.
    if (!(out.memory.size() == static_cast<std::size_t>(width_) * height_ * 4 * sample_bytes(header.type))) {
        out.memory = PixelMemory(static_cast<std::size_t>(width_) * height_ * 4 * sample_bytes(header.type),
                                 decoded_access(header.type));
    }
    out.header = header;
    const std::size_t pixels = static_cast<std::size_t>(width_) * height_;
    unsigned char* dst = out.memory.data();
    const unsigned char* src = buffer_.data();
    switch (format_) {
    case RawFormat::rgb24:
        for (std::size_t i = 0; i < pixels; ++i) {
            dst[4 * i] = src[3 * i], dst[4 * i + 1] = src[3 * i + 1], dst[4 * i + 2] = src[3 * i + 2], dst[4 * i + 3] = 255;
        }
        break;
    case RawFormat::rgba: std::memcpy(dst, src, pixels * 4); break;
    case RawFormat::rgb48le:
        for (std::size_t i = 0; i < pixels; ++i) {
            std::uint16_t v[4];
            for (int c = 0; c < 3; ++c) {
                // Built low byte first whatever the host's order: bytes 0x34, 0x12 give 0x1234.
                v[c] = static_cast<std::uint16_t>(src[6 * i + 2 * c] | (src[6 * i + 2 * c + 1] << 8));
            }
            v[3] = 65535;
            std::memcpy(dst + 8 * i, v, 8);
        }
        break;
    case RawFormat::gbrpf32le: {
        // The planes follow one another whole. In a frame of 2 pixels, G starts at byte 0, B at 8
        // and R at 16.
        for (std::size_t i = 0; i < pixels; ++i) {
            float v[4];
            std::memcpy(&v[1], src + 4 * i, 4);              // G plane
            std::memcpy(&v[2], src + 4 * (pixels + i), 4);   // B plane
            std::memcpy(&v[0], src + 4 * (2 * pixels + i), 4); // R plane
            v[3] = 1.0f;
            std::memcpy(dst + 16 * i, v, 16);
        }
        break;
    }
    }
    return true;
}

void DescriptorSink::write(const void* data, std::size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd_, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        // A separate type lets callers tell a reader that went away from a real write failure.
        // EPIPE is seen here only if SIGPIPE does not end the process first.
        if (n < 0 && errno == EPIPE) throw OutputClosed("the output was closed");
        if (n < 0) throw std::runtime_error("cannot write: " + system_reason(errno));
        p += n;
        bytes -= static_cast<std::size_t>(n);
        // Advances by what was accepted, so it stays right even if a later pass throws.
        position_ += static_cast<std::uint64_t>(n);
    }
}

} // namespace korvalx::render
