// SPDX-License-Identifier: Apache-2.0
// The parameter block of korvaLX_FOV, as the renderer fills it from the scene.
// shader/korvaLX.mi, the declaration the renderer reads, is where the layout
// is stated and each parameter documented; tests/declaration_test.cpp checks
// this struct and the README's parameter table against it.
#ifndef KORVALX_SHADER_PARAMS_H
#define KORVALX_SHADER_PARAMS_H

#include "korvalx_host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct korvaLX_FOV_params {
    float fov;           /* degrees */
    Vector3f dir_offset; /* camera space */
    Flag flip_x;
    Flag flip_y;
} korvaLX_FOV_params;

#ifdef __cplusplus
}
#endif

#endif
