// SPDX-License-Identifier: Apache-2.0
// Equidistant fisheye pictures read as environments: where a world
// direction lies in the picture. Pure functions over plain values.
//
// The picture is taken as a dome master, as korvalx-render writes one with
// `--rotate 0,90,0 --flip-y`: its centre looks up (+y), its bottom edge's
// middle front (-z), its right edge's middle right (+x). The angle from up
// grows linearly with the distance from the centre and reaches half the
// field of view on the disc inscribed in the frame. This is exactly the
// inverse of the lens shader's mapping with those settings, raster
// convention included (raster y grows upward, rows are stored top first,
// pixel (i, j) holds the value at its centre): a dome master we render and
// read back with the same settings gives back its own pixels.
#ifndef KORVALX_RENDER_PROJECTION_FISHEYE_PICTURE_H
#define KORVALX_RENDER_PROJECTION_FISHEYE_PICTURE_H

#include "env/equirect.h"

#include <cmath>

namespace korvalx::render {

struct FisheyePoint {
    bool inside; // false: beyond the picture's field of view (x, y continue the mapping there)
    float x, y;  // level-0 texel coordinates, x across, y down
};

// `radians_per_radius`: half the field of view, in radians. `d` need not be
// unit length. Inside on the rim itself; beyond it (and for NaN) outside.
inline FisheyePoint fisheye_picture_point(Dir d, float radians_per_radius, int width, int height) {
    const float horizontal = std::sqrt(d.x * d.x + d.z * d.z);
    const float theta = fast_atan2(horizontal, d.y);
    const float r = theta / radians_per_radius;
    // Straight up or down the azimuth means nothing: up is the centre, and
    // down (seen only by a field of view of 360) any point of the rim, here
    // the front's.
    const float k = horizontal > 0.0f ? r / horizontal : 0.0f;
    const float u = d.x * k, v = horizontal > 0.0f ? d.z * k : -r; // raster u across, v up
    return FisheyePoint{r <= 1.0f, (u + 1.0f) * (0.5f * static_cast<float>(width)),
                        (1.0f - v) * (0.5f * static_cast<float>(height))};
}

// The world direction (unit length) a picture's texel coordinates show, and
// whether they lie within the field of view: the forward mapping, for
// footprints in the picture and for tests.
struct FisheyeRay {
    bool inside;
    Dir dir;
};

inline FisheyeRay fisheye_picture_ray(float x, float y, float radians_per_radius, int width, int height) {
    const float u = 2.0f * x / static_cast<float>(width) - 1.0f;
    const float v = 1.0f - 2.0f * y / static_cast<float>(height);
    const float r = std::sqrt(u * u + v * v);
    if (!(r <= 1.0f)) return FisheyeRay{false, Dir{0, 0, 0}};
    const float theta = r * radians_per_radius;
    const float s = std::sin(theta);
    const float k = r > 0.0f ? s / r : 0.0f;
    return FisheyeRay{true, Dir{u * k, std::cos(theta), v * k}};
}

} // namespace korvalx::render

#endif
