// SPDX-License-Identifier: Apache-2.0
#include "recording_renderer.h"

#include <cstdlib>
#include <cstring>

namespace korvalx::test {

// Stands in for the renderer around one shader call: run stores the raster position and calls the
// shader, whose calls back reach phen_eval, vector_from_camera and trace_eye. These append to
// calls in order and answer with connected or preset values. The state points into this object's
// own shader and camera records. Set connections and trace answers before run; calls and result
// carry over from one run to the next.
RecordingRenderer::RecordingRenderer() {
    storage.block = {180.0f, {0, 0, 0}, 0, 0};
    state.shader = &shader_;
    state.camera = &camera;
    state.ray_origin = {1.5f, 2.5f, 3.5f};
}

void RecordingRenderer::connect(std::size_t param_offset) {
    shader_.connection_offset = kConnectionOffset;
    // One tag per 4-byte word: byte offset 4 sets tags[1] to 0x1004. The 0x1000 base keeps the tag
    // non-zero even for offset 0.
    storage.tags[param_offset / 4] = 0x1000u + static_cast<ConnectionTag>(param_offset);
}
void RecordingRenderer::connect_fov(float value) {
    connect(offsetof(korvaLX_FOV_params, fov));
    connected.fov = value;
}
void RecordingRenderer::connect_dir_offset(Vector3f value) {
    connect(offsetof(korvaLX_FOV_params, dir_offset));
    connected.dir_offset = value;
}
void RecordingRenderer::connect_flip_x(Flag value) {
    connect(offsetof(korvaLX_FOV_params, flip_x));
    connected.flip_x = value;
}
void RecordingRenderer::connect_flip_y(Flag value) {
    connect(offsetof(korvaLX_FOV_params, flip_y));
    connected.flip_y = value;
}

Flag RecordingRenderer::run(float raster_x, float raster_y) {
    state.raster_x = raster_x;
    state.raster_y = raster_y;
    return korvaLX_FOV(&result, &state, &storage.block);
}

void* RecordingRenderer::phen_eval(RenderState*, void* param) {
    const std::ptrdiff_t offset =
        static_cast<const char*>(param) - reinterpret_cast<const char*>(&storage.block);
    RecordedCall call{Call::phen_eval};
    call.param_offset = offset;
    calls.push_back(call);
    if (clear_offset_on_eval) {
        shader_.connection_offset = 0;
    }
    // connected has the block's type, so the same byte offset finds the same parameter there.
    return reinterpret_cast<char*>(&connected) + offset;
}

Flag RecordingRenderer::vector_from_camera(RenderState*, Vector3f* result, const Vector3f* input) {
    RecordedCall call{Call::vector_from_camera};
    call.direction = *input;
    call.aliased = static_cast<const void*>(result) == static_cast<const void*>(input);
    calls.push_back(call);
    const Vector3f in = *input;
    *result = Vector3f{in.x + 1.0f, in.y * 2.0f, -in.z};
    return 1;
}

Flag RecordingRenderer::trace_eye(ColorRgba* result, RenderState*, const Vector3f* origin,
                                  const Vector3f* direction) {
    RecordedCall call{Call::trace_eye};
    call.direction = *direction;
    call.origin = origin;
    call.result = result;
    // Copied before the write below, which would otherwise hide what the shader passed in.
    call.result_on_entry = *result;
    calls.push_back(call);
    *result = trace_colour;
    return trace_flag;
}

} // namespace korvalx::test
