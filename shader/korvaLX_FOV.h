// SPDX-License-Identifier: Apache-2.0
// The library's exports: the lens shader korvaLX_FOV and its version function.
#ifndef KORVALX_SHADER_KORVALX_FOV_H
#define KORVALX_SHADER_KORVALX_FOV_H

#include "korvaLX_FOV_params.h"
#include "korvalx_host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The shader's version, always 1; matches `version 1` in korvaLX.mi. Safe to
 * call at any time, before the renderer has handed over anything. */
KORVALX_EXPORT int32_t korvaLX_FOV_version(void);

/* The equidistant fisheye lens shader, called once per primary sample.
 *
 * Inside the image disc: the sample's camera-space direction (with offset and
 * flips) is converted with mi_vector_from_camera and traced with mi_trace_eye
 * from the state's own ray origin; the renderer writes `result`, and the
 * trace's flag is returned unchanged.
 *
 * Outside the disc, or when the parameters give no finite direction: `result`
 * becomes transparent black (0, 0, 0, 0), 0 is returned, the flags are not
 * fetched and nothing is converted or traced.
 *
 * Each parameter is read in place, or through mi_phen_eval when it is
 * connected (non-zero connection offset and non-zero tag): at most four
 * fetches, then at most one conversion and one trace. No allocation or lock,
 * and no state of the shader's own: calls may run on any number of threads at
 * once. (On Windows the link layer keeps the renderer's module handle and the
 * renderer functions it has looked up in it, in atomics, for every call.) */
KORVALX_EXPORT Flag korvaLX_FOV(ColorRgba* result, RenderState* state,
                                korvaLX_FOV_params* params);

#ifdef __cplusplus
}
#endif

#endif
