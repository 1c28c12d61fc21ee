// SPDX-License-Identifier: Apache-2.0
#include "host/pinhole_lens.h"

#include "host/pinhole_camera.h"

#include <cstring>

namespace korvalx::render {

const char* pinhole_declaration() {
    return "declare shader color \"korvalx_pinhole\" (scalar \"fov\" default 90) version 1 apply lens end declare\n";
}

Flag pinhole_lens(ColorRgba* result, RenderState* state, void* params) {
    float fov_degrees;
    std::memcpy(&fov_degrees, params, sizeof fov_degrees);
    // One field of view a render: its tangent is kept per thread rather
    // than taken for every sample.
    thread_local float kept_fov = 0.0f;
    thread_local double kept_half_width = 0.0;
    if (!(fov_degrees == kept_fov)) {
        kept_fov = fov_degrees;
        kept_half_width = pinhole_half_width(fov_degrees);
    }
    const PinholeRay ray = pinhole_ray(state->raster_x, state->raster_y, state->camera->resolution_x,
                                       state->camera->resolution_y, kept_half_width);
    Vector3f direction{ray.x, ray.y, ray.z};
    mi_vector_from_camera(state, &direction, &direction);
    return mi_trace_eye(result, state, &state->ray_origin, &direction);
}

} // namespace korvalx::render
