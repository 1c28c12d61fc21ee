// SPDX-License-Identifier: Apache-2.0
// How a footprint in texel space is sampled, alike for panoramas and for
// cube faces and fisheye pictures: when the exact box serves, and how many
// taps a side takes otherwise. Pure arithmetic over plain values.
#ifndef KORVALX_RENDER_ENV_FOOTPRINT_RULES_H
#define KORVALX_RENDER_ENV_FOOTPRINT_RULES_H

#include <algorithm>
#include <cmath>

namespace korvalx::render {

// Taps a texel along each side. Two: with one, the box over a fine pattern
// (one-pixel lines) is far from its true average.
constexpr float kTapsPerTexel = 2.0f;
// A side this much over a whole number of tap spacings takes no extra tap.
constexpr float kTapSlack = 0.25f;
// Footprints whose spread is at most this many texels each way, and whose
// spreads across and down correlate no more than this, take the exact box
// over a rectangle.
constexpr float kBoxLimit = 1.5f;
constexpr float kBoxCorrelation = 0.5f;
// The least size of a box each way, in texels: a box narrower than that
// takes a quarter texel's weights, never none.
constexpr float kSmallestBoxTexels = 0.25f;

// The taps along a side `texels` long, at most `most`.
inline int taps_along(float texels, int most) {
    return std::clamp(static_cast<int>(std::ceil(texels * kTapsPerTexel - kTapSlack)), 1, most);
}

// True when a footprint of spreads `spread_x`, `spread_y` (squared texels)
// and cross term `spread_xy` takes the exact box over the axis-aligned
// rectangle of that spread: small, and not much longer one way than the
// other (a square's spread is the same however it is turned).
inline bool takes_exact_box(float spread_x, float spread_y, float spread_xy) {
    return spread_x <= kBoxLimit * kBoxLimit && spread_y <= kBoxLimit * kBoxLimit &&
           spread_xy * spread_xy <= kBoxCorrelation * kBoxCorrelation * spread_x * spread_y;
}

// floor for texel coordinates, which are far inside int's range.
inline int floor_int(float x) {
    const int i = static_cast<int>(x);
    return x < static_cast<float>(i) ? i - 1 : i;
}

} // namespace korvalx::render

#endif
