// SPDX-License-Identifier: Apache-2.0
// Entry points of the korvaLX shader library. The path of one sample:
//   korvaLX_FOV -> fetch_parameter (parameter_fetch.h)
//               -> fisheye_map / apply_flips (mapping/fisheye_mapping.h)
//               -> mi_vector_from_camera -> mi_trace_eye (the renderer)
#include "korvaLX_FOV.h"

#include "fisheye_mapping.h"
#include "parameter_fetch.h"

namespace {

korvalx::Float3 to_float3(Vector3f v) noexcept { return {v.x, v.y, v.z}; }

} // namespace

extern "C" {

KORVALX_EXPORT int32_t korvaLX_FOV_version(void) { return 1; }

KORVALX_EXPORT Flag korvaLX_FOV(ColorRgba* result, RenderState* state,
                                korvaLX_FOV_params* params) {
    const float fov_degrees = korvalx::fetch_parameter(state, &params->fov);
    const Vector3f dir_offset = korvalx::fetch_parameter(state, &params->dir_offset);

    const korvalx::FisheyeSample sample =
        korvalx::fisheye_map(state->raster_x, state->raster_y, state->camera->resolution_x,
                             state->camera->resolution_y, fov_degrees, to_float3(dir_offset));
    if (sample.verdict != korvalx::Verdict::inside) {
        *result = ColorRgba{0.0f, 0.0f, 0.0f, 0.0f};
        return 0;
    }

    // Flags are fetched only for samples that will be traced, x before y.
    const bool flip_x = korvalx::fetch_parameter(state, &params->flip_x) != 0;
    const bool flip_y = korvalx::fetch_parameter(state, &params->flip_y) != 0;
    const korvalx::Float3 dir_camera = korvalx::apply_flips(sample.dir_camera, flip_x, flip_y);

    // Converted in place: the renderer's convention passes one vector twice.
    Vector3f direction{dir_camera.x, dir_camera.y, dir_camera.z};
    mi_vector_from_camera(state, &direction, &direction);
    return mi_trace_eye(result, state, &state->ray_origin, &direction);
}

} // extern "C"
