// SPDX-License-Identifier: Apache-2.0
#include "image.h"

#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvalx::render {

#if defined(__linux__)
namespace {
constexpr std::size_t kMapAtLeast = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
} // namespace
#endif

PixelMemory::PixelMemory(std::size_t bytes) : bytes_(bytes) {
#if defined(__linux__)
    if (bytes >= kMapAtLeast) {
        const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        (void)madvise(p, length, MADV_HUGEPAGE); // a hint: without it the block still works
        data_ = static_cast<unsigned char*>(p);
        mapped_ = length;
        return;
    }
#endif
    data_ = new unsigned char[bytes ? bytes : 1];
}

PixelMemory& PixelMemory::operator=(PixelMemory&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

void PixelMemory::release() noexcept {
    if (data_ == nullptr) return;
#if defined(__linux__)
    if (mapped_ != 0) {
        munmap(data_, mapped_);
        data_ = nullptr;
        return;
    }
#endif
    delete[] data_;
    data_ = nullptr;
}

const char* sample_type_name(SampleType type) {
    switch (type) {
    case SampleType::u8: return "8-bit";
    case SampleType::u16: return "16-bit";
    case SampleType::f16: return "half";
    case SampleType::f32: return "float";
    }
    return "?";
}

} // namespace korvalx::render
