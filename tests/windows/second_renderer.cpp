// SPDX-License-Identifier: Apache-2.0
// A second module with the renderer's functions, for handing over to
// korvaLX.dll after the test host's own: its trace marks the result as its.
#include "korvalx_host_api.h"

#include <windows.h>

extern "C" {
__declspec(dllexport) void* mi_phen_eval(RenderState*, void* param) { return param; }
__declspec(dllexport) Flag mi_vector_from_camera(RenderState*, Vector3f* result, const Vector3f* input) {
    *result = *input;
    return 1;
}
__declspec(dllexport) Flag mi_trace_eye(ColorRgba* result, RenderState*, const Vector3f*, const Vector3f*) {
    *result = ColorRgba{1.0f, 0.0f, 0.0f, 1.0f};
    return 7;
}
}
