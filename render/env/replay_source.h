// SPDX-License-Identifier: Apache-2.0
// What an environment does, beyond what a ray sees, for a sequence to keep
// its lookups and make them again on later frames. An environment that
// does not implement it is replayed as whole lookups of the kept rays.
#ifndef KORVALX_RENDER_ENV_REPLAY_SOURCE_H
#define KORVALX_RENDER_ENV_REPLAY_SOURCE_H

#include "env/environment.h"
#include "env/lookup_step.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace korvalx::render {

class ReplayReader;

// What a picture's kept lookups read: the deepest MIP level a kept step
// read, and the rows of level 0 its boxes and level-0 grids read (clamped
// to the image when they are used; none while first_row > last_row).
struct KeptReach {
    int deepest_level = 0;
    int first_row = std::numeric_limits<int>::max(), last_row = std::numeric_limits<int>::min();
    void level(int l) { deepest_level = std::max(deepest_level, l); }
    void rows(int first, int last) {
        first_row = std::min(first_row, first);
        last_row = std::max(last_row, last);
    }
    void merge(const KeptReach& other) {
        level(other.deepest_level);
        rows(other.first_row, other.last_row);
    }
};

class ReplaySource {
  public:
    virtual ~ReplaySource() = default;
    // Environment::lookup, saying how the lookup was made and, where it
    // resolved them, the texels it read.
    virtual Rgba lookup_kept(Dir dir, const Footprint* footprint, LookupStep& step, ResolvedStep& resolved) const = 0;
    // Repeats a step made by a source of the same shape().
    virtual Rgba repeat(const LookupStep& step) const = 0;
    // Repeats a box step resolved to its texels: exactly what repeat() of
    // that step gives.
    virtual Rgba repeat_box(const BoxTexels& box) const = 0;
    // Repeats a taps step resolved to its texels: exactly what repeat() of
    // that step gives.
    virtual Rgba repeat_grid(const TexelGrid& grid) const = 0;
    // Repeats a lookup round a pole from its taps resolved on MIP level
    // `level` (PolarTaps::xy as floats at `xy`): exactly what that lookup
    // gave.
    virtual Rgba repeat_polar(int level, const unsigned char* xy) const = 0;
    // Repeats one bilinear tap resolved to its texels on level 0: exactly
    // what the lookup that resolved it gave.
    virtual Rgba repeat_tap(const BilinearTap& tap) const = 0;
    // Repeats bilinear taps resolved to their texels on MIP level `level`
    // (EdgeTaps: `count` taps laid out as EdgeTap at `taps`): exactly what
    // the lookup that resolved them gave.
    virtual Rgba repeat_taps(int level, bool mean, int count, float scale, const unsigned char* taps) const = 0;
    // The next `count` samples of `reader` looked up, into `out`: each what
    // ReplayReader::next gives, many at once.
    virtual void replay(ReplayReader& reader, Rgba* out, std::size_t count) const = 0;
    // Makes ready, on all threads now, what the kept lookups read (MIP
    // levels up to `reach.deepest_level`, level 0's rows in `reach`),
    // rather than on the first lookup to need it.
    virtual void prepare_levels(const KeptReach& reach) const = 0;
    // Steps of sources of one shape are interchangeable; never 0.
    virtual std::uint64_t shape() const = 0;
};

// The environment's replay, when it has one.
inline const ReplaySource* replay_source_of(const Environment& environment) {
    return dynamic_cast<const ReplaySource*>(&environment);
}

} // namespace korvalx::render

#endif
