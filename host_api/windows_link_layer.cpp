// SPDX-License-Identifier: Apache-2.0
// The renderer's Windows link layer, as a shader DLL needs it.
//
// On Windows a shader DLL cannot leave the renderer's functions undefined:
// the renderer hands the DLL its own module handle through miSetModuleHandle
// before the shader first calls into it, and each mi_* function below is a
// stub that looks its name up in that module the first time it is called
// and then calls through the cached pointer.
//
// Render threads make their first calls at the same moment, so the handle
// and every cached pointer are atomics; two threads that both look a name
// up store the same pointer, which is harmless. A new handle clears the
// cache, and a lookup that raced with the handover takes back what it
// cached from the old module, so no old pointer outlives the change.
// Without a handle, or when
// the module lacks a name, the stubs never call a null pointer: a parameter
// is read in place, a vector is left as it is, and a trace gives transparent
// black and false, so a misconfigured install renders black instead of
// taking the renderer's process down.
#include "korvalx_host_api.h"

#include <windows.h>

#include <atomic>

namespace {

using PhenEvalFn = void* (*)(RenderState*, void*);
using VectorFromCameraFn = Flag (*)(RenderState*, Vector3f*, const Vector3f*);
using TraceEyeFn = Flag (*)(ColorRgba*, RenderState*, const Vector3f*, const Vector3f*);

std::atomic<HMODULE> g_renderer{nullptr};
std::atomic<PhenEvalFn> g_phen_eval{nullptr};
std::atomic<VectorFromCameraFn> g_vector_from_camera{nullptr};
std::atomic<TraceEyeFn> g_trace_eye{nullptr};

// Sequentially consistent throughout: the store of a looked-up pointer and
// the second look at the handle must not pass each other, nor the
// handover's store of the handle and its clearing of the cache.
template <typename Fn>
Fn resolve(std::atomic<Fn>& cached, const char* name) noexcept {
    Fn fn = cached.load();
    if (fn != nullptr) return fn;
    const HMODULE renderer = g_renderer.load();
    if (renderer == nullptr) return nullptr;
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(renderer, name)));
    if (fn == nullptr) return nullptr;
    cached.store(fn);
    if (g_renderer.load() != renderer) {
        // Handed over while we looked: what we cached belongs to the old
        // module. Take it back unless another lookup has replaced it.
        Fn ours = fn;
        cached.compare_exchange_strong(ours, nullptr);
    }
    return fn;
}

} // namespace

extern "C" {

KORVALX_EXPORT void miSetModuleHandle(HMODULE renderer) {
    // A new module invalidates what was looked up in the old one.
    g_renderer.store(renderer);
    g_phen_eval.store(nullptr);
    g_vector_from_camera.store(nullptr);
    g_trace_eye.store(nullptr);
}

void* mi_phen_eval(RenderState* state, void* param) {
    const PhenEvalFn fn = resolve(g_phen_eval, "mi_phen_eval");
    return fn != nullptr ? fn(state, param) : param;
}

Flag mi_vector_from_camera(RenderState* state, Vector3f* result, const Vector3f* input) {
    const VectorFromCameraFn fn = resolve(g_vector_from_camera, "mi_vector_from_camera");
    return fn != nullptr ? fn(state, result, input) : 0;
}

Flag mi_trace_eye(ColorRgba* result, RenderState* state, const Vector3f* origin, const Vector3f* direction) {
    const TraceEyeFn fn = resolve(g_trace_eye, "mi_trace_eye");
    if (fn != nullptr) return fn(result, state, origin, direction);
    *result = ColorRgba{0.0f, 0.0f, 0.0f, 0.0f};
    return 0;
}

} // extern "C"
