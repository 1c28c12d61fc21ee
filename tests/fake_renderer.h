// SPDX-License-Identifier: Apache-2.0
// The renderer functions every test host shares: mi_phen_eval,
// mi_vector_from_camera and mi_trace_eye are defined once, in
// fake_renderer.cpp, and forward to the FakeRenderer installed on the
// calling thread, else to the one installed for the process, else to the
// defaults below. A test host overrides only what it watches or serves.
//
// Linked into a test executable that exports its symbols, they are what a
// dlopened korvaLX.so binds its renderer calls to; linked beside the static
// shader, they are what it calls directly; in the Windows host they are
// exported for the DLL's link layer to find.
#ifndef KORVALX_TESTS_FAKE_RENDERER_H
#define KORVALX_TESTS_FAKE_RENDERER_H

#include "korvalx_host_api.h"

namespace korvalx::test {

class FakeRenderer {
  public:
    virtual ~FakeRenderer() = default;
    // Defaults: a connected parameter is read in place, camera space is
    // the internal space, and every trace sees opaque white.
    virtual void* phen_eval(RenderState* state, void* param);
    virtual Flag vector_from_camera(RenderState* state, Vector3f* result, const Vector3f* input);
    virtual Flag trace_eye(ColorRgba* result, RenderState* state, const Vector3f* origin, const Vector3f* direction);
};

// Installs `renderer` for the calls of this thread while it lives.
class ScopedRenderer {
  public:
    explicit ScopedRenderer(FakeRenderer& renderer);
    ~ScopedRenderer();
    ScopedRenderer(const ScopedRenderer&) = delete;
    ScopedRenderer& operator=(const ScopedRenderer&) = delete;

  private:
    FakeRenderer* previous_;
};

// Installs `renderer` for every thread that has none of its own (nullptr
// for the defaults).
void install_for_process(FakeRenderer* renderer);

} // namespace korvalx::test

#endif
