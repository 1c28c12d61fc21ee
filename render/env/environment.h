// SPDX-License-Identifier: Apache-2.0
// What a traced ray sees: an equirectangular image, or the built-in
// calibration sky. Lookups are const and safe on any number of threads.
#ifndef KORVALX_RENDER_ENV_ENVIRONMENT_H
#define KORVALX_RENDER_ENV_ENVIRONMENT_H

#include "equirect.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace korvalx::render {

// Linear light, colour multiplied by alpha.
struct Rgba {
    float r, g, b, a;
};

// How much of the world one sample covers: the change of its unit world
// direction to the neighbouring samples across and up (one sample spacing).
struct Footprint {
    Dir across, up;
};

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

// A lookup's step with the texels it read, when the lookup resolved them:
// what a sequence keeps of a sample, without resolving the step again.
struct ResolvedStep {
    enum Kind : std::uint8_t { none, texels_of_box, texels_of_grid } kind = none;
    BoxTexels box;
    TexelGrid grid;
};

class ReplayReader;

class Environment {
  public:
    virtual ~Environment() = default;
    // `dir` is unit length. With a footprint, the result is the average over
    // it (a box filter over the sample's area); without, the point value.
    // With `step`, also says how the lookup was made, and with `resolved`
    // the texels it read when it resolved them.
    virtual Rgba lookup(Dir dir, const Footprint* footprint, LookupStep* step = nullptr,
                        ResolvedStep* resolved = nullptr) const = 0;
    // Repeats a step made by an environment of the same shape().
    virtual Rgba repeat(const LookupStep& step) const = 0;
    // Repeats a box step resolved to its texels: exactly what repeat() of
    // that step gives.
    virtual Rgba repeat_box(const BoxTexels& box) const = 0;
    // Repeats a taps step resolved to its texels: exactly what repeat() of
    // that step gives.
    virtual Rgba repeat_grid(const TexelGrid& grid) const {
        (void)grid;
        return Rgba{0, 0, 0, 0};
    }
    // The next `count` samples of `reader` looked up, into `out`: each what
    // ReplayReader::next gives, many at once.
    virtual void replay(ReplayReader& reader, Rgba* out, std::size_t count) const;
    // Makes ready, on all threads now, what lookups up to MIP level
    // `deepest` read, rather than on the first lookup to need it.
    virtual void prepare_levels(int deepest) const { (void)deepest; }
    // Steps of environments of one shape are interchangeable; 0 for none.
    virtual std::uint64_t shape() const { return 0; }
    // True when footprints change what lookup returns, so that the renderer
    // should find them.
    virtual bool wants_footprint() const = 0;
};

// Latitude-longitude grid every 15 degrees, the horizon, and the six axis
// directions marked: front -z green, back +z magenta, right +x red, left -x
// cyan, up +y yellow, down -y blue. Its colours are sRGB values, so a PNG of
// it shows exactly them.
std::unique_ptr<Environment> calibration_sky();

} // namespace korvalx::render

#endif
