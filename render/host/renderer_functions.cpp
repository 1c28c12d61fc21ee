// SPDX-License-Identifier: Apache-2.0
// The renderer functions a lens shader calls, exported from korvalx-render
// so that the loaded library binds to them exactly as it would to the
// renderer's own: mi_phen_eval serves connected parameters,
// mi_vector_from_camera turns camera space into world space, and
// mi_trace_eye traces the ray (host/trace_ray.h), or keeps it for a
// deferred lookup.
#include "host/trace_ray.h"
#include "host/unit_direction.h"

using korvalx::render::TraceContext;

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
    Dir dir{};
    const bool has_direction = unit_direction(*direction, dir);
    if (ctx.deferred != nullptr) {
        // Field by field into the sample's record, which the scheduler reads
        // back as it was written.
        ++ctx.deferred->traces;
        ctx.deferred->has_direction = has_direction;
        ctx.deferred->dir = dir;
        *result = deferred_colour();
        return has_direction ? 1 : 0;
    }
    return trace_ray(ctx, state, has_direction, dir, result);
}
