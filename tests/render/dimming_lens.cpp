// SPDX-License-Identifier: Apache-2.0
// A lens shader that is not korvaLX: a plain perspective view whose colours
// are half of what its traces see. A renderer may not keep such a lens's
// rays from frame to frame as if the traces' colours were the picture's.
// Loaded by korvalx-render with --shader in the sequence tests.
#include "korvalx_host_api.h"

extern "C" {

KORVALX_EXPORT int32_t korvaLX_FOV_version(void) { return 1; }

KORVALX_EXPORT Flag korvaLX_FOV(ColorRgba* result, RenderState* state, void* params) {
    (void)params;
    const float width = static_cast<float>(state->camera->resolution_x);
    const float height = static_cast<float>(state->camera->resolution_y);
    Vector3f direction{state->raster_x / width - 0.5f, state->raster_y / height - 0.5f, -1.0f};
    mi_vector_from_camera(state, &direction, &direction);
    const Flag traced = mi_trace_eye(result, state, &state->ray_origin, &direction);
    result->r *= 0.5f;
    result->g *= 0.5f;
    result->b *= 0.5f;
    return traced;
}

} // extern "C"
