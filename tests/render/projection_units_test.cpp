// SPDX-License-Identifier: Apache-2.0
// The pure mappings of the environments beyond panoramas and of the
// renderer's own camera: cube faces and their layouts, fisheye pictures,
// the pinhole. Tables of directions with the places they must land.
#include "projection/cube_map.h"
#include "projection/fisheye_picture.h"
#include "host/pinhole_camera.h"
#include "fisheye_mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace korvalx::render {
namespace {

// Checks the mappings between directions and picture positions for cube faces, cube layouts,
// fisheye pictures and the pinhole camera. Most checks are tables: each row becomes its own
// GoogleTest case, whose body maps the row's input, attaches the numbers to any failure through
// SCOPED_TRACE, and compares the result with the row's expected place. The cube tests also map the
// result back to where it began. Three further tests sweep pixel grids and play two mappings
// against each other: the lens shader against the fisheye picture, the fisheye ray against its
// point, and pinhole views against the c6x1 layout. The tests share no mutable state, so they can
// run in any order.
std::string shown(Dir d) {
    return "(" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + ")";
}

// ------------------------------------------------------------ cube faces

struct FaceCase {
    // Becomes the test's suffix through the name generator, so it must be unique in its table and
    // hold only letters, digits and underscores.
    const char* name;
    // Need not be of unit length: nx_centre uses (-2, 0, 0), which checks that the mapping divides
    // by the major component.
    Dir dir;
    int face;
    // Both run from 0 to 1 across the face, with 0.5 at its centre. On the four side faces t grows
    // downward: y = 0.5 against a major component of 1 gives t = (1 - 0.5) / 2 = 0.25.
    float s, t;
};

class CubeFaces : public ::testing::TestWithParam<FaceCase> {};

// Exact: every s and t here is a float the arithmetic lands on.
TEST_P(CubeFaces, SelectTheFaceAndPointOpenGLDoes) {
    const FaceCase& c = GetParam();
    const FacePoint p = cube_face_point(c.dir);
    // The trace stays in force to the end of the test, so a failure in the way back below also
    // shows the face, s and t it started from.
    SCOPED_TRACE(std::string(c.name) + ": direction " + shown(c.dir) + " gave face " + kCubeFaceNames[p.face] + " s " +
                 std::to_string(p.s) + " t " + std::to_string(p.t));
    EXPECT_EQ(p.face, c.face);
    EXPECT_EQ(p.s, c.s);
    EXPECT_EQ(p.t, c.t);
    // And back: the point's direction is the ray scaled onto the cube.
    const Dir back = cube_direction(p);
    // cube_direction returns a point on the cube whose largest component is 1 in size, so
    // multiplying by the ray's own largest component restores its length. For (-2, 0, 0) the way
    // back gives (-1, 0, 0), and times 2 that is the input again.
    const float major = std::fmax(std::fabs(c.dir.x), std::fmax(std::fabs(c.dir.y), std::fabs(c.dir.z)));
    // Compared within a few units in the last place, not exactly, since dividing by the major
    // component and multiplying again may round.
    EXPECT_FLOAT_EQ(back.x * major, c.dir.x);
    EXPECT_FLOAT_EQ(back.y * major, c.dir.y);
    EXPECT_FLOAT_EQ(back.z * major, c.dir.z);
}

// Worked row: (1, 0.5, 0.25) has x as its major axis, so it falls on px, where s comes from -z and
// t from -y. That gives s = (1 - 0.25) / 2 = 0.375 and t = (1 - 0.5) / 2 = 0.25. Values added here
// must be exact in binary, as the test compares s and t with EXPECT_EQ.
const FaceCase kFaceCases[] = {
    {"px_centre", {1, 0, 0}, face_px, 0.5f, 0.5f},
    {"nx_centre", {-2, 0, 0}, face_nx, 0.5f, 0.5f},
    {"py_centre", {0, 1, 0}, face_py, 0.5f, 0.5f},
    {"ny_centre", {0, -1, 0}, face_ny, 0.5f, 0.5f},
    {"pz_centre", {0, 0, 1}, face_pz, 0.5f, 0.5f},
    {"nz_centre_front", {0, 0, -1}, face_nz, 0.5f, 0.5f},
    // s and t of each face, off its centre: s from -z on px, +z on nx, ...
    {"px_towards_up_and_back", {1, 0.5f, 0.25f}, face_px, 0.375f, 0.25f},
    {"nx_towards_up_and_back", {-1, 0.5f, 0.25f}, face_nx, 0.625f, 0.25f},
    {"py_towards_right_and_back", {0.5f, 1, 0.25f}, face_py, 0.75f, 0.625f},
    {"ny_towards_right_and_back", {0.5f, -1, 0.25f}, face_ny, 0.75f, 0.375f},
    {"pz_towards_right_and_up", {0.5f, 0.25f, 1}, face_pz, 0.75f, 0.375f},
    {"nz_towards_right_and_up", {0.5f, 0.25f, -1}, face_nz, 0.25f, 0.375f},
    // Edges and corners: x before y before z.
    {"edge_px_nz", {1, 0, -1}, face_px, 1.0f, 0.5f},
    {"edge_px_py_top", {1, 1, 0}, face_px, 0.5f, 0.0f},
    {"edge_py_nz", {0, 1, -1}, face_py, 0.5f, 0.0f},
    {"edge_ny_pz", {0, -1, 1}, face_ny, 0.5f, 0.0f},
    {"corner_px_py_pz", {1, 1, 1}, face_px, 0.0f, 0.0f},
    {"corner_nx_ny_nz", {-1, -1, -1}, face_nx, 0.0f, 1.0f},
};
// A row added to the table is run without further registration, because ValuesIn takes the whole
// array.
INSTANTIATE_TEST_SUITE_P(Table, CubeFaces, ::testing::ValuesIn(kFaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ layouts

struct LayoutCase {
    const char* name;
    CubeLayout layout;
    // The size of the whole picture with all six faces, not of one face: 192 x 128 in c3x2 holds
    // faces of 64 x 64.
    int width, height;
    Dir dir;
    // Measured from the picture's top left corner, with texel centres at halves. The centre of a
    // 64-texel face is therefore 32, on the border between two texels.
    float x, y; // level-0 texel coordinates
};

class CubeLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CubeLayouts, PutEachDirectionWhereTheLayoutKeepsIt) {
    const LayoutCase& c = GetParam();
    const LayoutPoint p = cube_layout_point(c.layout, c.width, c.height, c.dir);
    SCOPED_TRACE(std::string(c.name) + ": " + std::to_string(c.width) + "x" + std::to_string(c.height) + ", direction " +
                 shown(c.dir) + " landed at " + std::to_string(p.x) + ", " + std::to_string(p.y) + "; expected " +
                 std::to_string(c.x) + ", " + std::to_string(c.y));
    // The tolerance is in texels. Places such as 44.8 have no exact float, so these rows can't be
    // compared exactly as the cube face rows are.
    EXPECT_NEAR(p.x, c.x, 2e-4f);
    EXPECT_NEAR(p.y, c.y, 2e-4f);
    // The picture's point shows the direction again.
    const LayoutShape shape = layout_shape(c.layout);
    // The face has to be chosen from the direction again, because the way back needs to know which
    // cell to read. On an edge or corner both ways depend on the same tie rule, x before y before
    // z.
    const FacePoint f = cube_face_point(c.dir);
    // Undoes the cell's offset, its scale and any turning or mirroring of the face within the
    // layout, which leaves plain s and t to compare.
    const FacePoint back = face_point_at(c.layout, shape, cell_rect(c.layout, shape, f.face, c.width, c.height), f.face,
                                         p.x, p.y);
    EXPECT_NEAR(back.s, f.s, 1e-5f);
    EXPECT_NEAR(back.t, f.t, 1e-5f);
}

// Faces of 64 pixels. The off-centre directions: (1, 0.6, 0.4) on px at
// s 0.3, t 0.2; (0.4, 1, 0.6) on py at s 0.7, t 0.8. ffmpeg's side faces
// are views from the centre (a = 1 - s), its up face a view turned up from
// the front with the back at its top (b = 1 - t).
constexpr Dir kOnPx{1, 0.6f, 0.4f}, kOnPy{0.4f, 1, 0.6f};
// Worked rows for kOnPx, s 0.3 and t 0.2: c3x2 mirrors the side face, so x = 0.7 * 64 = 44.8,
// while cross keeps s and puts px in its third column, so x = 128 + 0.3 * 64 = 147.2. In eac the
// place follows the angle: 0.7 lies 0.4 from the centre on a scale of -1 to 1, atan(0.4) / (pi /
// 4) = 0.4845, and x = 2 + 2 * 64.667 + 64.667 * (1 + 0.4845) / 2 = 179.33.
const LayoutCase kLayoutCases[] = {
    {"c3x2_px_centre", CubeLayout::c3x2, 192, 128, {1, 0, 0}, 32, 32},
    {"c3x2_nx_centre", CubeLayout::c3x2, 192, 128, {-1, 0, 0}, 96, 32},
    {"c3x2_py_centre", CubeLayout::c3x2, 192, 128, {0, 1, 0}, 160, 32},
    {"c3x2_ny_centre", CubeLayout::c3x2, 192, 128, {0, -1, 0}, 32, 96},
    {"c3x2_nz_front_centre", CubeLayout::c3x2, 192, 128, {0, 0, -1}, 96, 96},
    {"c3x2_pz_back_centre", CubeLayout::c3x2, 192, 128, {0, 0, 1}, 160, 96},
    {"c3x2_px_off_centre", CubeLayout::c3x2, 192, 128, kOnPx, 44.8f, 12.8f},
    {"c3x2_py_off_centre", CubeLayout::c3x2, 192, 128, kOnPy, 172.8f, 12.8f},
    {"c3x2_corner_px_py_pz", CubeLayout::c3x2, 192, 128, {1, 1, 1}, 64, 0},
    {"c6x1_ny_centre", CubeLayout::c6x1, 384, 64, {0, -1, 0}, 224, 32},
    {"c6x1_nz_front_centre", CubeLayout::c6x1, 384, 64, {0, 0, -1}, 288, 32},
    {"c6x1_pz_back_centre", CubeLayout::c6x1, 384, 64, {0, 0, 1}, 352, 32},
    {"c6x1_py_off_centre", CubeLayout::c6x1, 384, 64, kOnPy, 172.8f, 12.8f},
    {"c1x6_nx_centre", CubeLayout::c1x6, 64, 384, {-1, 0, 0}, 32, 96},
    {"c1x6_pz_back_centre", CubeLayout::c1x6, 64, 384, {0, 0, 1}, 32, 352},
    {"c1x6_py_off_centre", CubeLayout::c1x6, 64, 384, kOnPy, 44.8f, 140.8f},
    {"cross_pz_centre", CubeLayout::cross, 256, 192, {0, 0, 1}, 96, 96},
    {"cross_nz_centre", CubeLayout::cross, 256, 192, {0, 0, -1}, 224, 96},
    {"cross_ny_centre", CubeLayout::cross, 256, 192, {0, -1, 0}, 96, 160},
    {"cross_px_off_centre", CubeLayout::cross, 256, 192, kOnPx, 147.2f, 76.8f},
    {"cross_py_off_centre", CubeLayout::cross, 256, 192, kOnPy, 108.8f, 51.2f},
    {"faces_px_off_centre", CubeLayout::faces, 64, 384, kOnPx, 19.2f, 12.8f},
    {"faces_py_off_centre", CubeLayout::faces, 64, 384, kOnPy, 44.8f, 179.2f},
    {"faces_nz_centre", CubeLayout::faces, 64, 384, {0, 0, -1}, 32, 352},
    // Equi-angular, 198x136: cells 64.667 x 64 inside 2-pixel borders;
    // left front right above, down back up below on their sides.
    {"eac_nx_centre", CubeLayout::eac, 198, 136, {-1, 0, 0}, 34.333333f, 34},
    {"eac_nz_front_centre", CubeLayout::eac, 198, 136, {0, 0, -1}, 99, 34},
    {"eac_px_centre", CubeLayout::eac, 198, 136, {1, 0, 0}, 163.666667f, 34},
    {"eac_ny_centre", CubeLayout::eac, 198, 136, {0, -1, 0}, 34.333333f, 102},
    {"eac_pz_back_centre", CubeLayout::eac, 198, 136, {0, 0, 1}, 99, 102},
    {"eac_py_centre", CubeLayout::eac, 198, 136, {0, 1, 0}, 163.666667f, 102},
    {"eac_px_off_centre", CubeLayout::eac, 198, 136, kOnPx, 179.331383f, 11.981329f},
    {"eac_py_off_centre", CubeLayout::eac, 198, 136, kOnPy, 141.418634f, 86.496775f},
    {"eac_edge_nz_px", CubeLayout::eac, 198, 136, {1, 0, -1}, 131.333333f, 34},
};
INSTANTIATE_TEST_SUITE_P(Table, CubeLayouts, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FitCase {
    const char* name;
    CubeLayout layout;
    int width, height;
    // Whether layout_fits must accept the size; a refusal is as much a part of the contract as an
    // acceptance.
    bool fits;
};

class LayoutSizes : public ::testing::TestWithParam<FitCase> {};

TEST_P(LayoutSizes, AreWholeSquareFaces) {
    const FitCase& c = GetParam();
    // Starts as an empty string so that the failure message has something valid to print when the
    // size is accepted and there is no reason to give.
    const char* why = "";
    // The streamed message is evaluated only after the comparison has failed, so it reads why as
    // layout_fits left it.
    EXPECT_EQ(layout_fits(c.layout, c.width, c.height, why), c.fits)
        << c.name << ": " << c.width << "x" << c.height << " (" << why << ")";
}

// For c3x2, 3072 / 3 and 2048 / 2 are both 1024; 3071 does not divide by 3, and 2046 / 2 = 1023
// makes the faces oblong. eac is looser: 3840 x 2560 passes although its cells, 1278.67 x 1276,
// are neither whole nor square. At 6 x 8 the 2-pixel borders take 4 of the 4 rows in each half,
// leaving no height for a cell.
const FitCase kFitCases[] = {
    {"c3x2_square_faces", CubeLayout::c3x2, 3072, 2048, true},
    {"c3x2_width_not_three_faces", CubeLayout::c3x2, 3071, 2048, false},
    {"c3x2_faces_not_square", CubeLayout::c3x2, 3072, 2046, false},
    {"c6x1", CubeLayout::c6x1, 6144, 1024, true},
    {"c6x1_as_c1x6", CubeLayout::c6x1, 1024, 6144, false},
    {"c1x6", CubeLayout::c1x6, 1024, 6144, true},
    {"cross", CubeLayout::cross, 4096, 3072, true},
    {"cross_not_square", CubeLayout::cross, 4096, 3076, false},
    {"eac", CubeLayout::eac, 3840, 2560, true},
    {"eac_odd_height", CubeLayout::eac, 3840, 2561, false},
    {"eac_too_small_for_its_borders", CubeLayout::eac, 6, 8, false},
};
INSTANTIATE_TEST_SUITE_P(Table, LayoutSizes, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ fisheye pictures

constexpr float kHalfPi = 1.57079632679489661923f;

struct FisheyeCase {
    const char* name;
    // The full angle across the picture's circle, so a direction on the rim is half of this away
    // from the zenith.
    float fov_degrees;
    Dir dir;
    bool inside;
    // Read only when inside is true; the outside rows hold zeros as fillers.
    float x, y; // in a 100 x 100 picture
};

class FisheyePictures : public ::testing::TestWithParam<FisheyeCase> {};

TEST_P(FisheyePictures, PutEachDirectionWhereADomeMasterShowsIt) {
    const FisheyeCase& c = GetParam();
    // Half the field of view in radians, the angle from centre to rim: 180 degrees gives pi / 2,
    // and 220 gives 110 degrees.
    const float per_radius = c.fov_degrees * (kHalfPi / 180.0f);
    const FisheyePoint p = fisheye_picture_point(c.dir, per_radius, 100, 100);
    SCOPED_TRACE(std::string(c.name) + ": fov " + std::to_string(c.fov_degrees) + ", direction " + shown(c.dir) +
                 (p.inside ? " landed at " + std::to_string(p.x) + ", " + std::to_string(p.y) : " outside"));
    // Fatal, because a position means nothing when the two disagree about being inside.
    ASSERT_EQ(p.inside, c.inside);
    if (!c.inside) return;
    EXPECT_NEAR(p.x, c.x, 2e-4f);
    EXPECT_NEAR(p.y, c.y, 2e-4f);
}

// The sine and cosine of 45 degrees, about 0.7071, which keeps the slanted directions below at
// unit length.
const float kRoot2 = std::sqrt(0.5f);
// Distance from the centre grows evenly with the angle from the zenith. With fov 180, 45 degrees
// is half of 90, so the front lands 25 below the centre at y = 75; with fov 220 the horizon lies
// at 50 * 90 / 110 = 40.9 from it. The rim itself counts as inside. Straight down at fov 360 has
// no heading of its own, and its row pins it to the bottom of the rim.
const FisheyeCase kFisheyeCases[] = {
    {"up_at_the_centre", 180, {0, 1, 0}, true, 50, 50},
    {"front_horizon_on_the_bottom_rim", 180, {0, 0, -1}, true, 50, 100},
    {"back_horizon_on_the_top_rim", 180, {0, 0, 1}, true, 50, 0},
    {"right_horizon_on_the_right_rim", 180, {1, 0, 0}, true, 100, 50},
    {"left_horizon_on_the_left_rim", 180, {-1, 0, 0}, true, 0, 50},
    {"front_at_45_degrees_half_way_down", 180, {0, kRoot2, -kRoot2}, true, 50, 75},
    {"front_right_at_45_degrees", 180, {0.5f, kRoot2, -0.5f}, true, 50 + 25 * kRoot2, 50 + 25 * kRoot2},
    {"just_below_the_horizon_beyond_fov_180", 180, {0, -0.01f, -1}, false, 0, 0},
    {"down_beyond_fov_180", 180, {0, -1, 0}, false, 0, 0},
    {"horizon_beyond_fov_90", 90, {0, 0, -1}, false, 0, 0},
    {"front_45_on_the_rim_of_fov_90", 90, {0, kRoot2, -kRoot2}, true, 50, 100},
    {"horizon_inside_fov_220", 220, {1, 0, 0}, true, 50 + 50 * 90.0f / 110.0f, 50},
    {"down_on_the_rim_of_fov_360", 360, {0, -1, 0}, true, 50, 100},
    {"not_a_number_is_outside", 180, {NAN, 1, 0}, false, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, FisheyePictures, ::testing::ValuesIn(kFisheyeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The inverse of the lens shader itself: every pixel centre of a dome
// master (the shader's mapping, flip_y, then pitched up 90 degrees) lands
// back on that pixel's centre, at several fields of view and frame sizes.
TEST(FisheyePicture, IsTheInverseOfTheShadersDomeMaster) {
    struct Frame {
        int width, height;
        float fov;
    };
    for (const Frame f : {Frame{64, 64, 180}, Frame{96, 64, 200}, Frame{50, 50, 120}}) {
        const float per_radius = f.fov * (kHalfPi / 180.0f);
        // The largest error is gathered over the frame and asserted once, so a broken mapping
        // gives one failure per frame and not one for each pixel.
        float worst = 0.0f;
        int outside = 0;
        for (int j = 0; j < f.height; ++j) {
            for (int i = 0; i < f.width; ++i) {
                // Raster y grows upward; the picture's row j is stored from the top.
                const float raster_x = static_cast<float>(i) + 0.5f;
                // Row 0 of a 64-row frame is the top one, which is raster y 63.5.
                const float raster_y = static_cast<float>(f.height - 1 - j) + 0.5f;
                const FisheyeSample s = fisheye_map(raster_x, raster_y, f.width, f.height, f.fov, Float3{0, 0, 0});
                // Pixels the lens gives no ray for have no direction to map back.
                if (s.verdict != Verdict::inside) continue;
                const Float3 c = apply_flips(s.dir_camera, false, true);
                // Turns the camera's axes into the world's: the view axis (0, 0, -1) becomes (0,
                // 1, 0), the zenith, and the camera's up (0, 1, 0) becomes (0, 0, 1), the back.
                const Dir world{c.x, -c.z, c.y}; // --rotate 0,90,0
                const FisheyePoint p = fisheye_picture_point(world, per_radius, f.width, f.height);
                // A ray the shader traced must lie in the picture too. It is counted here, and its
                // position is kept out of the error because it has none.
                if (!p.inside) {
                    ++outside;
                    continue;
                }
                // x runs the same way in both systems and compares directly; y has to be compared
                // with the stored row's centre, j + 0.5, and not with raster_y.
                worst = std::fmax(worst, std::fmax(std::fabs(p.x - raster_x), std::fabs(p.y - (static_cast<float>(j) + 0.5f))));
            }
        }
        EXPECT_EQ(outside, 0) << f.width << "x" << f.height << " fov " << f.fov;
        EXPECT_LT(worst, 2e-3f) << f.width << "x" << f.height << " fov " << f.fov << ": texels off";
    }
}

// The opposite round trip, from a place to its ray and back, on an oblong picture and beyond 180
// degrees, so that rays below the horizon are covered. Steps of 3 from 0.5 stay on texel centres
// and are exact in float.
TEST(FisheyePicture, RaysOfItsTexelsLandBackOnThem) {
    const float per_radius = 200.0f * (kHalfPi / 180.0f);
    for (float y = 0.5f; y < 80.0f; y += 3.0f) {
        for (float x = 0.5f; x < 120.0f; x += 3.0f) {
            const FisheyeRay ray = fisheye_picture_ray(x, y, per_radius, 120, 80);
            // Places outside the picture's circle, such as the corners, have no ray.
            if (!ray.inside) continue;
            const FisheyePoint p = fisheye_picture_point(ray.dir, per_radius, 120, 80);
            ASSERT_TRUE(p.inside) << x << ", " << y;
            EXPECT_NEAR(p.x, x, 2e-3f) << x << ", " << y;
            EXPECT_NEAR(p.y, y, 2e-3f) << x << ", " << y;
        }
    }
}

// ------------------------------------------------------------ pinhole

struct PinholeCase {
    const char* name;
    // In pixels from the lower left corner, with y upward, unlike the layout and fisheye places
    // above.
    float raster_x, raster_y;
    int width, height;
    // The horizontal field of view in degrees; the vertical one follows from the frame's shape.
    double fov;
    // Where the ray crosses the plane z = -1.
    float x, y;
};

class Pinhole : public ::testing::TestWithParam<PinholeCase> {};

TEST_P(Pinhole, LooksDownMinusZWithRasterYUp) {
    const PinholeCase& c = GetParam();
    const PinholeRay r = pinhole_ray(c.raster_x, c.raster_y, c.width, c.height, pinhole_half_width(c.fov));
    SCOPED_TRACE(std::string(c.name) + ": raster " + std::to_string(c.raster_x) + ", " + std::to_string(c.raster_y) +
                 " of " + std::to_string(c.width) + "x" + std::to_string(c.height) + " fov " + std::to_string(c.fov) +
                 " gave " + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.z));
    EXPECT_NEAR(r.x, c.x, 1e-6f);
    EXPECT_NEAR(r.y, c.y, 1e-6f);
    // Exact, since the ray is left unnormalised with z fixed at -1; x and y can then be read as
    // positions on that plane.
    EXPECT_EQ(r.z, -1.0f);
}

// At fov 90 the half width is tan(45 degrees) = 1, and pixels are square, so a 200 x 100 frame
// reaches y = 0.5 and a 100 x 200 frame reaches 2. At fov 60 the right edge is tan(30 degrees) =
// 0.577. The centre of the first of 64 pixels is 2 * 0.5 / 64 - 1 = -63/64.
const PinholeCase kPinholeCases[] = {
    {"centre_looks_front", 100, 50, 200, 100, 90, 0, 0},
    {"right_edge_at_half_the_fov", 200, 50, 200, 100, 90, 1, 0},
    {"top_edge_is_up_square_pixels", 100, 100, 200, 100, 90, 0, 0.5f},
    {"lower_left_corner", 0, 0, 200, 100, 90, -1, -0.5f},
    {"fov_60", 200, 50, 200, 100, 60, 0.577350269f, 0},
    {"tall_frame", 50, 200, 100, 200, 90, 0, 2},
    {"pixel_centre_of_a_64_face", 0.5f, 63.5f, 64, 64, 90, -63.0f / 64.0f, 63.0f / 64.0f},
};
INSTANTIATE_TEST_SUITE_P(Table, Pinhole, ::testing::ValuesIn(kPinholeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Six 90-degree pinhole views turned as ffmpeg's faces are (right: yaw
// -90, left: 90, up: pitch 90, down: -90, front: 0, back: 180) see each
// face's pixel centres where the c6x1 layout keeps them.
TEST(Pinhole, SixViewsAreTheFacesOfFfmpegsLayouts) {
    struct View {
        int face;
        double yaw, pitch;
    };
    // Each view turns about one axis at most, so these rows don't depend on the order of yaw and
    // pitch.
    const View views[] = {{face_px, -90, 0}, {face_nx, 90, 0}, {face_py, 0, 90},
                          {face_ny, 0, -90}, {face_pz, 180, 0}, {face_nz, 0, 0}};
    const int n = 16;
    const LayoutShape shape = layout_shape(CubeLayout::c6x1);
    for (const View& v : views) {
        const double yaw = v.yaw * 3.141592653589793 / 180.0, pitch = v.pitch * 3.141592653589793 / 180.0;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                // Layout rows count from the top and raster y from the bottom, hence n - 1 - j.
                // Pixel centres reach only 15/16 of the way to a face's edge, so no ray falls on a
                // tie between two faces.
                const PinholeRay r = pinhole_ray(i + 0.5f, n - 1 - j + 0.5f, n, n, pinhole_half_width(90));
                // world = Ry(yaw) Rx(pitch) camera
                const double y1 = std::cos(pitch) * r.y - std::sin(pitch) * r.z;
                const double z1 = std::sin(pitch) * r.y + std::cos(pitch) * r.z;
                // For the px view, yaw -90 takes the central ray (0, 0, -1) to x = sin(-90
                // degrees) * -1 = 1, the centre of px. For py, pitch 90 takes it to y = 1.
                const Dir world{static_cast<float>(std::cos(yaw) * r.x + std::sin(yaw) * z1), static_cast<float>(y1),
                                static_cast<float>(-std::sin(yaw) * r.x + std::cos(yaw) * z1)};
                const LayoutPoint p = cube_layout_point(CubeLayout::c6x1, 6 * n, n, world);
                // The column comes from the layout's own table, so the test checks how each face
                // is turned within its cell and not the order of the cells. The second pixel of a
                // face in column 3 is expected at 3 * 16 + 1.5 = 49.5.
                const float x = static_cast<float>(shape.cells[v.face].column * n + i) + 0.5f;
                EXPECT_NEAR(p.x, x, 1e-3f) << kCubeFaceNames[v.face] << " pixel " << i << "," << j;
                EXPECT_NEAR(p.y, j + 0.5f, 1e-3f) << kCubeFaceNames[v.face] << " pixel " << i << "," << j;
            }
        }
    }
}

} // namespace
} // namespace korvalx::render
