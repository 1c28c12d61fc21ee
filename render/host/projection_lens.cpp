// SPDX-License-Identifier: Apache-2.0
#include "host/projection_lens.h"

#include <cstring>

namespace korvalx::render {

const char* projection_lens_declaration() {
    return "declare shader color \"korvalx_projection\" (integer \"projection\") version 1 apply lens end declare\n";
}

Flag projection_lens(ColorRgba* result, RenderState* state, void* params) {
    int index = 0;
    // The declaration's single parameter sits at the start of the untyped block, so its bytes are
    // copied from there.
    std::memcpy(&index, params, sizeof index);
    // One picture a render: its geometry is kept per thread rather than
    // made for every sample.
    thread_local int kept_index = -1, kept_width = 0, kept_height = 0;
    thread_local PictureGeometry kept;
    const int width = state->camera->resolution_x, height = state->camera->resolution_y;
    const auto& rows = projections();
    // Done before the comparison below, so an out-of-range index shares the first projection's
    // geometry, and kept_index's initial -1 never matches, which makes each thread's first call
    // build it.
    if (index < 0 || index >= static_cast<int>(rows.size())) index = 0;
    const Projection& p = *rows[static_cast<std::size_t>(index)];
    if (index != kept_index || width != kept_width || height != kept_height) {
        kept = p.geometry(width, height, p.fov_default);
        kept_index = index, kept_width = width, kept_height = height;
    }
    Dir d;
    // Flips y to count from the top: at height 100, raster y 0.5 becomes 99.5, inside the last
    // row.
    if (!p.direction(kept, -1, state->raster_x, static_cast<float>(height) - state->raster_y, d)) {
        *result = ColorRgba{0, 0, 0, 0};
        // Returning before mi_trace_eye leaves this sample uncounted as traced.
        return 0;
    }
    Vector3f direction{d.x, d.y, d.z};
    // Converting in place works because mi_vector_from_camera copies its input before writing the
    // result.
    mi_vector_from_camera(state, &direction, &direction);
    return mi_trace_eye(result, state, &state->ray_origin, &direction);
}

} // namespace korvalx::render
