// SPDX-License-Identifier: Apache-2.0
// Equidistant fisheye mapping: raster position -> camera-space ray direction.
//
// Pure functions over plain values; nothing of the renderer is included, so the
// mapping is built and tested on its own. The shader entry point
// (shader/korvaLX_FOV.cpp) reads the inputs from the render state and feeds
// them here.
//
// Conventions, kept bit for bit because stored scenes rely on them:
//  - the picture is a disc inscribed in the frame (an ellipse when the frame
//    is not square); samples on or beyond the rim are outside;
//  - the view axis is camera-space -z; a larger raster x gives a positive x
//    component, a larger raster y a negative y component;
//  - dir_offset is combined as (x - offset.x, y + offset.y, z + offset.z).
//
// The arithmetic is done in double precision in one fixed order and rounded to
// single precision where it is stored. Every target that includes this header
// is compiled with -ffp-contract=off and without fast-math (korvalx_mapping in
// CMake carries the flags), so no compiler or -march changes a bit of the
// result. The functions are inline so the shader entry point compiles them
// into one body with its parameter fetches.
#ifndef KORVALX_MAPPING_FISHEYE_MAPPING_H
#define KORVALX_MAPPING_FISHEYE_MAPPING_H

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace korvalx {

// Three single-precision floats; the same layout as the renderer's vector.
struct Float3 {
    float x, y, z;
};

enum class Verdict : std::uint8_t {
    outside, // no direction: on or beyond the rim, or not mappable (NaN, inf)
    inside,
};

struct FisheyeSample {
    Verdict verdict;
    Float3 dir_camera; // meaningful only when verdict == Verdict::inside
};

namespace detail {

// The double nearest pi, written out so that every build uses the same value.
constexpr double kPi = 3.141592653589793;

// Half-width of the centre, where the azimuth is undefined and taken as 0.
constexpr double kCentreRadius = 1e-5;

// NaN-safe: NaN and both infinities fail.
inline bool is_finite(float value) noexcept { return std::fabs(value) <= FLT_MAX; }

} // namespace detail

// Maps one sample. Outside when the normalised radius is not strictly below 1
// (NaN included, e.g. from a zero resolution) or when any component of the
// direction is not finite (NaN or infinite fov or offset). Finite values of
// any size are used as they come: fov is neither clamped nor validated.
// The direction is not normalised once an offset is added.
inline FisheyeSample fisheye_map(float raster_x, float raster_y, std::int32_t resolution_x,
                                 std::int32_t resolution_y, float fov_degrees,
                                 Float3 dir_offset) noexcept {
    constexpr FisheyeSample kOutside{Verdict::outside, {0.0f, 0.0f, 0.0f}};

    // The raster position is used exactly as reported: no half-pixel shift.
    const double u = (static_cast<double>(raster_x) * 2.0) / static_cast<double>(resolution_x) - 1.0;
    const double v = (static_cast<double>(raster_y) * 2.0) / static_cast<double>(resolution_y) - 1.0;

    const double r = std::sqrt(v * v + u * u);
    // Strict, and written so that NaN (zero resolution, NaN raster) is outside.
    if (!(r < 1.0)) {
        return kOutside;
    }

    // Equidistant: the angle from the view axis grows linearly with r and is
    // half the field of view at the rim. Evaluated left to right.
    const double theta = ((static_cast<double>(fov_degrees) * detail::kPi) / 180.0) * 0.5 * r;
    // Both functions of theta are taken before the azimuth: they do not wait
    // for the arcsine, so the processor overlaps them with it.
    const double sin_theta = std::sin(theta);
    const double cos_theta = std::cos(theta);

    // Polar angle of (u, v) in [-pi/2, 3pi/2), 0 at the centre. The left form
    // takes u <= 0, so the vertical centre line itself (u exactly 0) keeps
    // pi - asin(v / r) and the tiny non-zero x of cos(pi/2) that stored renders
    // show.
    double phi = 0.0;
    // r is never negative here, so the lower bound never decides anything;
    // it stays because the test is written as the tie-break is stated: r
    // strictly between -1e-5 and 1e-5 is the centre.
    if (!(r > -detail::kCentreRadius && r < detail::kCentreRadius)) {
        const double arcsine = std::asin(v / r);
        phi = u <= 0.0 ? detail::kPi - arcsine : arcsine;
    }

    const float base_x = static_cast<float>(std::cos(phi) * sin_theta);
    const float base_y = static_cast<float>(-(std::sin(phi) * sin_theta));
    const float base_z = static_cast<float>(-cos_theta);

    // Single precision from here on; x of the offset is subtracted, y and z added.
    const Float3 dir_camera{base_x - dir_offset.x, base_y + dir_offset.y, base_z + dir_offset.z};

    // A non-finite ray can hang or poison the renderer: treat it as unmappable.
    if (!(detail::is_finite(dir_camera.x) && detail::is_finite(dir_camera.y) &&
          detail::is_finite(dir_camera.z))) {
        return kOutside;
    }
    return FisheyeSample{Verdict::inside, dir_camera};
}

// Mirrors x and/or y in single precision; z never changes. Applied after the
// offset, so a flip mirrors the offset's contribution too.
inline Float3 apply_flips(Float3 dir_camera, bool flip_x, bool flip_y) noexcept {
    if (flip_x) {
        dir_camera.x = -dir_camera.x;
    }
    if (flip_y) {
        dir_camera.y = -dir_camera.y;
    }
    return dir_camera;
}

} // namespace korvalx

#endif
