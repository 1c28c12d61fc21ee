// The parameter block of korvaLX_FOV, as the renderer fills it from the scene.
// Its layout must match shader/korvaLX.mi, the declaration the renderer reads;
// each parameter is documented there and in the README's parameter table.
#ifndef KORVALX_SHADER_PARAMS_H
#define KORVALX_SHADER_PARAMS_H

#include "korvalx_host_api.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct korvaLX_FOV_params {
    float fov;           /* degrees, full angle across the image disc */
    Vector3f dir_offset; /* combined with every camera-space direction */
    Flag flip_x;         /* non-zero: negate the direction's x */
    Flag flip_y;         /* non-zero: negate the direction's y */
} korvaLX_FOV_params;

#ifdef __cplusplus
}
#endif

/* Scenes and the renderer lay this block out from the declaration. */
#ifdef __cplusplus
static_assert(offsetof(korvaLX_FOV_params, fov) == 0, "fov at byte 0");
static_assert(offsetof(korvaLX_FOV_params, dir_offset) == 4, "dir_offset at byte 4");
static_assert(offsetof(korvaLX_FOV_params, flip_x) == 16, "flip_x at byte 16");
static_assert(offsetof(korvaLX_FOV_params, flip_y) == 20, "flip_y at byte 20");
static_assert(sizeof(korvaLX_FOV_params) == 24, "24-byte block");
#endif

#endif
