// SPDX-License-Identifier: Apache-2.0
// The renderer functions a lens shader calls, exported from korvalx-render
// so that the loaded library binds to them exactly as it would to the
// renderer's own: mi_phen_eval serves connected parameters,
// mi_vector_from_camera turns camera space into world space, and
// mi_trace_eye looks the ray up in the environment.
#include "host/trace_context.h"
#include "host/unit_direction.h"
#include "replay/replay_source.h"

#include <cstring>

using korvalx::render::TraceContext;

namespace {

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

} // namespace

extern "C" __attribute__((visibility("default"))) void* mi_phen_eval(RenderState* state, void* param) {
    TraceContext& ctx = *static_cast<TraceContext*>(state->host_data);
    if (!ctx.probing) ++ctx.parameter_evaluations;
    return ctx.job->parameters->connected_value(param);
}

extern "C" __attribute__((visibility("default"))) Flag mi_vector_from_camera(RenderState* state, Vector3f* result,
                                                                            const Vector3f* input) {
    TraceContext& ctx = *static_cast<TraceContext*>(state->host_data);
    const Vector3f in = *input; // result and input may be the same vector
    if (!ctx.probing) ctx.dir_camera = in;
    const korvalx::render::Rotation& r = ctx.job->rotation;
    if (r.identity) {
        *result = in;
    } else {
        *result = Vector3f{r.m[0][0] * in.x + r.m[0][1] * in.y + r.m[0][2] * in.z,
                           r.m[1][0] * in.x + r.m[1][1] * in.y + r.m[1][2] * in.z,
                           r.m[2][0] * in.x + r.m[2][1] * in.y + r.m[2][2] * in.z};
    }
    return 1;
}

extern "C" __attribute__((visibility("default"))) Flag mi_trace_eye(ColorRgba* result, RenderState* state,
                                                                   const Vector3f*, const Vector3f* direction) {
    using namespace korvalx::render;
    TraceContext& ctx = *static_cast<TraceContext*>(state->host_data);
    if (ctx.probing) {
        ctx.probe_traced = true;
        ctx.probe_dir = Dir{direction->x, direction->y, direction->z};
        *result = ColorRgba{0, 0, 0, 0};
        return 1;
    }
    ctx.sample.traced = true;
    ++ctx.sample.traces;
    ++ctx.traced_samples;
    Dir dir{};
    // A degenerate ray sees nothing; it must not reach the lookup.
    if (!unit_direction(*direction, dir)) {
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
    store_colour(c, ctx.sample.trace_result, *result);
    return 1;
}
