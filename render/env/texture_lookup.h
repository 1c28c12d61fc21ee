// SPDX-License-Identifier: Apache-2.0
// Lookups in an equirectangular texture, by world direction.
//
// Addressing: texel (i, j) of a level covers [i, i+1) x [j, j+1) in that
// level's texel coordinates and holds the value at its centre; bilinear
// interpolation wraps across the longitude seam and clamps at the poles.
#ifndef KORVALX_RENDER_ENV_TEXTURE_LOOKUP_H
#define KORVALX_RENDER_ENV_TEXTURE_LOOKUP_H

#include "env/environment.h"
#include "env/lookup_step.h"
#include "env/texture.h"

namespace korvalx::render {

// Whether a lookup reads the texture, or only says how it would (its step
// and resolved texels) from the texture's shape, as a sequence's first
// frame is planned while its pixels are still being read.
enum class Texels { read, unread };
// What a lookup that reads no texels gives: a colour a lens shader passes
// through as it would any other, outside 0..1 and not opaque, so that a
// shader that clamps or changes colours shows it on the rays it is given.
constexpr Rgba kUnreadTexels{4.0f, 0.5f, -0.25f, 0.75f};

// Bilinear at texel coordinates (x, y) of `level` (x across, y down).
Rgba bilinear(const TextureLevel& level, float x, float y);

// The point value in `dir`: bilinear on the full-resolution level. With
// `resolved`, also the tap's texels (texels_of_tap).
Rgba point_lookup(const Texture& texture, Dir dir, LookupStep* step = nullptr, Texels texels = Texels::read,
                  ResolvedStep* resolved = nullptr);
// A bilinear tap made again from its resolved texels on level 0: what the
// point lookup that resolved it gave, to the bit.
Rgba repeat_tap(const Texture& texture, const BilinearTap& tap);

// The full-resolution texel whose area holds `dir`, unblended.
Rgba nearest_lookup(const Texture& texture, Dir dir);

// The box-filtered value over a sample's footprint: the average of the
// bilinear texture over the parallelogram the footprint spans, from rows of
// taps no more than half a texel apart along and across it (a footprint
// under about two thirds of a texel is the one tap at its centre, the same
// as point_lookup). A footprint that covers many texels across its narrow
// side is filtered on the MIP level where that side spans two to four
// texels, so a long thin footprint (near the poles, where longitude
// shrinks) stays sharp across. Where a footprint reaches round a pole its
// taps are real directions, so the pole is filtered over exactly the area
// the sample covers.
// With `resolved`, also the texels a box or taps step read.
Rgba filtered_lookup(const Texture& texture, Dir dir, const Footprint& footprint, LookupStep* step = nullptr,
                     ResolvedStep* resolved = nullptr, Texels texels = Texels::read);

// Repeats a step (a full one gives transparent black).
Rgba repeat_step(const Texture& texture, const LookupStep& step);

// A box step's texels and weights, and the lookup with them: repeat_step of
// a box step is repeat_box of its resolve_box, to the bit.
BoxTexels resolve_box(const LookupStep& step);
Rgba repeat_box(const Texture& texture, const BoxTexels& box);

// A taps step's texels and weights (false when they do not fit a grid), and
// the lookup with them: repeat_step of a taps step that resolves is
// repeat_grid of its grid, to the bit.
bool resolve_taps(const Texture& texture, const LookupStep& step, TexelGrid& grid);
Rgba repeat_grid(const Texture& texture, const TexelGrid& grid);

// The lookup round a pole made again from its resolved taps (PolarTaps::xy,
// as floats at `xy` wherever they are kept) on level `level`: what the
// filtered lookup that resolved them gave, to the bit.
Rgba repeat_polar(const Texture& texture, int level, const unsigned char* xy);

// Bilinear taps resolved to their texels on level `level` (EdgeTaps:
// `count` taps laid out as EdgeTap at `taps`, wherever they are kept): the
// sum of each tap's four texels by its weights, as a bilinear tap weighs
// them, times `scale` when `mean`. The lookups that resolve taps so give
// their value through it, and so their replay gives it to the bit.
Rgba repeat_taps(const Texture& texture, int level, bool mean, int count, float scale, const unsigned char* taps);


} // namespace korvalx::render

#endif
