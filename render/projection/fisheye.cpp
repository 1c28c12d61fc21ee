// SPDX-License-Identifier: Apache-2.0
// An equidistant fisheye picture, as a dome master korvalx-render writes
// (projection/fisheye_picture.h): up at the centre, front at the bottom.
#include "projection/fisheye_projection.h"

#include <cstdint>
#include <cstdio>

namespace korvalx::render {
namespace {

// Gives the registry row of a fisheye picture: a geometry that adds the lens constants to
// whole_picture's, the mappings, and a doubt about frames that are not square. The mappings read
// those constants from PictureGeometry, so a geometry must be made here before any of them runs.
// The calculation itself sits in the inline functions of the headers; the functions here give it
// the signatures the row's pointers need.
PictureGeometry geometry(int width, int height, double fov_degrees) {
    PictureGeometry g = whole_picture(width, height, fov_degrees);
    // Half the field of view in radians: 180 degrees gives pi/2, 360 gives pi.
    g.radians_per_radius = static_cast<float>(fov_degrees * (3.141592653589793 / 360.0));
    // The picture's disc, in raster units: up to the field of view.
    g.rim_sq = fov_degrees >= 360.0 ? 1e30f : 1.0f;
    return g;
}

// Beyond the disc `d` becomes the zero vector, so it may be used only when the result is true.
bool direction(const PictureGeometry& g, int, float x, float y, Dir& d) {
    const FisheyeRay ray = fisheye_picture_ray(x, y, g.radians_per_radius, g.width, g.height);
    d = ray.dir;
    return ray.inside;
}

std::string doubt(int width, int height) {
    if (width == height) return "";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Widened to 64 bits first, as doubling a large int height could overflow.
    if (static_cast<std::int64_t>(width) == 2 * static_cast<std::int64_t>(height)) {
        return size + " has the shape of an equirectangular panorama or a dual fisheye (--env-projection equirect or "
                      "dfisheye), not a fisheye picture's square; read as a fisheye, its disc stretched to the frame";
    }
    return size + " is not square: read as a fisheye picture whose disc is stretched to the ellipse inscribed in the "
                  "frame";
}

std::string describe(const PictureGeometry& g) {
    char text[64];
    std::snprintf(text, sizeof text, "fisheye of %.9g degrees ", g.fov_degrees);
    return text;
}

} // namespace

Spot fisheye_spot(const PictureGeometry& g, Dir d) { return fisheye_spot_inline(g, d); }

// True even beyond the field of view, as the mapping runs on there; whether the picture shows `d`
// is in s.inside.
bool fisheye_spot_in_region(const PictureGeometry& g, int, Dir d, Spot& s) {
    s = fisheye_spot_inline(g, d);
    return true;
}

bool fisheye_shows(const PictureGeometry& g, int, float u, float v) { return fisheye_shows_inline(g, u, v); }

extern const Projection kProjection_fisheye = {
    "fisheye", {nullptr, nullptr},
    "an equidistant fisheye picture (a dome master: up at the centre, front at the bottom) of --env-fov degrees",
    "fisheye picture",
    /* panorama */ false, /* six_files */ false, /* continues_across_edges */ false,
    /* takes_fov */ true, 180.0, 360.0, true,
    no_misfit, doubt, never_shaped, describe,
    geometry, fisheye_spot, fisheye_spot_in_region, direction, fisheye_shows, every_level, nullptr,
    /* takes_face_order */ false,
};

} // namespace korvalx::render
