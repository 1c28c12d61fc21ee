// SPDX-License-Identifier: Apache-2.0
#include "io/image.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvalx::render {

#if defined(__linux__)
namespace {
constexpr std::size_t kMapAtLeast = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Blocks given back, kept for the next block of the same size: the frames
// of a sequence are all one size, and memory the kernel must zero and map
// again for every frame costs more than a PNG's decode on its thread.
class FreeBlocks {
  public:
    void* take(std::size_t length, bool huge) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            if (blocks_[i].length == length && blocks_[i].huge == huge) {
                void* p = blocks_[i].data;
                blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
                kept_ -= length;
                return p;
            }
        }
        return nullptr;
    }
    bool give(void* data, std::size_t length, bool huge) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (blocks_.size() >= kMostBlocks || kept_ + length > kMostBytes) return false;
        blocks_.push_back(Block{data, length, huge});
        kept_ += length;
        return true;
    }

  private:
    static constexpr std::size_t kMostBlocks = 8;
    static constexpr std::size_t kMostBytes = std::size_t{512} << 20;
    struct Block {
        void* data;
        std::size_t length;
        bool huge;
    };
    std::mutex mutex_;
    std::vector<Block> blocks_;
    std::size_t kept_ = 0;
};

// Huge pages cost a thread a fraction of the faults and of the TLB misses
// of small ones, and many threads faulting small pages of one block at once
// wait on one another in the kernel (on the lock of each 2 MiB of page
// table they share). But on a virtual machine that hands free memory back
// to its host, a huge page first touched costs several times as much a byte
// as a small one (measured here: about 2.5-4 against 0.6 ms a MiB). So:
// memory gathered at random keeps huge pages for its TLB misses; memory
// each 2 MiB of which one thread touches first alone (a decoded frame, a
// film faulted in before its render, kept lookups faulted in just ahead of
// the planning render, the float copy written 2 MiB a task) takes small
// ones, as it has no one to wait on (a sequence's decoders then spent half
// the system time, and the run 13 % less wall); memory many threads fill
// takes huge ones from three threads on, small ones on one or two.
std::atomic<bool> huge_in_order{true};

// Never destroyed: blocks may be given back while the process ends.
FreeBlocks& free_blocks() {
    static FreeBlocks* blocks = new FreeBlocks;
    return *blocks;
}
} // namespace
#endif

PixelMemory::PixelMemory(std::size_t bytes, Access access) : bytes_(bytes) {
#if defined(__linux__)
    if (bytes >= kMapAtLeast) {
        const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        huge_ = access == Access::scattered ||
                (access == Access::in_order && huge_in_order.load(std::memory_order_relaxed));
        if (void* reused = free_blocks().take(length, huge_)) {
            data_ = static_cast<unsigned char*>(reused);
            mapped_ = length;
            return;
        }
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // A hint: without it the block still works.
        if (huge_) (void)madvise(p, length, MADV_HUGEPAGE);
        data_ = static_cast<unsigned char*>(p);
        mapped_ = length;
        return;
    }
#else
    (void)access;
#endif
    data_ = new unsigned char[bytes ? bytes : 1];
}

void PixelMemory::touch_pages() {
    constexpr std::size_t kSmallPage = 4096;
    volatile unsigned char* const bytes = data_;
    for (std::size_t at = 0; at < bytes_; at += kSmallPage) bytes[at] = 0;
}

bool PixelMemory::populate(std::size_t offset, std::size_t bytes) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    if (mapped_ == 0 || offset >= mapped_) return false;
    return madvise(data_ + offset, std::min(bytes, mapped_ - offset), MADV_POPULATE_WRITE) == 0;
#else
    (void)offset;
    (void)bytes;
    return false;
#endif
}

void PixelMemory::prefer_huge_pages() {
#if defined(__linux__)
    if (mapped_ != 0 && !huge_) (void)madvise(data_, mapped_, MADV_HUGEPAGE);
#endif
}

bool PixelMemory::in_order_blocks_huge() {
#if defined(__linux__)
    return huge_in_order.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void PixelMemory::huge_pages_in_order(bool huge) {
#if defined(__linux__)
    huge_in_order.store(huge, std::memory_order_relaxed);
#else
    (void)huge;
#endif
}

PixelMemory& PixelMemory::operator=(PixelMemory&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        huge_ = other.huge_;
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

void PixelMemory::release() noexcept {
    if (data_ == nullptr) return;
#if defined(__linux__)
    if (mapped_ != 0) {
        if (!free_blocks().give(data_, mapped_, huge_)) munmap(data_, mapped_);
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
