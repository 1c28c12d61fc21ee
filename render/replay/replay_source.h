// SPDX-License-Identifier: Apache-2.0
// What an environment does, beyond what a ray sees, for a sequence to keep
// its lookups and make them again on later frames. An environment that
// does not implement it is replayed as whole lookups of the kept rays.
#ifndef KORVALX_RENDER_REPLAY_REPLAY_SOURCE_H
#define KORVALX_RENDER_REPLAY_REPLAY_SOURCE_H

#include "env/environment.h"
#include "env/lookup_step.h"

#include <cstddef>
#include <cstdint>

namespace korvalx::render {

class ReplayReader;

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
    // The next `count` samples of `reader` looked up, into `out`: each what
    // ReplayReader::next gives, many at once.
    virtual void replay(ReplayReader& reader, Rgba* out, std::size_t count) const = 0;
    // Makes ready, on all threads now, what lookups up to MIP level
    // `deepest` read, rather than on the first lookup to need it.
    virtual void prepare_levels(int deepest) const = 0;
    // Steps of sources of one shape are interchangeable; never 0.
    virtual std::uint64_t shape() const = 0;
};

// The environment's replay, when it has one.
inline const ReplaySource* replay_source_of(const Environment& environment) {
    return dynamic_cast<const ReplaySource*>(&environment);
}

} // namespace korvalx::render

#endif
