// SPDX-License-Identifier: Apache-2.0
// A lens shader that is not korvaLX: a plain perspective view whose rays
// turn a little once it has shaded as many samples as its picture has
// pixels, as a lens animated by a clock would between frames. Each colour
// is its one trace's, so a sequence keeps its lookups; the first frame that
// takes them finds other rays, and its check fails. Loaded by
// korvalx-render with --shader in the sequence tests.
#include "korvalx_host_api.h"

#include <atomic>

namespace {

std::atomic<long> shaded{0};

} // namespace

extern "C" {

KORVALX_EXPORT int32_t korvaLX_FOV_version(void) { return 1; }

KORVALX_EXPORT Flag korvaLX_FOV(ColorRgba* result, RenderState* state, void* params) {
    (void)params;
    const float width = static_cast<float>(state->camera->resolution_x);
    const float height = static_cast<float>(state->camera->resolution_y);
    const long picture = static_cast<long>(state->camera->resolution_x) * state->camera->resolution_y;
    const float turn = shaded.fetch_add(1, std::memory_order_relaxed) >= picture ? 0.05f : 0.0f;
    Vector3f direction{state->raster_x / width - 0.5f + turn, state->raster_y / height - 0.5f, -1.0f};
    mi_vector_from_camera(state, &direction, &direction);
    return mi_trace_eye(result, state, &state->ray_origin, &direction);
}

} // extern "C"
