// SPDX-License-Identifier: Apache-2.0
// Cost per primary sample of the shader, of the mapping alone (inlined, and
// behind a call as the renderer makes it), and of the floor: the square root,
// arcsine, sine and cosine the mapping cannot avoid.
// All four walk the same seeded pseudo-random samples inside the disc; the
// shader calls the test hosts' shared renderer functions, which only copy the
// direction and write the result.
#include "fisheye_mapping.h"
#include "korvaLX_FOV.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::int32_t kResolution = 2048;
constexpr std::size_t kSamples = 4096; // a power of two: the index wraps with a mask

struct Raster {
    float x, y;
};

const std::vector<Raster>& inside_samples() {
    static const std::vector<Raster> samples = [] {
        std::mt19937 rng(20261222u);
        std::uniform_real_distribution<float> coord(0.0f, static_cast<float>(kResolution));
        std::vector<Raster> out;
        while (out.size() < kSamples) {
            const Raster r{coord(rng), coord(rng)};
            if (korvalx::fisheye_map(r.x, r.y, kResolution, kResolution, 180.0f, {0, 0, 0}).verdict ==
                korvalx::Verdict::inside) {
                out.push_back(r);
            }
        }
        return out;
    }();
    return samples;
}

// What the renderer hands the shader for one sample: a render state over a
// square camera, nothing connected, and a block with fov 180. The state points
// into the record itself, so it is built in place and never copied.
struct RenderCall {
    ShaderRecord shader{0};
    CameraRecord camera{kResolution, kResolution};
    RenderState state{&shader, &camera, 0.0f, 0.0f, {0, 0, 0}, nullptr};
    korvaLX_FOV_params params{180.0f, {0, 0, 0}, 0, 0};

    RenderCall() = default;
    RenderCall(const RenderCall&) = delete;
    RenderCall& operator=(const RenderCall&) = delete;
};

void BM_shader(benchmark::State& bench) {
    const std::vector<Raster>& samples = inside_samples();
    RenderCall call;
    ColorRgba result{};
    std::size_t i = 0;
    for (auto _ : bench) {
        call.state.raster_x = samples[i].x;
        call.state.raster_y = samples[i].y;
        benchmark::DoNotOptimize(korvaLX_FOV(&result, &call.state, &call.params));
        benchmark::ClobberMemory();
        i = (i + 1) & (kSamples - 1);
    }
    bench.SetItemsProcessed(bench.iterations());
}

void BM_fisheye_map(benchmark::State& bench) {
    const std::vector<Raster>& samples = inside_samples();
    std::int32_t resolution = kResolution;
    float fov_degrees = 180.0f;
    korvalx::Float3 dir_offset{0, 0, 0};
    std::size_t i = 0;
    for (auto _ : bench) {
        // Laundered on every sample, as the shader reads them from the state
        // and the block: no division is folded or hoisted out of the loop.
        benchmark::DoNotOptimize(resolution);
        benchmark::DoNotOptimize(fov_degrees);
        benchmark::DoNotOptimize(dir_offset);
        benchmark::DoNotOptimize(korvalx::fisheye_map(samples[i].x, samples[i].y, resolution,
                                                      resolution, fov_degrees, dir_offset));
        i = (i + 1) & (kSamples - 1);
    }
    bench.SetItemsProcessed(bench.iterations());
}

// The least any entry point must do: read the sample from the render state
// and the parameters from the block, behind a call the compiler cannot inline
// into the loop, as the renderer calls the shader. No fetch rule, no renderer
// calls: what BM_shader adds over this is the entry point's own cost.
[[gnu::noinline]] korvalx::FisheyeSample map_behind_call(const RenderState* state,
                                                        const korvaLX_FOV_params* params) {
    return korvalx::fisheye_map(state->raster_x, state->raster_y, state->camera->resolution_x,
                                state->camera->resolution_y, params->fov,
                                {params->dir_offset.x, params->dir_offset.y, params->dir_offset.z});
}

void BM_fisheye_map_call(benchmark::State& bench) {
    const std::vector<Raster>& samples = inside_samples();
    RenderCall call;
    std::size_t i = 0;
    for (auto _ : bench) {
        call.state.raster_x = samples[i].x;
        call.state.raster_y = samples[i].y;
        benchmark::DoNotOptimize(map_behind_call(&call.state, &call.params));
        benchmark::ClobberMemory();
        i = (i + 1) & (kSamples - 1);
    }
    bench.SetItemsProcessed(bench.iterations());
}

// The arguments the mapping hands to the library for each sample, worked out
// beforehand so that the floor times nothing but the calls themselves.
struct LibraryArguments {
    double r_squared, sine_of_phi, phi, theta;
};

const std::vector<LibraryArguments>& floor_arguments() {
    static const std::vector<LibraryArguments> arguments = [] {
        std::vector<LibraryArguments> out;
        for (const Raster& s : inside_samples()) {
            const double u = (static_cast<double>(s.x) * 2.0) / kResolution - 1.0;
            const double v = (static_cast<double>(s.y) * 2.0) / kResolution - 1.0;
            const double r = std::sqrt(v * v + u * u);
            const double phi = u <= 0.0 ? 3.141592653589793 - std::asin(v / r) : std::asin(v / r);
            out.push_back({v * v + u * u, v / r, phi, ((180.0 * 3.141592653589793) / 180.0) * 0.5 * r});
        }
        return out;
    }();
    return arguments;
}

void BM_floor(benchmark::State& bench) {
    const std::vector<LibraryArguments>& arguments = floor_arguments();
    std::size_t i = 0;
    for (auto _ : bench) {
        const LibraryArguments& a = arguments[i];
        benchmark::DoNotOptimize(std::sqrt(a.r_squared));
        benchmark::DoNotOptimize(std::asin(a.sine_of_phi));
        benchmark::DoNotOptimize(std::sin(a.phi));
        benchmark::DoNotOptimize(std::cos(a.phi));
        benchmark::DoNotOptimize(std::sin(a.theta));
        benchmark::DoNotOptimize(std::cos(a.theta));
        i = (i + 1) & (kSamples - 1);
    }
    bench.SetItemsProcessed(bench.iterations());
}

} // namespace

BENCHMARK(BM_shader);
BENCHMARK(BM_fisheye_map);
BENCHMARK(BM_fisheye_map_call);
BENCHMARK(BM_floor);
BENCHMARK_MAIN();
