// SPDX-License-Identifier: Apache-2.0
// A flat (rectilinear) picture, as an ordinary camera takes one and ffmpeg
// v360's flat lays it out: looking front (-z), up at the top, its
// horizontal field of view --env-fov, square pixels (the vertical one
// follows from the frame's shape). Beyond its frame, and behind, nothing.
#include "projection/projection.h"

#include <cmath>
#include <cstdio>

namespace korvalx::render {
namespace {

PictureGeometry geometry(int width, int height, double fov_degrees) {
    PictureGeometry g = whole_picture(width, height, fov_degrees);
    const double half = std::tan(fov_degrees * (3.141592653589793 / 360.0));
    g.half_across = static_cast<float>(half);
    g.half_down = static_cast<float>(half * static_cast<double>(height) / static_cast<double>(width));
    return g;
}

// The point on the picture's plane (z = -1) continued beyond its frame;
// false behind it.
bool spot_in_region(const PictureGeometry& g, int, Dir d, Spot& s) {
    const float ahead = -d.z;
    if (!(ahead > 0.0f)) return false;
    const float u = d.x / ahead / g.half_across, v = -d.y / ahead / g.half_down; // v down
    const float x = (u + 1.0f) * (0.5f * static_cast<float>(g.width)), y = (v + 1.0f) * (0.5f * static_cast<float>(g.height));
    s = Spot{u >= -1.0f && u <= 1.0f && v >= -1.0f && v <= 1.0f, 0, x, y};
    return true;
}

Spot spot(const PictureGeometry& g, Dir d) {
    Spot s;
    if (!spot_in_region(g, 0, d, s)) return Spot{false, 0, 0.0f, 0.0f};
    return s;
}

bool direction(const PictureGeometry& g, int, float x, float y, Dir& d) {
    const float u = 2.0f * x / static_cast<float>(g.width) - 1.0f, v = 2.0f * y / static_cast<float>(g.height) - 1.0f;
    d = Dir{u * g.half_across, -v * g.half_down, -1.0f};
    return u >= -1.0f && u <= 1.0f && v >= -1.0f && v <= 1.0f;
}

bool shows(const PictureGeometry&, int, float u, float v) { return u >= -1.0f && u <= 1.0f && v >= -1.0f && v <= 1.0f; }

std::string describe(const PictureGeometry& g) {
    char text[64];
    std::snprintf(text, sizeof text, "flat of %.9g degrees across ", g.fov_degrees);
    return text;
}

} // namespace

extern const Projection kProjection_flat = {
    "flat", {nullptr, nullptr},
    "a flat (rectilinear) picture looking front, --env-fov degrees across (default 90); beyond it transparent",
    "flat picture",
    /* panorama */ false, /* six_files */ false, /* continues_across_edges */ false,
    /* takes_fov */ true, 90.0, 180.0, false,
    no_misfit, no_doubt, never_shaped, describe,
    geometry, spot, spot_in_region, direction, shows, every_level, nullptr,
    /* takes_face_order */ false,
};

} // namespace korvalx::render
