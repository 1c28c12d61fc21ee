// SPDX-License-Identifier: Apache-2.0
// One 512 KiB chunk (the writer's) of a dome master's raw rows (RGBA, a
// filter byte in front of each 2048-pixel row) deflated by the PNG writer's
// encoder and by zlib at level 1 (the writer's encoder before it; run-length
// matches only for grain, as it chose them), on the two kinds of picture the
// whole-process benchmarks convert: flat patches of colour inside the disc,
// and the same with grain. The counters give each one's bytes.
#include "io/png/deflate.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t kChunk = 512 * 1024, kWidth = 2048, kRow = kWidth * 4 + 1;

std::vector<unsigned char> dome_rows(bool grain) {
    std::vector<unsigned char> raw(kChunk);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::size_t y = 700 + i / kRow, in_row = i % kRow;
        if (in_row == 0) {
            raw[i] = 0;
            continue;
        }
        const std::size_t x = (in_row - 1) / 4, channel = (in_row - 1) % 4;
        const double dx = static_cast<double>(x) - 1024.0, dy = static_cast<double>(y) - 1024.0;
        if (dx * dx + dy * dy > 1024.0 * 1024.0) {
            raw[i] = 0;
            continue;
        }
        if (channel == 3) {
            raw[i] = 255;
            continue;
        }
        int value = static_cast<int>(((x / 150) * 53 + (y / 90) * 29 + channel * 71) % 256);
        if (grain) {
            noise = noise * 1664525u + 1013904223u;
            value += static_cast<int>(noise >> 27) - 12;
        }
        raw[i] = static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
    return raw;
}

void BM_png_deflate(benchmark::State& state) {
    const std::vector<unsigned char> raw = dome_rows(state.range(0) != 0);
    korvalx::render::png::ChunkDeflater deflater;
    std::vector<unsigned char> out(korvalx::render::png::ChunkDeflater::bound(raw.size()));
    std::size_t size = 0;
    for (auto _ : state) {
        size = deflater.deflate(raw.data(), raw.size(), false, out.data(), {kRow, 4});
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_png_deflate)->Arg(0)->Arg(1)->ArgName("grain");

void BM_zlib_level1(benchmark::State& state) {
    const bool grain = state.range(0) != 0;
    const std::vector<unsigned char> raw = dome_rows(grain);
    z_stream s{};
    deflateInit2(&s, 1, Z_DEFLATED, -15, 8, grain ? Z_RLE : Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&s, raw.size()) + 16);
    std::size_t size = 0;
    for (auto _ : state) {
        deflateReset(&s);
        s.next_in = const_cast<unsigned char*>(raw.data());
        s.avail_in = static_cast<uInt>(raw.size());
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        deflate(&s, Z_FULL_FLUSH);
        size = out.size() - s.avail_out;
        benchmark::DoNotOptimize(out.data());
    }
    deflateEnd(&s);
    state.counters["bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_zlib_level1)->Arg(0)->Arg(1)->ArgName("grain");

} // namespace

BENCHMARK_MAIN();
