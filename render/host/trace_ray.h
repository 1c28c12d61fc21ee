// SPDX-License-Identifier: Apache-2.0
// What a traced ray gives: the one definition mi_trace_eye and the
// scheduler's deferred lookups share, inline in both.
#ifndef KORVALX_RENDER_HOST_TRACE_RAY_H
#define KORVALX_RENDER_HOST_TRACE_RAY_H

#include "env/replay_source.h"
#include "host/trace_context.h"

#include <cstring>

namespace korvalx::render::detail {

// A lookup's colour comes back in two registers, red and green in one, blue
// and alpha in the other. Copied whole, the compiler puts them together in
// memory and reads them back at once, and the read waits until both writes
// have landed (a store-forwarding stall on every sample); copied as the two
// halves, each write is read back as it was made.
inline void store_colour(const korvalx::render::Rgba& c, korvalx::render::Rgba& kept, ColorRgba& result) {
    double red_green, blue_alpha;
    std::memcpy(&red_green, &c.r, sizeof red_green);
    std::memcpy(&blue_alpha, &c.b, sizeof blue_alpha);
#if defined(__GNUC__) && defined(__SSE2__)
    // Keeps the halves apart: without it the copies merge back into one.
    __asm__("" : "+x"(red_green), "+x"(blue_alpha));
#endif
    std::memcpy(&kept.r, &red_green, sizeof red_green);
    std::memcpy(&kept.b, &blue_alpha, sizeof blue_alpha);
    std::memcpy(&result.r, &red_green, sizeof red_green);
    std::memcpy(&result.b, &blue_alpha, sizeof blue_alpha);
}

} // namespace korvalx::render::detail

namespace korvalx::render {

// What mi_trace_eye does with a ray the shader traces (when it is neither a
// probe's nor deferred): fills ctx.sample, looks the ray up, writes its
// colour into `result` and returns the trace's flag. `has_direction` and
// `dir` as unit_direction gives them. The one definition the renderer
// function and the deferred lookups share (host/renderer_functions.cpp,
// film/scheduler.cpp); inline, because called out of line from the
// scheduler's loop it took back the time the deferring saves (measured).
inline Flag trace_ray(TraceContext& ctx, RenderState* state, bool has_direction, Dir dir, ColorRgba* result) {
    ctx.sample.traced = true;
    ++ctx.sample.traces;
    ++ctx.traced_samples;
    // A degenerate ray sees nothing; it must not reach the lookup.
    if (!has_direction) {
        ctx.sample.trace_result = Rgba{0, 0, 0, 0};
        *result = ColorRgba{0, 0, 0, 0};
        return 0;
    }
    ctx.sample.ray_followed = true;
    ++ctx.followed_samples;
    ctx.sample.dir_world = dir;
    if (ctx.job->aov != Aov::colour) {
        // The scheduler writes the AOV's value from what the trace recorded.
        *result = ColorRgba{0, 0, 0, 1};
        return 1;
    }
    bool filtered = false;
    if (ctx.job->footprints && !footprint_known(ctx, dir, ctx.sample.footprint, filtered)) {
        filtered = ctx.find_footprint(state, dir, ctx.sample.footprint);
    }
    ctx.sample.filtered = filtered;
    const Footprint* footprint = ctx.sample.filtered ? &ctx.sample.footprint : nullptr;
    const Rgba c = ctx.stepped_lookup != nullptr
                       ? ctx.stepped_lookup->lookup_kept(dir, footprint, ctx.sample.step, ctx.sample.resolved)
                       : ctx.job->environment->lookup(dir, footprint);
    detail::store_colour(c, ctx.sample.trace_result, *result);
    return 1;
}

} // namespace korvalx::render

#endif
