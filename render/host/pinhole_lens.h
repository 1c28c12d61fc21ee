// SPDX-License-Identifier: Apache-2.0
// The renderer's own camera, used when no lens shader is: a pinhole whose
// rays go through the renderer functions as any lens shader's do, so that
// footprints, sequences and AOVs work the same for it.
#ifndef KORVALX_RENDER_HOST_PINHOLE_LENS_H
#define KORVALX_RENDER_HOST_PINHOLE_LENS_H

#include "host/shader_library.h"

namespace korvalx::render {

// The camera's declaration: one parameter, "fov", its horizontal field of
// view in degrees (default 90), in the block a ParameterRecord lays out.
const char* pinhole_declaration();
constexpr const char* kPinholeName = "korvalx_pinhole";

// The camera as a lens shader function: raster position to camera-space
// ray (host/pinhole_camera.h), converted and traced by the renderer.
Flag pinhole_lens(ColorRgba* result, RenderState* state, void* params);

} // namespace korvalx::render

#endif
