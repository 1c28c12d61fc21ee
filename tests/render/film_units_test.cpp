// SPDX-License-Identifier: Apache-2.0
// film/: sample positions, the film and the worker pool.
#include "film/film.h"
#include "film/sampling.h"
#include "film/worker_pool.h"
#include "support/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace korvalx::render {
namespace {

using korvalx::test::SerialTasks;

// ------------------------------------------------------------ sampling

class Strata : public ::testing::TestWithParam<int> {};

// Every sample lies in its pixel and in a stratum of its own, so a box
// filter over them covers the pixel evenly: a floor where the grid's rows
// need a ceiling, or a sample outside its pixel, fails here.
TEST_P(Strata, PutEverySampleInItsPixelAndInACellOfItsOwn) {
    const int spp = GetParam();
    const StrataGrid grid = strata_for(spp);
    ASSERT_GE(grid.across * grid.down, spp);
    ASSERT_LT(grid.across * (grid.down - 1), spp) << "a whole empty row of strata";
    for (int pixel = 0; pixel < 50; ++pixel) {
        const int column = pixel * 7 % 23, row = pixel * 5 % 19;
        std::vector<bool> used(static_cast<std::size_t>(grid.across * grid.down), false);
        for (int s = 0; s < spp; ++s) {
            const RasterPoint p = sample_position(column, row, 23, s, spp);
            SCOPED_TRACE("spp " + std::to_string(spp) + " pixel " + std::to_string(column) + "," + std::to_string(row) +
                         " sample " + std::to_string(s) + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
            ASSERT_GE(p.x, column);
            ASSERT_LT(p.x, column + 1);
            ASSERT_GE(p.y, row);
            ASSERT_LT(p.y, row + 1);
            if (spp == 1) {
                EXPECT_EQ(p.x, column + 0.5f);
                EXPECT_EQ(p.y, row + 0.5f);
                continue;
            }
            const int cell_x = static_cast<int>((p.x - column) * grid.across);
            const int cell_y = static_cast<int>((p.y - row) * grid.down);
            const std::size_t cell = static_cast<std::size_t>(cell_y * grid.across + cell_x);
            ASSERT_FALSE(used[cell]) << "two samples in one stratum";
            used[cell] = true;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SamplesPerPixel, Strata, ::testing::Values(1, 2, 3, 5, 7, 16));

// ---------------------------------------------------------------- film

struct UniformTileCase {
    const char* name;
    SampleType type;
    int channels;
    TransferCurve curve;
};

const UniformTileCase kUniformTileCases[] = {
    {"u8_rgba_srgb", SampleType::u8, 4, {TransferCurve::srgb, 1.0}},
    {"u8_rgb_srgb", SampleType::u8, 3, {TransferCurve::srgb, 1.0}},
    {"u16_rgba_srgb", SampleType::u16, 4, {TransferCurve::srgb, 1.0}},
    {"f32_rgba_linear", SampleType::f32, 4, {TransferCurve::linear, 1.0}},
    {"f32_rgba_srgb", SampleType::f32, 4, {TransferCurve::srgb, 1.0}},
};

class UniformTile : public ::testing::TestWithParam<UniformTileCase> {};

// A tile of one value stored at once is the bytes of its pixels stored one
// by one, in its own rows only: an edge tile narrower and lower than a
// whole one, over a film already holding another picture.
TEST_P(UniformTile, IsTheBytesOfItsPixelsStoredOneByOne) {
    const UniformTileCase& c = GetParam();
    FilmSettings settings;
    settings.width = 40;
    settings.height = 45;
    settings.type = c.type;
    settings.channels = c.channels;
    settings.encoding.space.curve = c.curve;
    Film each(settings), uniform(settings);
    std::vector<Rgba> pixels(static_cast<std::size_t>(settings.width * settings.height));
    for (const Rgba value : {Rgba{0.0f, 0.0f, 0.0f, 0.0f}, Rgba{0.2f, 0.45f, 0.03f, 0.6f}}) {
        SCOPED_TRACE(std::string(c.name) + " value " + std::to_string(value.r) + "," + std::to_string(value.g) + "," +
                     std::to_string(value.b) + "," + std::to_string(value.a));
        for (Film* film : {&each, &uniform}) {
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const float v = static_cast<float>(i % 97) / 97.0f;
                pixels[i] = Rgba{v, 1.0f - v, v * 0.5f, 1.0f};
            }
            film->store_tile(0, 0, settings.width, settings.height, pixels.data());
        }
        const int column = 32, raster_row = 32, width = 8, height = 13;
        std::fill(pixels.begin(), pixels.begin() + width * height, value);
        each.store_tile(column, raster_row, width, height, pixels.data());
        uniform.store_uniform_tile(column, raster_row, width, height, value, pixels.data());
        const ImageView a = each.view(), b = uniform.view();
        ASSERT_EQ(0, std::memcmp(a.data, b.data, a.row_stride * static_cast<std::size_t>(settings.height)));
    }
}

INSTANTIATE_TEST_SUITE_P(Films, UniformTile, ::testing::ValuesIn(kUniformTileCases),
                         [](const ::testing::TestParamInfo<UniformTileCase>& info) { return info.param.name; });

// --------------------------------------------------------- worker pool

// Every task of a run once, while runs overlap: from two outside threads at
// once, and one nested in a task of another; no two tasks running at once
// under one worker number.
TEST(WorkerPool, RunsEveryTaskOnceWhileRunsOverlapAndNest) {
    WorkerPool pool(4);
    auto check_run = [&](std::size_t count) {
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::atomic<bool>> busy(pool.threads());
        std::atomic<bool> shared{false};
        pool.run_indexed(count, [&](std::size_t index, unsigned worker) {
            if (busy[worker].exchange(true)) shared = true;
            ++runs[index];
            if (index == 3) {
                std::vector<std::atomic<int>> inner(50);
                pool.run(inner.size(), [&](std::size_t k) { ++inner[k]; });
                for (std::size_t k = 0; k < inner.size(); ++k) EXPECT_EQ(inner[k].load(), 1) << "nested task " << k;
            }
            busy[worker] = false;
        });
        EXPECT_FALSE(shared) << count << " tasks";
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i << " of " << count;
    };
    for (const std::size_t count : {1, 4, 5, 3000}) check_run(count);
    std::thread other([&] { check_run(2000); });
    check_run(2000);
    other.join();
}

// A failing task fails its run with its own error, and the pool goes on
// serving the next run. What is not yet claimed is skipped: on the caller
// alone, every task after the failing one (with more threads, how many
// others have claimed by then is a matter of timing).
TEST(WorkerPool, FailsARunWithItsTaskErrorAndServesTheNext) {
    for (const unsigned threads : {1u, 4u}) {
        WorkerPool pool(threads);
        std::atomic<std::size_t> ran{0};
        try {
            pool.run(100000, [&](std::size_t index) {
                ++ran;
                if (index == 10) throw std::runtime_error("task 10");
            });
            ADD_FAILURE() << "no error on " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 10") << threads << " threads";
        }
        if (threads == 1) {
            EXPECT_EQ(ran.load(), 11u);
        }
        std::atomic<std::size_t> next{0};
        pool.run(1000, [&](std::size_t) { ++next; });
        EXPECT_EQ(next.load(), 1000u) << threads << " threads";
    }
}

} // namespace
} // namespace korvalx::render
