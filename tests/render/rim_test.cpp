// SPDX-License-Identifier: Apache-2.0
// Finding the pixels a lens's edge crosses from one sample a pixel, against
// the same pixels sampled finely.
#include "film/rim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace korvalx::render {
namespace {

// An ellipse inscribed in a picture, as a fisheye's disc is in its frame,
// or smaller, or off the centre.
struct Region {
    const char* name;
    int width, height;
    double centre_x, centre_y, radius_x, radius_y;
    bool inside(double x, double y) const {
        const double u = (x - centre_x) / radius_x, v = (y - centre_y) / radius_y;
        return u * u + v * v < 1.0;
    }
};

class RimOfARegion : public ::testing::TestWithParam<Region> {};

// Every pixel the edge crosses is found, save slivers across a corner that
// reach no neighbour's centre; every pixel found is crossed or next to one
// that is.
TEST_P(RimOfARegion, FindsTheCrossedPixelsAndOnlyNearThem) {
    const Region& r = GetParam();
    CoverageMap map(r.width, r.height);
    for (int y = 0; y < r.height; ++y) {
        for (int x0 = 0; x0 < r.width; x0 += CoverageMap::kWordPixels) {
            std::uint32_t word = 0;
            for (int i = 0; i < CoverageMap::kWordPixels && x0 + i < r.width; ++i) {
                if (r.inside(x0 + i + 0.5, y + 0.5)) word |= 1u << i;
            }
            map.set_word(x0, y, word, 0);
        }
    }
    for (int x = -1; x <= r.width; ++x) {
        map.set_beyond_row(x, true, r.inside(x + 0.5, -0.5));
        map.set_beyond_row(x, false, r.inside(x + 0.5, r.height + 0.5));
    }
    for (int y = 0; y < r.height; ++y) {
        map.set_beyond_column(y, true, r.inside(-0.5, y + 0.5));
        map.set_beyond_column(y, false, r.inside(r.width + 0.5, y + 0.5));
    }
    const std::vector<std::uint32_t> rim = map.rim_pixels();
    std::vector<char> found(static_cast<std::size_t>(r.width) * r.height, 0);
    for (std::size_t i = 0; i < rim.size(); ++i) {
        ASSERT_LT(rim[i], found.size()) << r.name;
        if (i > 0) {
            ASSERT_LT(rim[i - 1], rim[i]) << r.name << ": in raster order, once each";
        }
        found[rim[i]] = 1;
    }
    // 17 x 17 points a pixel, its sides included, tell whether the edge crosses it.
    auto crossed = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= r.width || y >= r.height) return false;
        bool in = false, out = false;
        for (int j = 0; j <= 16; ++j)
            for (int i = 0; i <= 16; ++i) (r.inside(x + i / 16.0, y + j / 16.0) ? in : out) = true;
        return in && out;
    };
    int crossed_count = 0;
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            const bool is_found = found[static_cast<std::size_t>(y) * r.width + x] != 0;
            bool near = false, centre_near = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    near = near || crossed(x + dx, y + dy);
                    centre_near = centre_near || r.inside(x + dx + 0.5, y + dy + 0.5);
                }
            if (crossed(x, y)) {
                ++crossed_count;
                if (centre_near) {
                    EXPECT_TRUE(is_found) << r.name << ": pixel " << x << "," << y << " is crossed";
                }
            }
            if (is_found) {
                EXPECT_TRUE(near) << r.name << ": pixel " << x << "," << y << " is far from the edge";
            }
        }
    }
    EXPECT_GT(crossed_count, 0) << r.name;
    EXPECT_LT(rim.size(), static_cast<std::size_t>(3 * crossed_count + 8)) << r.name << ": a thin ring";
}

INSTANTIATE_TEST_SUITE_P(
    Rim, RimOfARegion,
    ::testing::Values(Region{"inscribed_disc", 96, 96, 48, 48, 48, 48}, Region{"inscribed_ellipse", 100, 61, 50, 30.5, 50, 30.5},
                      Region{"small_disc_off_centre", 70, 40, 21.3, 17.8, 9.6, 9.6},
                      Region{"disc_wider_than_a_word", 33, 33, 16.5, 16.5, 16.5, 16.5},
                      Region{"disc_past_the_edges", 40, 40, 20, 20, 26, 26}),
    [](const auto& info) { return std::string(info.param.name); });

// Samples of one pixel that disagree mark it, and only it, when its
// neighbours agree with its centre.
// (Everything past the edges covered too.)
void cover_beyond(CoverageMap& map) {
    for (int x = -1; x <= map.width(); ++x) {
        map.set_beyond_row(x, true, true);
        map.set_beyond_row(x, false, true);
    }
    for (int y = 0; y < map.height(); ++y) {
        map.set_beyond_column(y, true, true);
        map.set_beyond_column(y, false, true);
    }
}

TEST(Rim, APixelWhoseOwnSamplesDisagreeIsCrossed) {
    CoverageMap map(40, 3);
    for (int y = 0; y < 3; ++y) {
        map.set_word(0, y, ~0u, y == 1 ? 1u << 7 : 0u);
        map.set_word(32, y, 0xffu, 0);
    }
    cover_beyond(map);
    EXPECT_EQ(map.rim_pixels(), std::vector<std::uint32_t>{40 + 7});
}

TEST(Rim, NothingCrossesAPictureWhollyInsideOrOutside) {
    for (const std::uint32_t word : {0u, ~0u}) {
        CoverageMap map(70, 5);
        for (int y = 0; y < 5; ++y)
            for (int x0 = 0; x0 < 70; x0 += 32) map.set_word(x0, y, x0 == 64 ? word & 0x3fu : word, 0);
        if (word != 0) cover_beyond(map);
        EXPECT_TRUE(map.rim_pixels().empty()) << word;
    }
}

} // namespace
} // namespace korvalx::render
