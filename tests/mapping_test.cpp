// SPDX-License-Identifier: Apache-2.0
// The fisheye mapping against named cases whose results have a closed form.
#include "fisheye_mapping.h"
#include "float_bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace korvalx {
namespace {

using test::describe;
using test::same_bits;

// Kept in double so that the table's closed forms are evaluated in double before they narrow to
// float. It is not exactly pi: sin(kPi) is about 1.2e-16, which is why "left" expects a tiny
// non-zero y and not zero.
constexpr double kPi = 3.141592653589793;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rounds a double result to float. The offset cases round first and then add the offset in float
// arithmetic; adding in double could change the last bit and fail the exact comparison.
float f(double value) { return static_cast<float>(value); }

struct MappingCase {
    // Also becomes the GoogleTest parameter name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    float raster_x, raster_y;
    std::int32_t resolution_x, resolution_y;
    float fov_degrees;
    Float3 dir_offset;
    bool flip_x, flip_y;
    Verdict verdict;
    Float3 expected; // after the flips; unused when outside
};

// Has to stay in MappingCase's own namespace, where argument-dependent lookup lets GoogleTest find
// it; otherwise a failing case is not printed in this form.
std::ostream& operator<<(std::ostream& os, const MappingCase& c) {
    return os << c.name << ": raster (" << describe(c.raster_x) << ", " << describe(c.raster_y)
              << ") resolution " << c.resolution_x << "x" << c.resolution_y << " fov "
              << describe(c.fov_degrees) << " dir_offset (" << describe(c.dir_offset.x) << ", "
              << describe(c.dir_offset.y) << ", " << describe(c.dir_offset.z) << ") flip_x "
              << c.flip_x << " flip_y " << c.flip_y;
}

// Defaults of the table: a 100 x 100 image, fov 180, no offset, no flips.
MappingCase at(std::string name, float raster_x, float raster_y, Float3 expected) {
    // Positional, so the values must follow MappingCase's field order.
    return {std::move(name), raster_x, raster_y, 100, 100, 180.0f, {0, 0, 0},
            false, false, Verdict::inside, expected};
}
// Leaves `expected` as it was, since the test compares directions only for inside cases.
MappingCase outside(MappingCase c) {
    c.verdict = Verdict::outside;
    return c;
}
MappingCase outside_at(std::string name, float raster_x, float raster_y) {
    return outside(at(std::move(name), raster_x, raster_y, {}));
}

// Two constants though mathematically equal, because sine and cosine of the rounded angle can
// differ in the last bit.
const double s4 = std::sin(kPi / 4), c4 = std::cos(kPi / 4);

MappingCase with_fov(MappingCase c, float fov) { c.fov_degrees = fov; return c; }
// Like the other wrappers, this edits a copy and does not adjust `expected`: the caller states the
// direction for the final settings.
MappingCase with_offset(MappingCase c, Float3 o) { c.dir_offset = o; return c; }
// The raster position is not rescaled: 480 of 640 is as far right as 75 of 100, so
// "wide_frame_inside" expects the same direction as "right".
MappingCase with_resolution(MappingCase c, std::int32_t x, std::int32_t y) {
    c.resolution_x = x; c.resolution_y = y; return c;
}
MappingCase flipped(MappingCase c) { c.flip_x = c.flip_y = true; return c; }

// Worked example, "right": raster 75 of 100 is u = 0.5, halfway from centre to rim. Half of fov
// 180 is 90 degrees, so the angle off the axis is 45 degrees, giving x = sin(pi/4) and z =
// -cos(pi/4). At fov -90 the same position gives -22.5 degrees, so x turns negative.
const MappingCase kCases[] = {
    // -0 from -(sin 0 * sin 0) becomes +0 once the zero offset is added.
    at("centre", 50, 50, {0.0f, 0.0f, -1.0f}),
    at("right", 75, 50, {f(s4), 0.0f, f(-c4)}),
    // u is exactly 0: phi = pi - asin(1), so x is cos(pi/2) sin(pi/4), tiny but positive.
    at("up", 50, 75, {f(std::cos(kPi / 2) * s4), f(-s4), f(-c4)}),
    at("left", 25, 50, {f(std::cos(kPi) * s4), f(-(std::sin(kPi) * s4)), f(-c4)}),
    at("down", 50, 25, {f(std::cos(kPi + kPi / 2) * s4), f(-(std::sin(kPi + kPi / 2) * s4)), f(-c4)}),
    outside_at("rim_right", 100, 50),
    outside_at("rim_bottom", 50, 0),
    outside_at("corner", 100, 100),
    outside_at("beyond_rim", 120, -40),
    outside(with_resolution(at("zero_width", 50, 50, {}), 0, 100)),
    outside(with_resolution(at("zero_height", 0, 0, {}), 100, 0)),
    outside(with_resolution(at("negative_resolution_far", 50, 50, {}), -100, 100)),
    outside(with_resolution(at("wide_frame_rim_x", 640, 240, {}), 640, 480)),
    outside(with_resolution(at("wide_frame_rim_y", 320, 480, {}), 640, 480)),
    with_resolution(at("wide_frame_inside", 480, 240, {f(s4), 0.0f, f(-c4)}), 640, 480),
    with_fov(at("fov_360_near_rim", 99.5f, 50, {f(std::sin(kPi * 0.99)), 0.0f, f(-std::cos(kPi * 0.99))}), 360),
    with_fov(at("fov_negative", 75, 50, {f(std::sin(-kPi / 8)), 0.0f, f(-std::cos(kPi / 8))}), -90),
    with_fov(at("fov_huge_is_used", 75, 50,
                {f(std::sin((1e6 * kPi / 180.0) * 0.25)), 0.0f, f(-std::cos((1e6 * kPi / 180.0) * 0.25))}), 1e6f),
    with_offset(at("offset", 75, 50, {f(s4) - 0.25f, 0.5f, f(-c4) + 0.125f}), {0.25f, 0.5f, 0.125f}),
    flipped(with_offset(at("offset_flipped", 75, 50, {0.25f - f(s4), -0.5f, f(-c4) + 0.125f}),
                        {0.25f, 0.5f, 0.125f})),
    outside(with_fov(at("fov_nan", 75, 50, {}), kNaN)),
    outside(with_fov(at("fov_inf", 75, 50, {}), kInf)),
    outside(with_fov(at("fov_minus_inf", 75, 50, {}), -kInf)),
    outside(with_fov(at("fov_inf_at_centre", 50, 50, {}), kInf)),
    outside(with_offset(at("offset_nan", 75, 50, {}), {kNaN, 0, 0})),
    outside(with_offset(at("offset_inf", 75, 50, {}), {0, kInf, 0})),
    outside(with_offset(at("offset_minus_inf", 75, 50, {}), {0, 0, -kInf})),
    outside_at("raster_nan", kNaN, 50),
    outside_at("raster_inf", 50, kInf),
};

class MappingTable : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTable, GivesExactDirection) {
    const MappingCase& c = GetParam();
    SCOPED_TRACE(::testing::PrintToString(c));
    const FisheyeSample sample = fisheye_map(c.raster_x, c.raster_y, c.resolution_x,
                                             c.resolution_y, c.fov_degrees, c.dir_offset);
    // Fatal, so a wrong verdict never goes on to a direction comparison.
    ASSERT_EQ(sample.verdict, c.verdict);
    if (c.verdict == Verdict::inside) {
        // fisheye_map takes no flip arguments, so flips are applied here, after the offset.
        // "offset_flipped" therefore expects the negated sum 0.25 - sin(pi/4).
        EXPECT_TRUE(same_bits(apply_flips(sample.dir_camera, c.flip_x, c.flip_y), c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Fisheye, MappingTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Just right of the vertical centre line the azimuth must stay on the right:
// x has the sign of u, and mirrors the sample just left of the line.
TEST(FisheyeBand, RightOfCentreLineKeepsSignOfU) {
    for (const float v_raster : {60.0f, 40.0f, 55.0f}) {
        // Floats near 50 are 2^-18 apart, so both values land 26 steps from 50 and are exact
        // mirrors, with u about 2e-6 either side of zero.
        const float right = 50.0001f, left = 49.9999f;
        SCOPED_TRACE("raster_y " + describe(v_raster));
        const FisheyeSample r = fisheye_map(right, v_raster, 100, 100, 180.0f, {0, 0, 0});
        const FisheyeSample l = fisheye_map(left, v_raster, 100, 100, 180.0f, {0, 0, 0});
        ASSERT_EQ(r.verdict, Verdict::inside);
        ASSERT_EQ(l.verdict, Verdict::inside);
        EXPECT_GT(r.dir_camera.x, 0.0f) << describe(r.dir_camera.x);
        EXPECT_LT(l.dir_camera.x, 0.0f) << describe(l.dir_camera.x);
        // x is only about 3e-6 here, so the tolerance must stay far below that to mean anything.
        EXPECT_NEAR(r.dir_camera.x, -l.dir_camera.x, 1e-9);
    }
}

TEST(FisheyeFlips, NegateOnlyTheirComponent) {
    // Distinct, non-zero magnitudes, so a swapped or wrongly negated component shows up.
    const Float3 d{0.5f, -0.25f, -0.75f};
    EXPECT_TRUE(same_bits(apply_flips(d, false, false), d));
    EXPECT_TRUE(same_bits(apply_flips(d, true, false), Float3{-0.5f, -0.25f, -0.75f}));
    EXPECT_TRUE(same_bits(apply_flips(d, false, true), Float3{0.5f, 0.25f, -0.75f}));
    // A flip must turn +0 into -0; computing 0 - x instead would give +0.
    EXPECT_TRUE(same_bits(apply_flips(Float3{0.0f, 0.0f, -1.0f}, true, true), Float3{-0.0f, -0.0f, -1.0f}));
}

} // namespace
} // namespace korvalx
