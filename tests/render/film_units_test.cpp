// SPDX-License-Identifier: Apache-2.0
// film/: sample positions.
#include "film/sampling.h"
#include "support/tasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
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

} // namespace
} // namespace korvalx::render
