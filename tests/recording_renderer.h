// SPDX-License-Identifier: Apache-2.0
// A fake renderer that records every call the shader makes into it.
//
// The shader under test is linked statically beside the shared renderer
// functions (fake_renderer.h); a RecordingRenderer installs itself for its
// thread while it lives. It lays out the records the shader reads, keeps
// the connection tags at a fixed offset from the parameter block, and
// serves connected values from its own storage.
#ifndef KORVALX_TESTS_RECORDING_RENDERER_H
#define KORVALX_TESTS_RECORDING_RENDERER_H

#include "fake_renderer.h"
#include "korvaLX_FOV.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvalx::test {

enum class Call { phen_eval, vector_from_camera, trace_eye };

struct RecordedCall {
    Call call;
    std::ptrdiff_t param_offset = -1; // phen_eval: byte offset of the parameter in the block
    Vector3f direction{};             // vector_from_camera: input; trace_eye: direction
    const Vector3f* origin = nullptr; // trace_eye
    const ColorRgba* result = nullptr;
    bool aliased = false;             // vector_from_camera: result and input the same
    ColorRgba result_on_entry{};      // trace_eye: the result as the trace found it
};

// The parameter block and its tags, laid out as the renderer keeps them: a
// tag for the parameter at byte b of the block lies at b + kConnectionOffset.
struct ParameterStorage {
    korvaLX_FOV_params block{};
    ConnectionTag tags[6]{}; // one per 4-byte word of the block
};
constexpr std::int32_t kConnectionOffset = offsetof(ParameterStorage, tags);

class RecordingRenderer final : public FakeRenderer {
  public:
    RecordingRenderer();
    RecordingRenderer(const RecordingRenderer&) = delete;
    RecordingRenderer& operator=(const RecordingRenderer&) = delete;

    // Marks a parameter (byte offset in the block) as connected and gives
    // the value mi_phen_eval hands out for it.
    void connect_fov(float value);
    void connect_dir_offset(Vector3f value);
    void connect_flip_x(Flag value);
    void connect_flip_y(Flag value);
    void set_connection_offset(std::int32_t offset) { shader_.connection_offset = offset; }

    Flag run(float raster_x, float raster_y);

    ParameterStorage storage;
    korvaLX_FOV_params connected{}; // values served by mi_phen_eval
    CameraRecord camera{100, 100};
    ColorRgba result{-1, -1, -1, -1};
    Flag trace_flag = 1;
    ColorRgba trace_colour{0.25f, 0.5f, 0.75f, 1.0f};
    // mi_vector_from_camera maps (x, y, z) to (x + 1, y * 2, -z): any change
    // the test can see is enough to show the converted vector is traced.
    std::vector<RecordedCall> calls;
    // Evaluating a connected parameter can run other shaders; when set, the
    // first mi_phen_eval leaves the running record's connection offset at 0.
    bool clear_offset_on_eval = false;
    RenderState state{};

    void* phen_eval(RenderState* state, void* param) override;
    Flag vector_from_camera(RenderState* state, Vector3f* result, const Vector3f* input) override;
    Flag trace_eye(ColorRgba* result, RenderState* state, const Vector3f* origin,
                   const Vector3f* direction) override;

  private:
    void connect(std::size_t param_offset);
    ShaderRecord shader_{0};
    ScopedRenderer installed_{*this};
};

} // namespace korvalx::test

#endif
