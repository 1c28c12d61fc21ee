// A renderer whose three functions do nothing, kept in its own translation
// unit so the shader's calls into it stay real calls.
#include "korvalx_host_api.h"

extern "C" {
void* mi_phen_eval(RenderState*, void* param) { return param; }
Flag mi_vector_from_camera(RenderState*, Vector3f*, const Vector3f*) { return 1; }
Flag mi_trace_eye(ColorRgba*, RenderState*, const Vector3f*, const Vector3f*) { return 1; }
}
