// SPDX-License-Identifier: Apache-2.0
// The renderer's own spherical cameras (--lens equirect, c3x2, ...): each
// pixel's ray is the direction its picture's projection gives that texel
// (render/projection/), so that a dome master or any environment becomes a
// panorama or a cube map. Like the pinhole, its rays go through the
// renderer functions as a lens shader's do: footprints, sequences and AOVs
// work the same for it.
#ifndef KORVALX_RENDER_HOST_PROJECTION_LENS_H
#define KORVALX_RENDER_HOST_PROJECTION_LENS_H

#include "host/shader_library.h"
#include "projection/projection.h"

namespace korvalx::render {

// The camera's declaration: one parameter, "projection", the registry's
// place of the picture's projection.
const char* projection_lens_declaration();
constexpr const char* kProjectionLensName = "korvalx_projection";

// The camera as a lens shader function: raster position to the direction
// its texel shows (raster y grows upward, the picture's rows are stored top
// first), converted and traced by the renderer; transparent black and
// false where the picture shows nothing (a cross's empty cells).
Flag projection_lens(ColorRgba* result, RenderState* state, void* params);

} // namespace korvalx::render

#endif
