// SPDX-License-Identifier: Apache-2.0
// A byte sink that keeps what is written in memory, seekable as a file.
#ifndef KORVALX_TESTS_SUPPORT_MEMORY_SINK_H
#define KORVALX_TESTS_SUPPORT_MEMORY_SINK_H

#include "io/image.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace korvalx::test {

class MemorySink final : public render::ByteSink {
  public:
    void write(const void* data, std::size_t size) override {
        if (bytes.size() < position_ + size) bytes.resize(position_ + size);
        if (size != 0) std::memcpy(bytes.data() + position_, data, size);
        position_ += size;
    }
    std::uint64_t tell() const override { return position_; }
    void seek(std::uint64_t position) override { position_ = static_cast<std::size_t>(position); }
    std::vector<unsigned char> bytes;

  private:
    std::size_t position_ = 0;
};

} // namespace korvalx::test

#endif
