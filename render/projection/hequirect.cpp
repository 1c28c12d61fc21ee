// SPDX-License-Identifier: Apache-2.0
// Half an equirectangular panorama, as VR180 holds it and ffmpeg v360's
// hequirect lays it out: the front hemisphere, longitude -90 to 90 degrees
// across, latitude 90 to -90 down. Behind it, nothing.
#include "projection/projection.h"

#include <cmath>
#include <cstdint>

namespace korvalx::render {
namespace {

// Reads a picture as the front half of the sphere and gives its registry row. Both longitude and
// latitude span pi here, so one constant scales both axes in each direction of the mapping.
// Directions behind still get texel coordinates, beyond the left or right edge, and are marked as
// not inside.
constexpr float kPi = 3.14159265358979323846264338327950288f;
constexpr float kInvPiF = 0.318309886183790671537767526745028724f;

Spot spot(const PictureGeometry& g, Dir d) {
    // Measured from the front (-z) towards +x: (1, 0, 0) has longitude pi/2, so s is 1, the right
    // edge.
    const float longitude = fast_atan2(d.x, -d.z);
    const float latitude = fast_atan2(d.y, std::sqrt(d.x * d.x + d.z * d.z));
    const float s = longitude * kInvPiF + 0.5f, t = 0.5f - latitude * kInvPiF;
    // Only s is tested: the square root is never negative, which keeps the latitude between -pi/2
    // and pi/2 and t within the picture.
    return Spot{s >= 0.0f && s <= 1.0f, 0, s * static_cast<float>(g.width), t * static_cast<float>(g.height)};
}

// True for directions behind as well; s.inside tells them apart.
bool spot_in_region(const PictureGeometry& g, int, Dir d, Spot& s) {
    s = spot(g, d);
    return true;
}

// `d` is filled in even when the result is false, with the mapping continued past the side edges.
// Only x decides the result.
bool direction(const PictureGeometry& g, int, float x, float y, Dir& d) {
    const float longitude = (x / static_cast<float>(g.width) - 0.5f) * kPi;
    const float latitude = (0.5f - y / static_cast<float>(g.height)) * kPi;
    d = Dir{std::sin(longitude) * std::cos(latitude), std::sin(latitude), -std::cos(longitude) * std::cos(latitude)};
    return x >= 0.0f && x <= static_cast<float>(g.width);
}

bool shows(const PictureGeometry&, int, float u, float) { return u >= -1.0f && u <= 1.0f; }

std::string doubt(int width, int height) {
    // Widened to 64 bits so that doubling the height cannot overflow; 4096x2048 draws the note.
    if (static_cast<std::int64_t>(width) == 2 * static_cast<std::int64_t>(height)) {
        return std::to_string(width) + "x" + std::to_string(height) +
               " has the shape of a whole equirectangular panorama (or of two half ones side by side, a stereo pair); "
               "read as one half, the front hemisphere";
    }
    return "";
}

std::string describe(const PictureGeometry&) { return "hequirect (the front hemisphere) "; }

} // namespace

extern const Projection kProjection_hequirect = {
    "hequirect", {nullptr, nullptr},
    "half an equirectangular panorama (VR180): the front hemisphere, -90 to 90 degrees across; behind it transparent",
    "half equirectangular panorama",
    /* panorama */ false, /* six_files */ false, /* continues_across_edges */ false,
    /* takes_fov */ false, 0.0, 0.0, false,
    no_misfit, doubt, never_shaped, describe,
    whole_picture, spot, spot_in_region, direction, shows, every_level, nullptr,
    /* takes_face_order */ false,
};

} // namespace korvalx::render
