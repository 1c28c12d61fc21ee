// SPDX-License-Identifier: Apache-2.0
// env/: the equirectangular convention, texture addressing and filtering,
// and the lookups a sequence keeps and plans.
#include "env/equirect.h"
#include "env/image_environment.h"
#include "env/texture.h"
#include "env/texel.h"
#include "env/texture_lookup.h"
#include "env/replay_source.h"
#include "support/tasks.h"
#include "texture_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace korvalx::render {
namespace {

using korvalx::test::SerialTasks;
using namespace korvalx::render::test;

// ------------------------------------------------------------ equirect

TEST(Equirect, FacesFrontAtTheCentreAndRightToTheRight) {
    struct Case {
        const char* name;
        Dir d;
        // s runs rightwards round the horizon from the seam behind the viewer and t_down runs from
        // 0 straight up to 1 straight down. A quarter turn right adds a quarter of the width, so
        // right lies at 0.75, and 45 degrees above the horizon is a quarter of the way down.
        float s, t_down;
    } const cases[] = {
        {"front", {0, 0, -1}, 0.5f, 0.5f},    {"right", {1, 0, 0}, 0.75f, 0.5f}, {"left", {-1, 0, 0}, 0.25f, 0.5f},
        {"up", {0, 1, 0}, 0.5f, 0.0f},        {"down", {0, -1, 0}, 0.5f, 1.0f},  {"back", {0, 0, 1}, 1.0f, 0.5f},
        {"up right 45", {0.70710678f, 0.70710678f, 0}, 0.75f, 0.25f},
    };
    // Back lies on the seam, where s could be 0 or 1; the table holds x = +0 to the 1.0 side, so a
    // change of sign there fails the test though it names the same column.
    for (const Case& c : cases) {
        const EquirectPoint p = equirect_from_direction(c.d);
        EXPECT_NEAR(p.s, c.s, 1e-6f) << c.name;
        EXPECT_NEAR(p.t_down, c.t_down, 1e-6f) << c.name;
    }
}

// Sweeps an 801 by 801 grid of signed pairs, which takes in all four quadrants and the origin, and
// keeps the single worst error, so a failure names one pair rather than thousands.
TEST(FastAtan2, StaysWithin3e7RadiansOfTheExactAngle) {
    double worst = 0;
    float worst_y = 0, worst_x = 0;
    for (int i = -400; i <= 400; ++i) {
        for (int j = -400; j <= 400; ++j) {
            // Both tiny and ordinary magnitudes, and the axes themselves.
            const float y = static_cast<float>(i) * (i % 3 == 0 ? 1e-6f : 0.0025f);
            // Multiples of 5 in x, and of 3 in y, are scaled by 1e-6 and the others by 0.0025, so
            // values up to 1 meet values of a few millionths and the ratio y / x gets both very
            // large and very small.
            const float x = static_cast<float>(j) * (j % 5 == 0 ? 1e-6f : 0.0025f);
            const double error = std::fabs(fast_atan2(y, x) - std::atan2(static_cast<double>(y), static_cast<double>(x)));
            // atan2(0, -x) is pi either way round the seam.
            const double wrapped = std::min(error, std::fabs(error - 6.283185307179586));
            // The pair is kept with its error, so that the message after the loops can give the
            // arguments to try by hand.
            if (wrapped > worst) worst = wrapped, worst_y = y, worst_x = x;
        }
    }
    EXPECT_LE(worst, 3e-7) << "at atan2(" << worst_y << ", " << worst_x << ")";
}


// The expected reds fit a texture 4 wide and 2 high whose red is 4 * row + column: texel 6 is
// column 2 of row 1, with its centre at (2.5, 1.5).
TEST(Bilinear, AddressesTexelCentresWrapsTheSeamAndClampsThePoles) {
    SerialTasks tasks;
    const Texture texture = numbered_texture(tasks);
    const TextureLevel& level = texture.level(0);
    struct Case {
        const char* name;
        // Coordinates are in texels, with centres at the halves. x = 4.0 is midway between texel 3
        // at 3.5 and texel 0 wrapped round to 4.5, so red is (3 + 0) / 2 = 1.5; x = 8.5 is two
        // whole widths past 0.5. Rows clamp instead: y = 2.0 takes row 1 twice and stays 4.
        float x, y, red;
    } const cases[] = {
        {"centre of texel 0", 0.5f, 0.5f, 0.0f},
        {"centre of texel 6", 2.5f, 1.5f, 6.0f},
        {"between texels 1 and 2", 2.0f, 0.5f, 1.5f},
        {"across the seam, right edge", 4.0f, 0.5f, 1.5f},   // texels 3 and 0
        {"across the seam, left edge", 0.0f, 0.5f, 1.5f},
        {"past the top row", 0.5f, 0.0f, 0.0f},
        {"past the bottom row", 0.5f, 2.0f, 4.0f},
        {"between the rows", 0.5f, 1.0f, 2.0f},
        {"far past the seam", 8.5f, 0.5f, 0.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(bilinear(level, c.x, c.y).r, c.red) << c.name;
}

// Weights that do not sum to one change a flat colour; taps that leave the
// footprint change nothing here, so the next test looks at them.
TEST(FilteredLookup, KeepsAFlatColourForEveryFootprintPolesIncluded) {
    SerialTasks tasks;
    RgbaImage image = unfilled_image(64, 32, SampleType::u8, 3);
    // A texel takes four bytes, so texel i starts at 4 * i.
    for (int i = 0; i < 64 * 32; ++i) {
        const unsigned char texel[4] = {200, 100, 50, 255};
        std::memcpy(image.memory.data() + 4 * i, texel, 4);
    }
    const Texture texture(std::move(image), TransferCurve{TransferCurve::srgb, 1.0}, tasks);
    // The reference is the texture's own point lookup, so the sRGB decoding cancels out and only
    // the filter's weights are under test.
    const Rgba flat = point_lookup(texture, Dir{0, 0, -1});
    // A texel of a 64-wide image spans about 0.098 radians, so these run from a hundredth of a
    // texel to about ten texels.
    const float sizes[] = {0.001f, 0.05f, 0.2f, 1.0f};
    // The front, a slanted direction, the pole itself, and a point just off the lower pole, where
    // longitude changes fastest.
    const Dir places[] = {{0, 0, -1}, {0.6f, 0.8f, 0}, {0, 1, 0}, {0.0001f, -1, 0}};
    for (const float size : sizes) {
        for (const Dir& d : places) {
            // The two axes are given unequal z parts, so the footprint is skewed and not a neat
            // square facing the viewer.
            const Footprint footprint{{size, 0, size * 0.3f}, {0, size, size * 0.5f}};
            const Rgba c = filtered_lookup(texture, d, footprint);
            EXPECT_NEAR(c.r, flat.r, 1e-5f) << "size " << size << " at " << d.x << "," << d.y << "," << d.z;
            EXPECT_NEAR(c.g, flat.g, 1e-5f);
            // The stored alpha is 255, which reads as 1, so the alpha shows the sum of the weights
            // directly.
            EXPECT_NEAR(c.a, 1.0f, 1e-5f);
        }
    }
}

// On a texture whose value grows linearly with longitude, the box over a
// footprint is the value at its centre; a footprint mapped to the wrong
// side, the wrong size or the wrong level moves it.
TEST(FilteredLookup, AveragesALinearRampToItsCentreValue) {
    SerialTasks tasks;
    const int width = 1024, height = 512;
    RgbaImage image = unfilled_image(width, height, SampleType::f32, 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Red and green hold the texel's own centre in level 0 texels, so a lookup's result
            // reads as the position it was centred on. Red jumps from 1023.5 to 0.5 at the seam,
            // where the ramp no longer holds.
            const float texel[4] = {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, 0.0f, 1.0f};
            std::memcpy(image.memory.data() + (static_cast<std::size_t>(y) * width + x) * 16, texel, 16);
        }
    }
    const Texture texture(std::move(image), TransferCurve{}, tasks);
    // Around the front, well away from the seam and the poles.
    const Dir dir{0, 0, -1};
    for (const float texels : {0.5f, 1.0f, 1.4f, 3.0f, 9.0f, 40.0f}) {
        // One texel is 2 pi / 1024, about 0.00614 radians, across and also down, as 512 rows cover
        // pi. The footprint is therefore the same number of texels both ways; 3 texels give a step
        // of about 0.0184.
        const float step = texels * 6.283185307f / width;
        const Rgba c = filtered_lookup(texture, dir, Footprint{{step, 0, 0}, {0, step, 0}});
        // The front is at s = 0.5, so x = 512 and y = 256. The tolerance grows with the footprint:
        // 0.02 texel at half a texel, 0.81 at 40.
        EXPECT_NEAR(c.r, width / 2.0f, 0.02f * texels + 0.01f) << texels << " texels";
        EXPECT_NEAR(c.g, height / 2.0f, 0.02f * texels + 0.01f) << texels << " texels";
    }
}


// before its pixels are read: each lookup must be made exactly as the
// image's own would make it.
TEST(PlannedLookup, MakesTheStepsAndResolvesTheTexelsOfTheImagesOwnLookups) {
    SerialTasks tasks;
    const auto image = image_environment(patterned_texture(tasks, 2048, 1024), Filtering::automatic);
    // This one gets only the size and the filtering, no pixels, so whatever it works out can
    // depend on nothing else but the direction and footprint.
    const auto planned = rehearsal_environment(2048, 1024, Filtering::automatic, tasks);
    for (const LookupCase& c : kLookupCases) {
        LookupStep made, planned_step;
        ResolvedStep resolved, planned_resolved;
        replay_source_of(*image)->lookup_kept(c.dir, &c.footprint, made, resolved);
        replay_source_of(*planned)->lookup_kept(c.dir, &c.footprint, planned_step, planned_resolved);
        // The fixture also states which kind of step each case should take, so a change in how
        // kinds are chosen cannot leave a branch below untried without a failure.
        EXPECT_EQ(static_cast<int>(made.kind), static_cast<int>(c.kind)) << c.name;
        EXPECT_EQ(static_cast<int>(resolved.kind), static_cast<int>(c.resolved)) << c.name;
        // Bytes are compared, not values, so even a last-bit difference in a float counts.
        EXPECT_EQ(std::memcmp(&made, &planned_step, sizeof made), 0) << c.name;
        // This must stop the test, since the branches below read the member that the kind selects
        // from both results.
        ASSERT_EQ(resolved.kind, planned_resolved.kind) << c.name;
        if (resolved.kind == ResolvedStep::texels_of_box) {
            const BoxTexels &a = resolved.box, &b = planned_resolved.box;
            EXPECT_EQ(std::tie(a.first_x, a.first_y, a.nx, a.ny), std::tie(b.first_x, b.first_y, b.nx, b.ny)) << c.name;
            // Only the first nx and ny weights belong to the box; the rest of the arrays are not
            // compared.
            EXPECT_EQ(std::memcmp(a.wx, b.wx, sizeof(float) * a.nx), 0) << c.name;
            EXPECT_EQ(std::memcmp(a.wy, b.wy, sizeof(float) * a.ny), 0) << c.name;
        } else if (resolved.kind == ResolvedStep::texels_of_grid) {
            const TexelGrid &a = resolved.grid, &b = planned_resolved.grid;
            EXPECT_EQ(std::tie(a.first_x, a.first_y, a.level, a.nx, a.ny), std::tie(b.first_x, b.first_y, b.level, b.nx, b.ny))
                << c.name;
            EXPECT_EQ(std::memcmp(a.weights, b.weights, sizeof(float) * a.nx * a.ny), 0) << c.name;
        } else if (resolved.kind == ResolvedStep::texels_of_tap) {
            EXPECT_EQ(std::memcmp(&resolved.tap, &planned_resolved.tap, sizeof resolved.tap), 0) << c.name;
        } else if (resolved.kind == ResolvedStep::texels_of_polar) {
            EXPECT_EQ(resolved.polar.level, planned_resolved.polar.level) << c.name;
            EXPECT_EQ(std::memcmp(resolved.polar.xy, planned_resolved.polar.xy, sizeof resolved.polar.xy), 0) << c.name;
        }
    }
}

// A taps step's grid holds every tap's four texels, whatever way its rows
// run and lean: its weights sum to one, and the grid's value is the mean of
// the taps' bilinear lookups.
TEST(ResolveTaps, HoldsEveryTapsTexels) {
    struct Case {
        const char* name;
        float x, y, size_x, size_y, side_x, side_y;
        int along, rows;
    };
    // Sizes and sides are in texels and may be negative, which reverses the order of the taps. In
    // the seam case the taps run from about x = 1.475 down to -1.075, so the grid must wrap; in
    // the pole case y goes from about 0.72 to -0.12, so rows above the image must clamp to row 0.
    const Case cases[] = {
        {"rows leaning left", 100.3f, 50.7f, 3.1f, 0.4f, -0.6f, 1.2f, 7, 3},
        {"sizes negative", 200.9f, 80.2f, -2.5f, -1.5f, 0.7f, -0.9f, 6, 2},
        {"one tap", 10.6f, 10.4f, 0.0f, 0.0f, 0.0f, 0.0f, 1, 1},
        {"rows clamped at the pole", 300.5f, 0.3f, 4.0f, 0.5f, 0.2f, -0.8f, 8, 2},
        {"across the seam", 0.2f, 40.5f, -3.0f, 0.2f, 0.1f, 1.0f, 6, 2},
        {"rows leaning both ways of a square", 150.5f, 120.5f, 2.0f, 2.0f, 2.0f, -2.0f, 9, 9},
    };
    SerialTasks tasks;
    const auto texture = patterned_texture(tasks, 512, 256);
    for (const Case& c : cases) {
        // The step is filled by hand rather than taken from a lookup, so the shapes can be chosen
        // freely; level 0 matches the level the reference mean reads.
        LookupStep step;
        step.kind = LookupStep::taps;
        step.level = 0;
        step.along_taps = static_cast<std::uint8_t>(c.along);
        step.rows = static_cast<std::uint8_t>(c.rows);
        step.x = c.x, step.y = c.y, step.size_x = c.size_x, step.size_y = c.size_y;
        step.side_x = c.side_x, step.side_y = c.side_y;
        TexelGrid grid;
        // Without success there is no grid to read, so the case ends here.
        ASSERT_TRUE(resolve_taps(*texture, step, grid)) << c.name;
        float total = 0.0f;
        for (int k = 0; k < grid.nx * grid.ny; ++k) total += grid.weights[k];
        EXPECT_NEAR(total, 1.0f, 1e-5f) << c.name;
        Rgba mean{0, 0, 0, 0};
        for (int j = 0; j < c.rows; ++j) {
            for (int i = 0; i < c.along; ++i) {
                // Taps sit at the middles of equal parts, from -0.5 to 0.5 of the footprint: seven
                // along gives -3/7 to 3/7, and a single tap gives 0, the centre itself.
                const float a = (i + 0.5f) / c.along - 0.5f, b = (j + 0.5f) / c.rows - 0.5f;
                const Rgba t = bilinear(texture->level(0), c.x + b * c.side_x + a * c.size_x,
                                        c.y + b * c.side_y + a * c.size_y);
                mean.r += t.r / (c.along * c.rows), mean.g += t.g / (c.along * c.rows);
                mean.b += t.b / (c.along * c.rows);
            }
        }
        const Rgba got = repeat_grid(*texture, grid);
        EXPECT_NEAR(got.r, mean.r, 1e-5f) << c.name;
        EXPECT_NEAR(got.g, mean.g, 1e-5f) << c.name;
        EXPECT_NEAR(got.b, mean.b, 1e-5f) << c.name;
    }
}

// ------------------------------------------------------------- replay base

// The float form of level 0 that replays read holds exactly what level 0's
// own reader gives, for every stored form; float and premultiplied level 0
// is read as it is.
struct ReplayBaseCase {
    const char* name;
    SampleType type;
    bool has_alpha, alpha_associated;
    TransferCurve curve;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const ReplayBaseCase& c, std::ostream* os) { *os << c.name; }

class ReplayBase : public ::testing::TestWithParam<ReplayBaseCase> {};

TEST_P(ReplayBase, HoldsTheValuesOfLevelZerosOwnReader) {
    const ReplayBaseCase& c = GetParam();
    SerialTasks tasks;
    // Both sizes are odd, so rows do not divide evenly into groups of 2, 4 or 8 texels.
    constexpr int kWidth = 37, kHeight = 5;
    RgbaImage image = unfilled_image(kWidth, kHeight, c.type, 4);
    // The alpha flags must be set before the image is moved into the texture below.
    image.header.has_alpha = c.has_alpha;
    image.header.alpha_associated = c.alpha_associated;
    // Seeded bytes for the integer and half forms; floats from 0 to a bit
    // over 1, alpha included, for the float forms.
    std::uint32_t state = 18u;
    const std::size_t samples = static_cast<std::size_t>(kWidth) * kHeight * 4;
    for (std::size_t i = 0; i < samples; ++i) {
        // The unsigned product wraps modulo 2^32, so each run gets the same data. The low bits of
        // such a generator repeat quickly, which is why the samples are taken from bit 8 upwards.
        state = state * 1664525u + 1013904223u;
        if (c.type == SampleType::f32) {
            // The 24 bits left convert to float exactly, and over 2^23 they give 0 up to just
            // under 2.
            const float v = static_cast<float>(state >> 8) / static_cast<float>(1u << 23);
            std::memcpy(image.memory.data() + 4 * i, &v, 4);
        } else if (c.type == SampleType::f16) {
            // The range stops at 0x3DFF, far below 0x7C00 where half infinities and NaNs begin, so
            // all values are positive and finite.
            const std::uint16_t v = static_cast<std::uint16_t>(0x3000 + (state >> 20) % 0x0E00); // 0.125 to 1.5
            std::memcpy(image.memory.data() + 2 * i, &v, 2);
        } else {
            // A u8 sample takes bits 8 to 15 of the state; a u16 takes bits 8 to 23, low bits in
            // its first byte.
            for (std::size_t b = 0; b < sample_bytes(c.type); ++b) image.memory.data()[sample_bytes(c.type) * i + b] =
                static_cast<unsigned char>(state >> (8 + 8 * b));
        }
    }
    const Texture texture(std::move(image), c.curve, tasks);
    const TextureLevel& base = texture.level(0);
    const TextureLevel& replayed = texture.replay_base();
    // The byte offsets below assume four floats a texel, so a wrong type or size must end the test
    // first.
    ASSERT_EQ(replayed.type, SampleType::f32) << c.name;
    ASSERT_EQ(replayed.width, kWidth) << c.name;
    ASSERT_EQ(replayed.height, kHeight) << c.name;
    // Any multiplication by alpha is already in the stored values; a reader told to premultiply
    // would apply it twice.
    EXPECT_FALSE(replayed.decode.premultiply) << c.name;
    if (c.type == SampleType::f32 && !base.decode.premultiply) {
        // Equal pointers show that the level's own memory is used, with no copy made.
        EXPECT_EQ(replayed.data, base.data) << c.name;
    }
    // The reader's type depends on the stored form, hence the generic lambda. An ASSERT inside
    // leaves only the lambda, which ends the comparison at the first wrong texel.
    with_texel_reader(base, [&](auto read) {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const Rgba want = to_rgba(read(level_row(base, y), x));
                Rgba got;
                std::memcpy(&got, level_row(replayed, y) + 16 * static_cast<std::size_t>(x), sizeof got);
                ASSERT_EQ(std::memcmp(&want, &got, sizeof got), 0)
                    << c.name << " texel " << x << "," << y << ": " << got.r << " " << got.g << " " << got.b << " "
                    << got.a << " against " << want.r << " " << want.g << " " << want.b << " " << want.a;
            }
        }
    });
}

