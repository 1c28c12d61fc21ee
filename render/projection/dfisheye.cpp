// SPDX-License-Identifier: Apache-2.0
// Two equidistant fisheyes side by side, as 360 cameras record and ffmpeg
// v360's dfisheye lays them out: the right half the lens looking front
// (-z), the left half the lens looking back (+z), each a disc inscribed
// in its half, up at the top; the back lens is mirrored across, as seen
// from behind it. Each lens sees --env-fov degrees (up to 360). Where
// both see a direction (beyond 180 degrees) the two are blended across
// the seam, in proportion to how far the direction lies into each lens's
// rim band, rather than cut at the sides.
#include "projection/projection.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace korvalx::render {
namespace {

constexpr int kBack = 0, kFront = 1;
constexpr float kPiF = 3.14159265358979323846264338327950288f;

PictureGeometry geometry(int width, int height, double fov_degrees) {
    PictureGeometry g;
    g.width = width, g.height = height, g.fov_degrees = fov_degrees;
    g.regions = 2;
    const float half = 0.5f * static_cast<float>(width);
    g.rects[kBack] = CellRect{0.0f, 0.0f, half, static_cast<float>(height)};
    g.rects[kFront] = CellRect{half, 0.0f, static_cast<float>(width), static_cast<float>(height)};
    g.radians_per_radius = static_cast<float>(fov_degrees * (3.141592653589793 / 360.0));
    g.rim_sq = fov_degrees >= 360.0 ? 1e30f : 1.0f;
    return g;
}

// The angle from the front lens's axis.
float from_front(Dir d) { return fast_atan2(std::sqrt(d.x * d.x + d.y * d.y), -d.z); }

bool spot_in_region(const PictureGeometry& g, int lens, Dir d, Spot& s) {
    const float around = std::sqrt(d.x * d.x + d.y * d.y);
    const float theta = fast_atan2(around, lens == kFront ? -d.z : d.z);
    const float r = theta / g.radians_per_radius;
    const float k = around > 0.0f ? r / around : 0.0f;
    const float u = (lens == kFront ? d.x : -d.x) * k, v = -d.y * k; // across the lens's disc, v down
    const CellRect& c = g.rects[lens];
    const float w = c.x1 - c.x0;
    s = Spot{r <= 1.0f, lens, c.x0 + (u + 1.0f) * (0.5f * w), (v + 1.0f) * (0.5f * static_cast<float>(g.height))};
    return true;
}

// The lens whose side of the sphere the direction is on.
Spot spot(const PictureGeometry& g, Dir d) {
    Spot s;
    spot_in_region(g, d.z <= 0.0f ? kFront : kBack, d, s);
    return s;
}

bool direction(const PictureGeometry& g, int lens, float x, float y, Dir& d) {
    if (lens < 0) lens = x >= g.rects[kFront].x0 ? kFront : kBack;
    const CellRect& c = g.rects[lens];
    const float u = 2.0f * (x - c.x0) / (c.x1 - c.x0) - 1.0f, v = 2.0f * y / static_cast<float>(g.height) - 1.0f;
    const float r = std::sqrt(u * u + v * v);
    const float theta = r * g.radians_per_radius;
    const float k = r > 0.0f ? std::sin(theta) / r : 0.0f;
    const float ahead = std::cos(theta);
    d = lens == kFront ? Dir{u * k, -v * k, -ahead} : Dir{-u * k, -v * k, ahead};
    return r * r <= g.rim_sq;
}

bool shows(const PictureGeometry& g, int lens, float u, float v) {
    const float local = lens == kFront ? 2.0f * u - 1.0f : 2.0f * u + 1.0f;
    return local * local + v * v <= g.rim_sq;
}

// Levels whose texels stay within one half.
int levels_apart(const PictureGeometry& g, int level_count) {
    if (g.width % 2 != 0) return 0;
    int deepest = 0, side = g.width / 2;
    while (deepest + 1 < level_count && side % 2 == 0 && side > 1) {
        side /= 2;
        ++deepest;
    }
    return deepest;
}

float blend(const PictureGeometry& g, Dir d, const Spot& first, Spot& other) {
    const float half = g.radians_per_radius;
    const float band = 2.0f * half - kPiF; // the overlap, across the seam
    if (!(band > 0.0f)) return 0.0f;
    // The back lens's share: 0 where the front lens alone sees, 1 where the
    // back lens alone does, a half on the seam itself.
    float back = (from_front(d) - (kPiF - half)) / band;
    back = back < 0.0f ? 0.0f : back > 1.0f ? 1.0f : back;
    const float weight = first.face == kFront ? back : 1.0f - back;
    if (!(weight > 0.0f)) return 0.0f;
    spot_in_region(g, first.face == kFront ? kBack : kFront, d, other);
    return other.inside ? weight : 0.0f;
}

std::string doubt(int width, int height) {
    if (static_cast<std::int64_t>(width) == 2 * static_cast<std::int64_t>(height)) return "";
    return std::to_string(width) + "x" + std::to_string(height) +
           " is not 2:1, two square lenses side by side: each lens's disc is stretched to the ellipse inscribed in its "
           "half";
}

std::string describe(const PictureGeometry& g) {
    char text[64];
    std::snprintf(text, sizeof text, "dfisheye of %.9g degrees a lens ", g.fov_degrees);
    return text;
}

} // namespace

extern const Projection kProjection_dfisheye = {
    "dfisheye", {nullptr, nullptr},
    "two equidistant fisheyes side by side, as 360 cameras record: front lens right, back lens left, each of "
    "--env-fov degrees, blended where they overlap",
    "dual fisheye",
    /* panorama */ false, /* six_files */ false, /* continues_across_edges */ false,
    /* takes_fov */ true, 180.0, 360.0, true,
    no_misfit, doubt, never_shaped, describe,
    geometry, spot, spot_in_region, direction, shows, levels_apart, blend,
    /* takes_face_order */ false,
};

} // namespace korvalx::render
