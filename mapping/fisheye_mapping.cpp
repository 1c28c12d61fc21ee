#include "fisheye_mapping.h"

#include <cfloat>
#include <cmath>

namespace korvalx {
namespace {

// The double nearest pi, written out so that every build uses the same value.
constexpr double kPi = 3.141592653589793;

// Half-width of the centre, where the azimuth is undefined and taken as 0.
constexpr double kCentreRadius = 1e-5;

// NaN-safe: NaN and both infinities fail.
bool is_finite(float value) noexcept { return std::fabs(value) <= FLT_MAX; }

} // namespace

FisheyeSample fisheye_map(float raster_x, float raster_y, std::int32_t resolution_x,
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

    // Polar angle of (u, v) in [-pi/2, 3pi/2). The left branch takes u <= 0, so
    // the vertical centre line itself (u exactly 0) keeps pi - asin(v / r),
    // which gives the tiny non-zero x of cos(pi/2) that stored renders show.
    double phi = 0.0;
    if (r > -kCentreRadius && r < kCentreRadius) {
        phi = 0.0;
    } else if (u <= 0.0) {
        phi = kPi - std::asin(v / r);
    } else {
        phi = std::asin(v / r);
    }

    // Equidistant: the angle from the view axis grows linearly with r and is
    // half the field of view at the rim. Evaluated left to right.
    const double theta = ((static_cast<double>(fov_degrees) * kPi) / 180.0) * 0.5 * r;

    const double sin_theta = std::sin(theta);
    const float base_x = static_cast<float>(std::cos(phi) * sin_theta);
    const float base_y = static_cast<float>(-(std::sin(phi) * sin_theta));
    const float base_z = static_cast<float>(-std::cos(theta));

    // Single precision from here on; x of the offset is subtracted, y and z added.
    const Float3 dir_camera{base_x - dir_offset.x, base_y + dir_offset.y, base_z + dir_offset.z};

    // A non-finite ray can hang or poison the renderer: treat it as unmappable.
    if (!(is_finite(dir_camera.x) && is_finite(dir_camera.y) && is_finite(dir_camera.z))) {
        return kOutside;
    }
    return FisheyeSample{Verdict::inside, dir_camera};
}

Float3 apply_flips(Float3 dir_camera, bool flip_x, bool flip_y) noexcept {
    if (flip_x) {
        dir_camera.x = -dir_camera.x;
    }
    if (flip_y) {
        dir_camera.y = -dir_camera.y;
    }
    return dir_camera;
}

} // namespace korvalx
