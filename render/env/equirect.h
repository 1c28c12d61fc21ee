// SPDX-License-Identifier: Apache-2.0
// The equirectangular (latitude-longitude) convention of every environment,
// ST map and remap map: pure functions over plain values.
//
// World space is right-handed with +y up; the unrotated camera looks down -z.
// The image's centre column faces front (-z), its left and right edges face
// back (+z), its top row faces up (+y), and turning right (+x) moves right
// across the image. s runs 0..1 left to right, t_down 0..1 top to bottom.
// Pixels are addressed by their centres: pixel column i of a W-wide image
// covers s in [i/W, (i+1)/W) and its value sits at s = (i + 0.5)/W.
#ifndef KORVALX_RENDER_ENV_EQUIRECT_H
#define KORVALX_RENDER_ENV_EQUIRECT_H

#include <cmath>

namespace korvalx::render {

struct Dir {
    float x, y, z;
};

struct EquirectPoint {
    float s;      // 0 at the left edge (back, turning left), 0.5 front, 1 right edge
    float t_down; // 0 at the top row (up), 1 at the bottom row (down)
};

constexpr float kInvTwoPi = 0.159154943091895335768883763372514362f;
constexpr float kInvPi = 0.318309886183790671537767526745028724f;

// atan2 in single precision to within 3e-7 radians (little more than a unit
// in the last place of pi), a small fraction of the cost of the C library's:
// every lookup takes two. Reduced to [0, tan(pi/8)] and a polynomial fitted
// there (its own error is 1e-8). atan2(0, 0) is 0.
inline float fast_atan2(float y, float x) {
    constexpr float kQuarterPi = 0.785398163397448309615660845819875721f;
    constexpr float kHalfPi = 1.57079632679489661923132169163975144f;
    constexpr float kPiF = 3.14159265358979323846264338327950288f;
    constexpr float kTanEighthPi = 0.414213562373095048801688724209698079f;
    const float ay = std::fabs(y), ax = std::fabs(x);
    const bool steep = ay > ax;
    const float big = steep ? ay : ax, small = steep ? ax : ay;
    if (!(big > 0.0f)) return 0.0f;
    float t = small / big, base = 0.0f;
    if (t > kTanEighthPi) {
        t = (t - 1.0f) / (t + 1.0f);
        base = kQuarterPi;
    }
    const float t2 = t * t;
    const float poly = 0.9999999917647511f +
                       t2 * (-0.33332902757185473f +
                             t2 * (0.19976943176953507f + t2 * (-0.13872755890524235f + t2 * 0.08042857410579834f)));
    float angle = base + t * poly;
    if (steep) angle = kHalfPi - angle;
    if (x < 0.0f) angle = kPiF - angle;
    return y < 0.0f ? -angle : angle;
}

// `d` need not be unit length. The latitude comes from atan2 of y against
// the horizontal length rather than asin(y): it stays exact next to the
// poles, where asin of a float y has lost most of its digits.
inline EquirectPoint equirect_from_direction(Dir d) {
    const float longitude = fast_atan2(d.x, -d.z);
    const float latitude = fast_atan2(d.y, std::sqrt(d.x * d.x + d.z * d.z));
    return {longitude * kInvTwoPi + 0.5f, 0.5f - latitude * kInvPi};
}

// The pixel of a width x height equirectangular image whose area holds
// `p`: what a nearest-pixel lookup reads, and what a remap map stores.
struct PixelIndex {
    int column, row;
};

inline PixelIndex nearest_pixel(EquirectPoint p, int width, int height) {
    int column = static_cast<int>(std::floor(p.s * static_cast<float>(width)));
    if (column >= width) column -= width;
    if (column < 0) column += width;
    int row = static_cast<int>(std::floor(p.t_down * static_cast<float>(height)));
    row = row < 0 ? 0 : row >= height ? height - 1 : row;
    return {column, row};
}

} // namespace korvalx::render

#endif
