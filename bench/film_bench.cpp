// SPDX-License-Identifier: Apache-2.0
// A finished tile encoded into an 8-bit film: unpremultiplied, sRGB-encoded
// and quantised, per pixel of a dome master's tile (a fifth of its pixels
// transparent, as outside the disc; the rest opaque or nearly so).
#include "film/film.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace korvalx::render;

void BM_store_tile8(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    FilmSettings settings;
    settings.width = settings.height = 512;
    settings.type = SampleType::u8;
    settings.channels = channels;
    settings.encoding.space.curve = TransferCurve{TransferCurve::srgb, 1.0};
    Film film(settings);
    constexpr int kSide = 32;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Rgba> tile(kSide * kSide);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const float a = x + y < 13 ? 0.0f : (x + y < 15 ? 0.5f : 1.0f - (unit(random) < 0.3f ? 6e-8f : 0.0f));
            tile[y * kSide + x] = Rgba{unit(random) * a, unit(random) * a, unit(random) * a, a};
        }
    }
    std::vector<Rgba> pixels(tile.size());
    std::size_t at = 0;
    for (auto _ : state) {
        pixels = tile; // store_tile may work in place
        const int column = static_cast<int>(at % 16) * kSide, row = static_cast<int>(at / 16 % 16) * kSide;
        film.store_tile(column, row, kSide, kSide, pixels.data());
        ++at;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide);
    state.SetLabel(channels == 4 ? "RGBA" : "RGB over black");
}
BENCHMARK(BM_store_tile8)->Arg(3)->Arg(4)->ArgName("channels");

} // namespace

BENCHMARK_MAIN();
