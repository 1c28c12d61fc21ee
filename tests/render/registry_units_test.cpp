// SPDX-License-Identifier: Apache-2.0
// The registry of projections and each projection's two directions:
// tables of directions with the texels they land on, and every texel's
// direction landing back on that texel, for every projection of the
// registry (a projection added there is checked here without a line more).
#include "projection/projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace korvalx::render {
namespace {

std::string shown(Dir d) {
    return "(" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + ")";
}

// ------------------------------------------------------------ the registry

TEST(Registry, NamesAndAliasesFindTheirRowAndNothingElse) {
    std::set<std::string> seen;
    for (const Projection* p : projections()) {
        EXPECT_TRUE(seen.insert(p->name).second) << p->name << " twice";
        EXPECT_EQ(projection_named(p->name), p) << p->name;
        for (const char* alias : p->aliases) {
            if (alias == nullptr) continue;
            EXPECT_TRUE(seen.insert(alias).second) << alias << " twice";
            EXPECT_EQ(projection_named(alias), p) << alias;
        }
        EXPECT_NE(projection_names().find(p->name), std::string::npos) << p->name;
        EXPECT_NE(projection_help().find(std::string(" ") + p->name + " "), std::string::npos) << p->name;
        EXPECT_EQ(p->takes_fov, fov_projection_names().find(p->name) != std::string::npos) << p->name;
    }
    EXPECT_EQ(projection_named("equirectangular"), &equirect_projection());
    EXPECT_EQ(projection_named("mercator"), nullptr);
    EXPECT_EQ(projection_named(""), nullptr);
    EXPECT_EQ(projection_index(equirect_projection()), 0);
    // The panorama's own lookups read the default only.
    for (const Projection* p : projections()) EXPECT_EQ(p->panorama, p == &equirect_projection()) << p->name;
}

TEST(Registry, HelpLinesFitTheTerminal) {
    const std::string help = projection_help();
    std::size_t start = 0;
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 89u) << help.substr(start, end - start);
        start = end + 1;
    }
}

// ------------------------------------------------------------ round trips

struct Frame {
    const char* projection;
    int width, height;
    double fov;
};

void PrintTo(const Frame& f, std::ostream* os) { *os << f.projection << " " << f.width << "x" << f.height; }

class RoundTrips : public ::testing::TestWithParam<Frame> {};

// Every texel centre the picture shows: its direction lands back on it,
// in the region it lies in, and its region's own mapping agrees.
TEST_P(RoundTrips, TexelToDirectionToTexel) {
    const Frame& f = GetParam();
    const Projection* p = projection_named(f.projection);
    ASSERT_NE(p, nullptr);
    const PictureGeometry g = p->geometry(f.width, f.height, f.fov);
    int shown_texels = 0;
    for (int j = 0; j < f.height; ++j) {
        for (int i = 0; i < f.width; ++i) {
            const float x = static_cast<float>(i) + 0.5f, y = static_cast<float>(j) + 0.5f;
            Dir d;
            if (!p->direction(g, -1, x, y, d)) continue;
            // The equi-angular layout's borders show the face beyond.
            if (std::string(f.projection) == "eac" &&
                (x < kEacBorder || x > static_cast<float>(f.width) - kEacBorder)) {
                continue;
            }
            ++shown_texels;
            Spot s = p->spot(g, d);
            // Where regions overlap a texel may be the other region's view.
            Spot other;
            if (p->blend != nullptr && p->blend(g, d, s, other) > 0.0f &&
                std::fabs(other.x - x) + std::fabs(other.y - y) < std::fabs(s.x - x) + std::fabs(s.y - y)) {
                s = other;
            }
            SCOPED_TRACE(std::string(f.projection) + " texel " + std::to_string(x) + ", " + std::to_string(y) +
                         " -> direction " + shown(d) + " -> " + std::to_string(s.x) + ", " + std::to_string(s.y) +
                         " region " + std::to_string(s.face) + (s.inside ? "" : " (outside)"));
            ASSERT_TRUE(s.inside);
            if (std::string(f.projection) == "eac") {
                // Between two rows' cells the borders hold no texel of any face.
                const CellRect& r = g.rects[s.face];
                if (y < r.y0 || y > r.y1) continue;
            }
            EXPECT_NEAR(s.x, x, 2e-3f * std::max(1.0f, std::fabs(x) / 64.0f));
            EXPECT_NEAR(s.y, y, 2e-3f * std::max(1.0f, std::fabs(y) / 64.0f));
            Spot same;
            ASSERT_TRUE(p->spot_in_region(g, s.face, d, same));
            EXPECT_NEAR(same.x, s.x, 1e-4f);
            EXPECT_NEAR(same.y, s.y, 1e-4f);
        }
    }
    EXPECT_GE(shown_texels, f.width * f.height / 2) << f.projection;
}

