// SPDX-License-Identifier: Apache-2.0
// How an equirectangular lookup was made, said so that a sequence can keep
// it and make it again on another frame of the same size.
#ifndef KORVALX_RENDER_ENV_LOOKUP_STEP_H
#define KORVALX_RENDER_ENV_LOOKUP_STEP_H

#include <cstdint>

namespace korvalx::render {

// A lookup said so that it can be repeated without any trigonometry on
// another image of the same size: in texel coordinates (x across, y down)
// the point of a bilinear tap, the centre and size of a box, or the centre,
// sides and counts of the rows of taps over a footprint on MIP level
// `level`. A lookup round a pole is `full`: it needs its ray.
struct LookupStep {
    enum Kind : std::uint8_t { full, bilinear, box, taps } kind = full;
    std::uint8_t level = 0, along_taps = 0, rows = 0;
    float x = 0, y = 0;
    float size_x = 0, size_y = 0;     // box: its size; taps: the long side
    float side_x = 0, side_y = 0;     // taps: the other side
};

// A box step resolved to its texels: the weights, summing to 1 each way, of
// the level-0 columns from `first_x` on (wrapping round the seam) and the
// rows from `first_y` on (clamped at the poles). It depends on the step
// alone, not on the image, so the frames of a sequence resolve it once.
constexpr int kMaxBoxTexels = 8;
struct BoxTexels {
    std::int32_t first_x = 0, first_y = 0;
    std::uint8_t nx = 0, ny = 0;
    float wx[kMaxBoxTexels], wy[kMaxBoxTexels];
};

// Rows of taps resolved to the texels their bilinear lookups read on MIP
// level `level`: a weight for each of the nx x ny texels from (`first_x`,
// `first_y`) on (row by row, columns wrapping round the seam; the rows are
// within the level), so that each texel is read once however many taps
// share it.
constexpr int kMaxGridSide = 32;
constexpr int kMaxGridCells = 256;
struct TexelGrid {
    std::int32_t first_x = 0, first_y = 0;
    std::uint8_t level = 0, nx = 0, ny = 0;
    float weights[kMaxGridCells];
};

// The taps of a lookup round a pole, which follow the footprint's real
// directions, resolved to where each lies on MIP level `level`: x and y in
// that level's texels, tap by tap, row by row. Its value is the mean of
// their bilinear lookups, so a sequence repeats it without trigonometry.
constexpr int kPolarTapsAcross = 24;
constexpr int kPolarTaps = kPolarTapsAcross * kPolarTapsAcross;
struct PolarTaps {
    std::uint8_t level = 0;
    float xy[2 * kPolarTaps];
};

// Bilinear taps resolved to the four texels each reads on MIP level
// `level`, wherever they lie (a cube map's taps beyond a face's edge read
// the next face's texels): a lookup that no box or grid says, made again
// without the mapping. Each tap: the texels (x, y) it weighs in the order
// top left, top right, bottom left, bottom right, and its weights across
// and down; the value is the sum of the `count` taps, times `scale` when
// `mean` (a grid's 1 / its taps), else the one tap alone.
constexpr int kMaxEdgeTaps = 256;
struct EdgeTap {
    std::int32_t xy[8];
    float wx, wy;
};
struct EdgeTaps {
    std::uint8_t level = 0, mean = 0;
    std::uint16_t count = 0;
    float scale = 1.0f;
    EdgeTap taps[kMaxEdgeTaps];
};

// One bilinear tap of a panorama resolved to its texels on level 0: columns
// x0 and the one after it (wrapping round the seam), rows y0 and y1 (y1 ==
// y0 at a pole), and its weights across and down.
struct BilinearTap {
    std::int32_t x0 = 0, y0 = 0, y1 = 0;
    float wx = 0, wy = 0;
};

// A lookup's step with the texels it read, when the lookup resolved them:
// what a sequence keeps of a sample, without resolving the step again.
struct ResolvedStep {
    // `nothing_shown`: the picture shows nothing in the lookup's direction
    // (beyond a fisheye picture's field of view), transparent black on any
    // frame of its shape.
    enum Kind : std::uint8_t {
        none,
        texels_of_box,
        texels_of_grid,
        texels_of_polar,
        texels_of_taps,
        nothing_shown,
        texels_of_tap, // one bilinear tap of a panorama
    } kind = none;
    BilinearTap tap;
    BoxTexels box;
    TexelGrid grid;
    PolarTaps polar;
    EdgeTaps taps;
};

} // namespace korvalx::render

#endif
