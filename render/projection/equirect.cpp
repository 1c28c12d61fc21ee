// SPDX-License-Identifier: Apache-2.0
// The equirectangular panorama (env/equirect.h): the default, and the one
// the panorama's own lookups (env/texture_lookup.cpp) read directly.
#include "projection/projection.h"

#include <cmath>

namespace korvalx::render {
namespace {

// Reads a picture as the whole sphere and gives the registry row that points to these functions.
// Direction to texel goes through equirect_from_direction, whose two fractions are scaled by the
// picture's size; texel to direction undoes this with sines and cosines. The picture is one
// region, so the region argument is ignored and nothing is ever outside.
constexpr float kTwoPi = 6.28318530717958647692528676655900577f;
constexpr float kPi = 3.14159265358979323846264338327950288f;

Spot spot(const PictureGeometry& g, Dir d) {
    const EquirectPoint p = equirect_from_direction(d);
    return Spot{true, 0, p.s * static_cast<float>(g.width), p.t_down * static_cast<float>(g.height)};
}

bool spot_in_region(const PictureGeometry& g, int, Dir d, Spot& s) {
    s = spot(g, d);
    return true;
}

bool direction(const PictureGeometry& g, int, float x, float y, Dir& d) {
    // The middle of the picture is longitude 0, latitude 0, which gives (0, 0, -1), the front; x
    // at three quarters of the width gives longitude pi/2 and so +x.
    const float longitude = (x / static_cast<float>(g.width) - 0.5f) * kTwoPi;
    const float latitude = (0.5f - y / static_cast<float>(g.height)) * kPi;
    d = Dir{std::sin(longitude) * std::cos(latitude), std::sin(latitude), -std::cos(longitude) * std::cos(latitude)};
    return true;
}

std::string describe(const PictureGeometry&) { return "equirect "; }

} // namespace

extern const Projection kProjection_equirect = {
    "equirect", {"equirectangular", nullptr}, "an equirectangular panorama (the default)", "equirectangular panorama",
    /* panorama */ true, /* six_files */ false, /* continues_across_edges */ false,
    /* takes_fov */ false, 0.0, 0.0, false,
    no_misfit, no_doubt, never_shaped, describe,
    whole_picture, spot, spot_in_region, direction, shows_everything, every_level, nullptr,
    /* takes_face_order */ false,
};

} // namespace korvalx::render