// Replays that read some rows of level 0 have only those made; a range
// beyond the image is clamped to it, and an empty one makes none.
TEST(ReplayBase, HoldsTheRowsAskedForClampedToTheImage) {
    SerialTasks tasks;
    struct Rows {
        // The last range, from the largest int to the smallest, is what a running minimum and
        // maximum hold before any row is seen. Its wanted rows 1 to 0 make the loop below run zero
        // times.
        int first, last, want_first, want_last;
    } const ranges[] = {{1, 3, 1, 3}, {-5, 100, 0, 4}, {4, 4, 4, 4}, {std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 1, 0}};
    for (const Rows& r : ranges) {
        // A new texture for each range, so rows made for an earlier one cannot stand in for rows
        // this one failed to make.
        const auto texture = patterned_texture(tasks, 37, 5);
        const TextureLevel& base = texture->level(0);
        const TextureLevel& replayed = texture->replay_base(r.first, r.last);
        ASSERT_EQ(replayed.type, SampleType::f32) << r.first << ".." << r.last;
        with_texel_reader(base, [&](auto read) {
            // Rows outside the wanted range are left unread, as nothing says what they hold.
            for (int y = r.want_first; y <= r.want_last; ++y) {
                for (int x = 0; x < 37; ++x) {
                    const Rgba want = to_rgba(read(level_row(base, y), x));
                    EXPECT_EQ(std::memcmp(&want, level_row(replayed, y) + 16 * static_cast<std::size_t>(x), sizeof want), 0)
                        << "rows " << r.first << ".." << r.last << ", texel " << x << "," << y;
                }
            }
        });
    }
}

// The names become part of the test names, so each must be unique and use only letters, digits and
// underscores.
const ReplayBaseCase kReplayBaseCases[] = {
    {"u8_srgb_opaque", SampleType::u8, false, false, {TransferCurve::srgb, 1.0}},
    {"u8_srgb_unassociated_alpha", SampleType::u8, true, false, {TransferCurve::srgb, 1.0}},
    {"u16_gamma_unassociated_alpha", SampleType::u16, true, false, {TransferCurve::gamma, 2.2}},
    {"f16_unassociated_alpha", SampleType::f16, true, false, {}},
    {"f32_unassociated_alpha", SampleType::f32, true, false, {}},
    {"f32_premultiplied", SampleType::f32, true, true, {}},
};

// These run as Texture/ReplayBase, apart from the plain ReplayBase suite of the row test, which
// does not use the fixture.
INSTANTIATE_TEST_SUITE_P(Texture, ReplayBase, ::testing::ValuesIn(kReplayBaseCases),
                         [](const ::testing::TestParamInfo<ReplayBaseCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvalx::render
