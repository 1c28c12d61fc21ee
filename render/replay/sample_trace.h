// SPDX-License-Identifier: Apache-2.0
// What the trace of one sample leaves behind: the renderer functions fill
// it, and a sequence keeps and checks its lookup from it.
#ifndef KORVALX_RENDER_REPLAY_SAMPLE_TRACE_H
#define KORVALX_RENDER_REPLAY_SAMPLE_TRACE_H

#include "env/environment.h"
#include "env/lookup_step.h"

namespace korvalx::render {

struct SampleTrace {
    bool traced = false;       // the shader called mi_trace_eye
    bool ray_followed = false; // ... with a direction a ray can follow
    int traces = 0;            // how often it did (a lens may trace more than once)
    Dir dir_world{};           // unit length, when `ray_followed`
    bool filtered = false;     // the lookup had a footprint ...
    Footprint footprint{};     // ... this one
    LookupStep step{};         // while keeping steps: how the lookup was made
    ResolvedStep resolved;     // ... and the texels it read
    Rgba trace_result{};       // what the trace wrote

    // Before a sample's shader runs: nothing traced yet. The rest is the
    // last trace's until a trace writes it.
    void begin() {
        traced = false;
        ray_followed = false;
        traces = 0;
        filtered = false;
    }
};

} // namespace korvalx::render

#endif
