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
// up store the same pointer, which is harmless. Without a handle, or when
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

template <typename Fn>
Fn resolve(std::atomic<Fn>& cached, const char* name) noexcept {
    Fn fn = cached.load(std::memory_order_acquire);
    if (fn != nullptr) return fn;
    const HMODULE renderer = g_renderer.load(std::memory_order_acquire);
    if (renderer == nullptr) return nullptr;
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(renderer, name)));
    if (fn != nullptr) cached.store(fn, std::memory_order_release);
    return fn;
}

} // namespace

extern "C" {

KORVALX_EXPORT void miSetModuleHandle(HMODULE renderer) {
    // A new module invalidates what was looked up in the old one.
    g_renderer.store(renderer, std::memory_order_release);
    g_phen_eval.store(nullptr, std::memory_order_release);
    g_vector_from_camera.store(nullptr, std::memory_order_release);
    g_trace_eye.store(nullptr, std::memory_order_release);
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
