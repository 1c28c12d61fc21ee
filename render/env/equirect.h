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

// `d` need not be unit length. The latitude comes from atan2 of y against
// the horizontal length rather than asin(y): it stays exact next to the
// poles, where asin of a float y has lost most of its digits.
inline EquirectPoint equirect_from_direction(Dir d) {
    const float longitude = std::atan2(d.x, -d.z);
    const float latitude = std::atan2(d.y, std::sqrt(d.x * d.x + d.z * d.z));
    return {longitude * kInvTwoPi + 0.5f, 0.5f - latitude * kInvPi};
}

} // namespace korvalx::render

#endif
