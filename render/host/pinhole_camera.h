// SPDX-License-Identifier: Apache-2.0
// The renderer's own camera, for a camera without a lens shader: a pinhole
// with a horizontal field of view. Pure functions over plain values.
//
// Raster space as the renderer reports it: origin at the lower-left corner,
// y growing upward, positions used as given (a pixel's centre is i + 0.5).
// The camera looks down -z with +x right and +y up; pixels are square, so
// the vertical field of view follows from the frame's shape.
#ifndef KORVALX_RENDER_HOST_PINHOLE_CAMERA_H
#define KORVALX_RENDER_HOST_PINHOLE_CAMERA_H

#include <cmath>

namespace korvalx::render {

struct PinholeRay {
    float x, y, z; // camera space, not unit length: z is -1
};

// The half-width of the image plane at distance 1: tan(fov / 2). The field
// of view is checked (0 < fov < 180) where it is parsed.
inline double pinhole_half_width(double horizontal_fov_degrees) {
    constexpr double kHalfRadiansPerDegree = 3.141592653589793 / 360.0;
    return std::tan(horizontal_fov_degrees * kHalfRadiansPerDegree);
}

inline PinholeRay pinhole_ray(float raster_x, float raster_y, int resolution_x, int resolution_y, double half_width) {
    const double u = static_cast<double>(raster_x) * 2.0 / static_cast<double>(resolution_x) - 1.0;
    const double v = static_cast<double>(raster_y) * 2.0 / static_cast<double>(resolution_y) - 1.0;
    const double aspect = static_cast<double>(resolution_y) / static_cast<double>(resolution_x);
    return PinholeRay{static_cast<float>(u * half_width), static_cast<float>(v * half_width * aspect), -1.0f};
}

} // namespace korvalx::render

#endif
