// SPDX-License-Identifier: Apache-2.0
// What upper vector state left in use costs the SSE code after it: ISA-L's
// Adler-32 over a few kilobytes, then the 8-bit quantiser
// over a tile's pixels, with and without clearing the state in between (as
// the PNG codec now does after every ISA-L call). Each iteration does both,
// so the difference between the two is what the dirty state costs.
#include "io/colour.h"
#include "io/png/vector_state.h"

#include <benchmark/benchmark.h>

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <vector>

namespace {

using korvalx::render::Quantiser8;
using korvalx::render::TransferCurve;

void BM_quantise_after_isal_adler32(benchmark::State& state) {
    const bool clear = state.range(0) != 0;
    std::vector<unsigned char> bytes(4096);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
    std::vector<float> linear(64 * 64 * 4);
    for (std::size_t i = 0; i < linear.size(); ++i) linear[i] = static_cast<float>(i % 997) / 997.0f;
    const Quantiser8 quantise(TransferCurve{TransferCurve::srgb, 1.0});
    std::vector<std::uint8_t> codes(linear.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(isal_adler32(1, bytes.data(), bytes.size()));
        if (clear) korvalx::render::clear_upper_vector_state();
        for (std::size_t i = 0; i < linear.size(); ++i) codes[i] = quantise(linear[i]);
        benchmark::DoNotOptimize(codes.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(clear ? "state cleared after the call" : "state left dirty");
}
BENCHMARK(BM_quantise_after_isal_adler32)->Arg(0)->Arg(1)->ArgName("cleared");

} // namespace

BENCHMARK_MAIN();
