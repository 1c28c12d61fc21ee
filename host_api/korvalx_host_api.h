// SPDX-License-Identifier: Apache-2.0
/*
 * The renderer's interface as the korvaLX shader sees it.
 *
 * This is our own declaration, written from what the shader needs of the
 * renderer: the plain value types, the records the shader reads, and the three
 * renderer functions it calls. Only the fields the shader reads are laid out
 * here; a stand-in host (tests, korvalx-render) fills them, and a real renderer
 * is expected to hand over records whose leading fields match.
 *
 * Plain C so that any host, compiler and language can share it.
 */
#ifndef KORVALX_HOST_API_H
#define KORVALX_HOST_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Export macro for the library's entry points. Everything else in the
 * library is hidden, so the renderer sees exactly the shader's symbols. */
#if defined(_WIN32)
#  define KORVALX_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#  define KORVALX_EXPORT __attribute__((visibility("default")))
#else
#  define KORVALX_EXPORT
#endif

/* A direction or point, in camera space or the renderer's internal space. */
typedef struct Vector3f {
    float x, y, z;
} Vector3f;

/* The colour of one sample, alpha last. */
typedef struct ColorRgba {
    float r, g, b, a;
} ColorRgba;

/* The renderer's boolean: zero is false, anything else is true. */
typedef int32_t Flag;

/* Marks a connected parameter; zero means the parameter holds its own value. */
typedef uint32_t ConnectionTag;

/* The renderer's record of the shader that is running. */
typedef struct ShaderRecord {
    /* Bytes from a parameter to its connection tag. Zero: nothing of this
     * call is connected, and no tag may be read. */
    int32_t connection_offset;
} ShaderRecord;

/* The renderer's record of the camera. */
typedef struct CameraRecord {
    int32_t resolution_x; /* image width in pixels */
    int32_t resolution_y; /* image height in pixels */
} CameraRecord;

/* The renderer's per-sample record. The shader reads it and never writes it. */
typedef struct RenderState {
    const ShaderRecord* shader;
    const CameraRecord* camera;
    float raster_x; /* sample position in pixels, as the renderer reports it */
    float raster_y;
    Vector3f ray_origin; /* internal space; its address is handed to the trace */
    void* host_data;     /* the host's own, never read by the shader */
} RenderState;

/* How the renderer's functions are declared. A host that provides them and
 * must export them explicitly (a Windows executable) defines this to its
 * export attribute before including the header. */
#ifndef KORVALX_RENDERER_API
#  define KORVALX_RENDERER_API
#endif

/* Address of the current value of the connected parameter at `param`, of the
 * parameter's own type and width. */
KORVALX_RENDERER_API void* mi_phen_eval(RenderState* state, void* param);

/* Camera space to internal space. The shader passes the same vector as
 * `result` and `input`, so hosts must allow them to alias. */
KORVALX_RENDERER_API Flag mi_vector_from_camera(RenderState* state, Vector3f* result,
                                           const Vector3f* input);

/* Traces the primary ray from `origin` along `direction` (internal space),
 * writes the colour seen along it into `result` and returns the trace's flag. */
KORVALX_RENDERER_API Flag mi_trace_eye(ColorRgba* result, RenderState* state,
                                  const Vector3f* origin, const Vector3f* direction);

#ifdef __cplusplus
}
#endif

#endif /* KORVALX_HOST_API_H */