const Frame kFrames[] = {
    {"equirect", 64, 32, 0},      {"c3x2", 48, 32, 0},     {"c6x1", 96, 16, 0},      {"c1x6", 16, 96, 0},
    {"eac", 57, 42, 0},           {"cross", 64, 48, 0},    {"cube", 16, 96, 0},      {"fisheye", 40, 40, 180},
    {"fisheye", 48, 32, 250},     {"dfisheye", 80, 40, 180}, {"dfisheye", 80, 40, 230}, {"hequirect", 40, 40, 0},
    {"flat", 60, 40, 90},         {"flat", 33, 51, 150},
};
INSTANTIATE_TEST_SUITE_P(Table, RoundTrips, ::testing::ValuesIn(kFrames), [](const auto& info) {
    return std::string(info.param.projection) + "_" + std::to_string(info.param.width) + "x" +
           std::to_string(info.param.height) + "_" + std::to_string(static_cast<int>(info.param.fov));
});

TEST(RoundTrips, EveryProjectionOfTheRegistryIsInTheTable) {
    for (const Projection* p : projections()) {
        bool found = false;
        for (const Frame& f : kFrames) found = found || std::string(f.projection) == p->name;
        EXPECT_TRUE(found) << p->name << " has no round trip";
    }
}

// ffmpeg's own order and no turn are the layout as it is; another order
// and turns put each face in its place, and its texels' directions land
// back on them.
TEST(FaceOrder, TheLayoutsOwnIsTheIdentityAndAnotherRoundTrips) {
    struct Layout {
        const char* name;
        int width, height;
    };
    for (const Layout l : {Layout{"c3x2", 96, 64}, Layout{"c6x1", 96, 16}, Layout{"c1x6", 16, 96}, Layout{"cube", 16, 96}}) {
        const char* name = l.name;
        const Projection& p = *projection_named(name);
        ASSERT_TRUE(p.takes_face_order) << name;
        const PictureGeometry own = p.geometry(l.width, l.height, 0);
        PictureGeometry same = own;
        reorder_faces(same, "rludfb", "000000");
        for (int f = 0; f < kCubeFaces; ++f) {
            EXPECT_EQ(same.shape.cells[f].column, own.shape.cells[f].column) << name << " face " << f;
            EXPECT_EQ(same.shape.cells[f].row, own.shape.cells[f].row) << name << " face " << f;
            EXPECT_EQ(same.shape.cells[f].turn.swap, own.shape.cells[f].turn.swap) << name << " face " << f;
            EXPECT_EQ(same.shape.cells[f].turn.mirror_a, own.shape.cells[f].turn.mirror_a) << name << " face " << f;
            EXPECT_EQ(same.shape.cells[f].turn.mirror_b, own.shape.cells[f].turn.mirror_b) << name << " face " << f;
        }
        PictureGeometry other = own;
        reorder_faces(other, "fbrlud", "012301");
        // Front (nz) is at place 0, the layout's first cell.
        EXPECT_EQ(other.shape.cells[face_nz].column, own.shape.cells[face_px].column) << name;
        EXPECT_EQ(other.shape.cells[face_nz].row, own.shape.cells[face_px].row) << name;
        for (int j = 0; j < other.height; j += 3) {
            for (int i = 0; i < other.width; i += 3) {
                const float x = static_cast<float>(i) + 0.5f, y = static_cast<float>(j) + 0.5f;
                Dir d;
                ASSERT_TRUE(p.direction(other, -1, x, y, d));
                const Spot s = p.spot(other, d);
                EXPECT_NEAR(s.x, x, 2e-3f) << name << " texel " << x << ", " << y;
                EXPECT_NEAR(s.y, y, 2e-3f) << name << " texel " << x << ", " << y;
            }
        }
    }
    EXPECT_TRUE(valid_face_order("fbrlud"));
    EXPECT_FALSE(valid_face_order("fbrluu"));
    EXPECT_FALSE(valid_face_order("fbrludx"));
    EXPECT_TRUE(valid_face_rotation("012330"));
    EXPECT_FALSE(valid_face_rotation("01233"));
    EXPECT_FALSE(valid_face_rotation("01234a"));
}

// ------------------------------------------------------------ the new layouts

struct SpotCase {
    const char* name;
    const char* projection;
    int width, height;
    double fov;
    Dir dir;
    bool inside;
    int region;
    float x, y;
};

void PrintTo(const SpotCase& c, std::ostream* os) { *os << c.name; }

class Spots : public ::testing::TestWithParam<SpotCase> {};

TEST_P(Spots, PutEachDirectionWhereFfmpegsLayoutKeepsIt) {
    const SpotCase& c = GetParam();
    const Projection* p = projection_named(c.projection);
    ASSERT_NE(p, nullptr);
    const PictureGeometry g = p->geometry(c.width, c.height, c.fov);
    const Spot s = p->spot(g, c.dir);
    SCOPED_TRACE(std::string(c.name) + ": " + c.projection + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + " fov " + std::to_string(c.fov) + ", direction " + shown(c.dir) +
                 " landed at " + std::to_string(s.x) + ", " + std::to_string(s.y) + " region " + std::to_string(s.face) +
                 (s.inside ? " inside" : " outside"));
    EXPECT_EQ(s.inside, c.inside);
    if (!c.inside) return;
    EXPECT_EQ(s.face, c.region);
    EXPECT_NEAR(s.x, c.x, 1e-3f);
    EXPECT_NEAR(s.y, c.y, 1e-3f);
}

