// SPDX-License-Identifier: Apache-2.0
// Raw video frames on a pipe, as ffmpeg's rawvideo format carries them:
// one frame after another, rows top first, no header.
#ifndef KORVALX_RENDER_IO_RAW_FRAMES_H
#define KORVALX_RENDER_IO_RAW_FRAMES_H

#include "io/image.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalx::render {

enum class RawFormat {
    rgb24,     // 8-bit R, G, B
    rgba,      // 8-bit R, G, B, A (unassociated)
    rgb48le,   // 16-bit little-endian R, G, B
    gbrpf32le, // planar 32-bit float: the G plane, then B, then R (linear light)
};

// Throws std::runtime_error naming `flag` and the valid names.
RawFormat parse_raw_format(const std::string& flag, const std::string& text, bool input);
const char* raw_format_name(RawFormat format);
std::size_t raw_frame_bytes(RawFormat format, int width, int height);

// Reads frames of `format` from `fd` into RGBA images.
class RawFrameReader {
  public:
    RawFrameReader(int fd, int width, int height, RawFormat format);
    // False at the end of the input, when no byte of a next frame came.
    // Throws std::runtime_error naming the frame (counted from 1) when a
    // frame is cut short or the read fails.
    bool read(RgbaImage& out);
    int frames_read() const { return frames_; }

  private:
    int fd_, width_, height_;
    RawFormat format_;
    int frames_ = 0;
    std::vector<unsigned char> buffer_;
};

// Thrown when the reader of our output has gone away (a closed pipe).
class OutputClosed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raw bytes to a pipe or file descriptor, every write checked.
class DescriptorSink final : public ByteSink {
  public:
    explicit DescriptorSink(int fd) : fd_(fd) {}
    void write(const void* data, std::size_t bytes) override; // throws OutputClosed on EPIPE
    std::uint64_t tell() const override { return position_; }
    void seek(std::uint64_t) override { throw std::runtime_error("a pipe cannot seek"); }

  private:
    int fd_;
    std::uint64_t position_ = 0;
};

} // namespace korvalx::render

#endif
