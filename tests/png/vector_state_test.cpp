// SPDX-License-Identifier: Apache-2.0
// The PNG codec leaves no upper vector state in use on the thread that ran
// it: ISA-L's kernels return with it dirty, and SSE code after them would
// pay for it. Read through XGETBV's in-use bitmap, where the processor has one.
#include "io/png/png.h"
#include "png_test_support.h"

#include <gtest/gtest.h>

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace korvalx::render::test {
namespace {

// The state components whose use slows legacy SSE: the upper halves of
// ymm0-15 (bit 2) and the upper 256 bits of zmm0-15 (bit 6).
constexpr std::uint64_t kUpperStateBits = (1u << 2) | (1u << 6);

bool in_use_bitmap_readable() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(0xD, 1, &a, &b, &c, &d)) return false;
    return (a & (1u << 2)) != 0;
#else
    return false;
#endif
}

std::uint64_t state_in_use() {
#if defined(__x86_64__)
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
    return (std::uint64_t{high} << 32) | low;
#else
    return 0;
#endif
}

Bytes big_picture_file() {
    // Large enough for several inflate calls and several deflate chunks.
    const SampleImage image = random_sample_image(700, 500, 8, 6, false, false, 18u);
    return encode(image);
}

// Runs tasks in turn and notes the in-use bitmap as each returns: a pool
// thread runs the next task, whatever it is, in the state this one left.
class StateAfterEachTask : public TaskRunner {
  public:
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        for (std::size_t i = 0; i < count; ++i) {
            task(i);
            dirty_ |= state_in_use() & kUpperStateBits;
        }
    }
    unsigned threads() const override { return 1; }
    std::uint64_t dirty() const { return dirty_; }

  private:
    std::uint64_t dirty_ = 0;
};

// Each returns the upper state bits seen in use where the codec hands
// control back: when a task ends or the call returns.
struct UpperStateCase {
    const char* name;
    std::function<std::uint64_t()> run;
};

void PrintTo(const UpperStateCase& c, std::ostream* os) { *os << c.name; }

std::uint64_t read_it() {
    const Decoded d = read_with_korvalx(big_picture_file());
    const std::uint64_t after = state_in_use() & kUpperStateBits;
    EXPECT_EQ(d.header.width, 700);
    return after;
}

std::uint64_t write_it() {
    static const Decoded picture = read_with_korvalx(big_picture_file());
    ImageView view;
    view.width = picture.header.width;
    view.height = picture.header.height;
    view.channels = 4;
    view.type = SampleType::u8;
    view.data = picture.pixels.data();
    view.row_stride = static_cast<std::size_t>(view.width) * 4;
    StateAfterEachTask tasks;
    MemorySink sink;
    write_png(view, true, tasks, sink);
    EXPECT_GT(sink.bytes.size(), 1000u);
    return tasks.dirty() | (state_in_use() & kUpperStateBits);
}

const UpperStateCase kCases[] = {
    {"read_png", read_it},
    {"write_png", write_it},
};

class UpperVectorState : public ::testing::TestWithParam<UpperStateCase> {};

TEST_P(UpperVectorState, IsClearWhenTheCodecReturns) {
    if (!in_use_bitmap_readable()) GTEST_SKIP() << "no XGETBV in-use bitmap on this processor";
    const UpperStateCase& c = GetParam();
    // The warm-up also loads the picture a write starts from.
    c.run();
    const std::uint64_t dirty = c.run();
    EXPECT_EQ(dirty, 0u) << c.name << " handed back control with upper vector state in use: bits 0x" << std::hex
                         << dirty << " of XINUSE";
}

// Shows that the check can fail: ISA-L's Adler-32 itself, called directly,
// leaves the state in use where it has a vector kernel.
TEST(UpperVectorState, IsaLAdlerLeavesItInUseWhereItHasAVectorKernel) {
    if (!in_use_bitmap_readable()) GTEST_SKIP() << "no XGETBV in-use bitmap on this processor";
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "ISA-L runs its SSE kernel here";
    unsigned char bytes[4096];
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    const std::uint32_t adler = isal_adler32(1, bytes, sizeof bytes);
    const std::uint64_t after = state_in_use();
    EXPECT_NE(after & kUpperStateBits, 0u) << "adler " << adler << ", XINUSE = 0x" << std::hex << after;
}

INSTANTIATE_TEST_SUITE_P(Png, UpperVectorState, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UpperStateCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvalx::render::test
