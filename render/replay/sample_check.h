// SPDX-License-Identifier: Apache-2.0
// Whether a kept lookup still gives a sample's colour: what a sample is
// kept as for checking, and the comparisons a kept cache must pass.
#ifndef KORVALX_RENDER_REPLAY_SAMPLE_CHECK_H
#define KORVALX_RENDER_REPLAY_SAMPLE_CHECK_H

#include "env/environment.h"
#include "replay/sample_trace.h"

#include <cstdint>

namespace korvalx::render {

// A sample as its trace left it: the ray it followed, or, when it followed
// none, the colour the shader wrote itself.
struct CheckedSample {
    Dir dir_world;       // unit length, when `ray_followed`
    Footprint footprint; // when `filtered`
    Rgba colour;         // when not `ray_followed`
    std::uint8_t ray_followed, filtered;
};

// What a sample's neighbours need of it to find their footprints.
struct NeighbourRay {
    Dir dir_world;
    bool ray_followed;
};

CheckedSample checked_sample(const SampleTrace& trace, const Rgba& colour);

// The sample's colour is exactly what its one trace wrote (or, untraced,
// what the shader wrote itself), so looking the ray up gives it again.
bool replayable(const SampleTrace& trace, const Rgba& colour);

// The same ray to the bit (or the same colour, for samples without one).
bool same_sample(const CheckedSample& a, const CheckedSample& b);

} // namespace korvalx::render

#endif
