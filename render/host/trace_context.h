// SPDX-License-Identifier: Apache-2.0
// What the stand-in renderer keeps for one render thread while a shader
// runs: the render state's host_data points here, and the renderer
// functions (renderer_functions.cpp) read and fill it.
#ifndef KORVALX_RENDER_HOST_TRACE_CONTEXT_H
#define KORVALX_RENDER_HOST_TRACE_CONTEXT_H

#include "env/environment.h"
#include "host/render_job.h"
#include "korvalx_host_api.h"
#include "replay/sample_trace.h"

#include <cstdint>
#include <cstring>

namespace korvalx::render {

class ReplaySource;

// Finds the footprint of the sample at `state` whose unit world direction
// is `centre`; false when it has none.
using FootprintFn = bool (*)(RenderState* state, Dir centre, Footprint& footprint);

// What a deferred trace keeps of its ray (TraceContext::deferred).
struct DeferredTrace {
    int traces = 0;             // mi_trace_eye calls of the sample
    bool has_direction = false; // the ray has a unit direction ...
    Dir dir{};                  // ... this one, in world space
};

// Aligned to a cache line and padded to whole ones: each render thread
// writes its own context on every sample, and contexts kept side by side
// must not share a line.
struct alignas(64) TraceContext {
    const RenderJob* job = nullptr;
    // Set by the film, which probes the neighbours it does not know.
    FootprintFn find_footprint = nullptr;
    // The environment's replay, when it has one: the trace looks up through
    // it, so that each lookup says how it was made (into `sample`), as a
    // sequence keeps it.
    const ReplaySource* stepped_lookup = nullptr;
    // Neighbouring samples traced just before this one (raster x - 1 and
    // raster y - 1), when the scheduler knows them: their footprint then
    // costs nothing. Null when unknown; the trace then probes the shader.
    const Dir* across_neighbour = nullptr;
    const Dir* below_neighbour = nullptr;
    // With several samples a pixel, one footprint serves all of them.
    bool footprint_per_pixel = false;
    bool pixel_footprint_found = false;
    bool pixel_footprint_valid = false;
    Footprint pixel_footprint{};
    // A probe is the shader run at a neighbouring raster position; its
    // trace only records the direction.
    bool probing = false;
    bool probe_traced = false;
    Dir probe_dir{};
    // Deferring: the shader runs for a row of samples first, and each
    // trace keeps its ray in `deferred` and hands back deferred_colour()
    // rather than looking the ray up; the scheduler then makes the row's
    // lookups in order (trace_ray): shaders one after another and lookups
    // one after another, which the processor overlaps better than a shader
    // and a lookup in turn. A lens does not touch its result after the
    // trace, so what it returns is the trace's colour; one that does is
    // shaded again (film/scheduler.cpp).
    DeferredTrace* deferred = nullptr; // deferring: the sample's own record
    // The sample being rendered, as its trace left it.
    SampleTrace sample;
    Vector3f dir_camera{}; // what the shader handed to mi_vector_from_camera
    // Counted over the render.
    std::uint64_t traced_samples = 0;
    std::uint64_t followed_samples = 0;
    std::uint64_t parameter_evaluations = 0;
};

// What a deferred trace hands back for its colour: no lookup gives it
// (its red and green are beyond any picture's range, its blue a NaN).
inline ColorRgba deferred_colour() {
    ColorRgba c;
    const std::uint32_t bits[4] = {0xff7ffffdu, 0x7f7ffffbu, 0x7fc0de1fu, 0xbf800003u};
    std::memcpy(&c, bits, sizeof c);
    return c;
}
inline bool is_deferred_colour(const ColorRgba& c) {
    const ColorRgba d = deferred_colour();
    return std::memcmp(&c, &d, sizeof c) == 0;
}

// The footprint of the sample at `centre` when it takes no probe: the
// pixel's, found for an earlier sample of it, or the change to both
// neighbours traced just before it. False when it must be found
// (TraceContext::find_footprint); else `valid` says whether it has one.
inline bool footprint_known(const TraceContext& ctx, Dir centre, Footprint& footprint, bool& valid) {
    if (ctx.footprint_per_pixel) {
        if (!ctx.pixel_footprint_found) return false;
        footprint = ctx.pixel_footprint;
        valid = ctx.pixel_footprint_valid;
        return true;
    }
    if (ctx.across_neighbour == nullptr || ctx.below_neighbour == nullptr) return false;
    const Dir a = *ctx.across_neighbour, b = *ctx.below_neighbour;
    footprint.across = Dir{centre.x - a.x, centre.y - a.y, centre.z - a.z};
    footprint.up = Dir{centre.x - b.x, centre.y - b.y, centre.z - b.z};
    valid = true;
    return true;
}

} // namespace korvalx::render

#endif
