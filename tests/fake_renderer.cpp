// SPDX-License-Identifier: Apache-2.0
#if defined(_WIN32)
// The DLL's link layer finds the renderer's functions by name in this
// executable.
#define KORVALX_RENDERER_API __declspec(dllexport)
#endif
#include "fake_renderer.h"

#include <atomic>

namespace korvalx::test {
namespace {

// Each exported C function picks a renderer at the moment of the call and forwards its arguments
// to the matching virtual method. The static default object comes last in that choice, so a call
// finds a target even when nothing is installed. Neither pointer owns its renderer, so whoever
// installs one must keep it alive until it is replaced.
thread_local FakeRenderer* t_renderer = nullptr;
std::atomic<FakeRenderer*> g_process_renderer{nullptr};
FakeRenderer g_defaults;

FakeRenderer& current() {
    if (t_renderer != nullptr) return *t_renderer;
    // Acquire pairs with the release store in install_for_process: a thread that sees the pointer
    // also sees the renderer as it was set up before.
    FakeRenderer* process = g_process_renderer.load(std::memory_order_acquire);
    return process != nullptr ? *process : g_defaults;
}

} // namespace

void* FakeRenderer::phen_eval(RenderState*, void* param) { return param; }

Flag FakeRenderer::vector_from_camera(RenderState*, Vector3f* result, const Vector3f* input) {
    *result = *input;
    return 1;
}

Flag FakeRenderer::trace_eye(ColorRgba* result, RenderState*, const Vector3f*, const Vector3f*) {
    *result = ColorRgba{1.0f, 1.0f, 1.0f, 1.0f};
    return 1;
}

// Keeping the earlier pointer lets scopes nest on a thread, as long as they end in reverse order.
ScopedRenderer::ScopedRenderer(FakeRenderer& renderer) : previous_(t_renderer) { t_renderer = &renderer; }
ScopedRenderer::~ScopedRenderer() { t_renderer = previous_; }

void install_for_process(FakeRenderer* renderer) { g_process_renderer.store(renderer, std::memory_order_release); }

} // namespace korvalx::test

extern "C" {
KORVALX_RENDERER_API void* mi_phen_eval(RenderState* state, void* param) {
    return korvalx::test::current().phen_eval(state, param);
}
KORVALX_RENDERER_API Flag mi_vector_from_camera(RenderState* state, Vector3f* result, const Vector3f* input) {
    return korvalx::test::current().vector_from_camera(state, result, input);
}
KORVALX_RENDERER_API Flag mi_trace_eye(ColorRgba* result, RenderState* state, const Vector3f* origin,
                                       const Vector3f* direction) {
    return korvalx::test::current().trace_eye(result, state, origin, direction);
}
}
