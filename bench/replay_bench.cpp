// SPDX-License-Identifier: Apache-2.0
// A sequence frame's kept lookups replayed on a 4096 x 2048 8-bit panorama,
// per sample: tiles of 32 x 32 samples a texel apart with footprints of a
// texel (boxes of about 3 x 3 texels, as a dome master's are), at latitudes
// from the equator to 70 degrees (where the boxes widen into grids).
#include "env/image_environment.h"
#include "env/replay_source.h"
#include "env/replay_stream.h"
#include "support/tasks.h"
#include "texture_fixtures.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace korvalx::render;

constexpr int kSide = 32, kTiles = 512;
constexpr int kWidth = 4096, kHeight = 2048;

struct KeptFrame {
    korvalx::test::SerialTasks tasks;
    std::unique_ptr<Environment> environment;
    std::unique_ptr<ReplayArena> arena;
    std::size_t samples = 0;

    KeptFrame() {
        environment = image_environment(test::patterned_texture(tasks, kWidth, kHeight), Filtering::automatic);
        const ReplaySource& source = *replay_source_of(*environment);
        arena = std::make_unique<ReplayArena>(kTiles);
        const float texel = 6.2831853f / kWidth;
        ReplayStream stream;
        for (int tile = 0; tile < kTiles; ++tile) {
            stream.restart();
            const float lat0 = 1.22f * static_cast<float>(tile % 64) / 64.0f;
            const float lon0 = 6.2831853f * static_cast<float>(tile / 64) / 8.0f;
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; ++x) {
                    const float lat = lat0 + y * texel, lon = lon0 + x * texel / std::cos(lat0) * 0.97f;
                    const Dir dir{std::cos(lat) * std::sin(lon), std::sin(lat), -std::cos(lat) * std::cos(lon)};
                    const Dir across{std::cos(lat) * std::cos(lon) * texel, 0.0f, std::cos(lat) * std::sin(lon) * texel};
                    const Dir up{-std::sin(lat) * std::sin(lon) * texel, std::cos(lat) * texel,
                                 std::sin(lat) * std::cos(lon) * texel};
                    const Footprint footprint{across, up};
                    LookupStep made;
                    ResolvedStep resolved;
                    source.lookup_kept(dir, &footprint, made, resolved);
                    stream.keep_step(made, resolved, dir, &footprint);
                }
            }
            arena->keep(static_cast<std::size_t>(tile), stream);
            samples += kSide * kSide;
        }
        // The float copy of the panorama replays read is made by the first.
        std::vector<Rgba> out(kSide * kSide);
        ReplayReader reader = arena->reader(0);
        source.replay(reader, out.data(), out.size());
    }
};

void BM_replay_frame(benchmark::State& state) {
    static KeptFrame frame;
    const ReplaySource& source = *replay_source_of(*frame.environment);
    std::vector<Rgba> out(kSide * kSide);
    for (auto _ : state) {
        for (std::size_t tile = 0; tile < frame.arena->tiles(); ++tile) {
            ReplayReader reader = frame.arena->reader(tile);
            source.replay(reader, out.data(), out.size());
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frame.samples));
    state.counters["record_bytes_per_sample"] = static_cast<double>(frame.arena->bytes()) / frame.samples;
}
BENCHMARK(BM_replay_frame);

} // namespace

BENCHMARK_MAIN();