// Dual fisheye 200x100 at 180 degrees a lens: the front lens (-z) right,
// its centre (150, 50); the back lens left, mirrored, centre (50, 50).
// Half VR180 100x100: front at the centre, right at the right edge.
// Flat 200x100 at 90 across: the plane at z = -1 spans x -1..1, y -0.5..0.5.
const SpotCase kSpotCases[] = {
    {"dfisheye_front", "dfisheye", 200, 100, 180, {0, 0, -1}, true, 1, 150, 50},
    {"dfisheye_back", "dfisheye", 200, 100, 180, {0, 0, 1}, true, 0, 50, 50},
    {"dfisheye_up_on_the_front_lens", "dfisheye", 200, 100, 180, {0, 1, -1}, true, 1, 150, 25},
    {"dfisheye_right_45_on_the_front_lens", "dfisheye", 200, 100, 180, {1, 0, -1}, true, 1, 175, 50},
    {"dfisheye_right_45_behind_mirrored", "dfisheye", 200, 100, 180, {1, 0, 1}, true, 0, 25, 50},
    {"dfisheye_left_45_behind_mirrored", "dfisheye", 200, 100, 180, {-1, 0, 1}, true, 0, 75, 50},
    {"dfisheye_right_on_the_seam_front_rim", "dfisheye", 200, 100, 180, {1, 0, 0}, true, 1, 200, 50},
    // 100 degrees from the front: on the back lens, 80 degrees from its axis.
    {"dfisheye_200_right_100_on_the_back_lens", "dfisheye", 200, 100, 200, {0.98480775f, 0, 0.17364818f}, true, 0, 10, 50},
    {"dfisheye_120_misses_the_side", "dfisheye", 200, 100, 120, {1, 0, -0.2f}, false, 0, 0, 0},
    {"hequirect_front", "hequirect", 100, 100, 0, {0, 0, -1}, true, 0, 50, 50},
    {"hequirect_right_edge", "hequirect", 100, 100, 0, {1, 0, 0}, true, 0, 100, 50},
    {"hequirect_left_45", "hequirect", 100, 100, 0, {-1, 0, -1}, true, 0, 25, 50},
    {"hequirect_up", "hequirect", 100, 100, 0, {0, 1, 0}, true, 0, 50, 0},
    {"hequirect_behind", "hequirect", 100, 100, 0, {0.1f, 0, 1}, false, 0, 0, 0},
    {"flat_front", "flat", 200, 100, 90, {0, 0, -1}, true, 0, 100, 50},
    {"flat_right_edge", "flat", 200, 100, 90, {1, 0, -1}, true, 0, 200, 50},
    {"flat_up_edge", "flat", 200, 100, 90, {0, 0.5f, -1}, true, 0, 100, 0},
    {"flat_down_right_quarter", "flat", 200, 100, 90, {0.5f, -0.25f, -1}, true, 0, 150, 75},
    {"flat_beyond_its_frame", "flat", 200, 100, 90, {0, 0.6f, -1}, false, 0, 0, 0},
    {"flat_behind", "flat", 200, 100, 90, {0, 0, 1}, false, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Spots, ::testing::ValuesIn(kSpotCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where a dual fisheye's lenses overlap the back lens's share runs from 0
// to 1 across the band, a half on the seam; the two shares sum to one.
TEST(DualFisheye, BlendsAcrossTheSeamWhereTheLensesOverlap) {
    const Projection& p = *projection_named("dfisheye");
    const PictureGeometry g = p.geometry(200, 100, 200);
    struct Case {
        float degrees_from_front, back_share;
    };
    for (const Case c : {Case{70, 0}, Case{80, 0}, Case{85, 0.25f}, Case{90, 0.5f}, Case{95, 0.75f}, Case{100, 1}, Case{110, 1}}) {
        const float a = c.degrees_from_front * 3.14159265f / 180.0f;
        const Dir d{std::sin(a), 0, -std::cos(a)};
        const Spot first = p.spot(g, d);
        Spot other;
        const float w = p.blend(g, d, first, other);
        const float back = first.face == 1 ? w : 1.0f - w;
        EXPECT_NEAR(back, c.back_share, 1e-4f) << c.degrees_from_front << " degrees from the front";
        if (w > 0.0f) {
            EXPECT_NE(other.face, first.face);
        }
    }
    // At 180 degrees a lens nothing overlaps.
    const PictureGeometry narrow = p.geometry(200, 100, 180);
    Spot other;
    EXPECT_EQ(p.blend(narrow, Dir{1, 0, -0.01f}, p.spot(narrow, Dir{1, 0, -0.01f}), other), 0.0f);
}

} // namespace
} // namespace korvalx::render
