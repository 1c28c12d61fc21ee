// SPDX-License-Identifier: Apache-2.0
// Environments that are not equirectangular panoramas: a picture of any
// projection of the registry (render/projection/), mapped by its
// functions. Their lookups take the same filtering as panoramas: a
// footprint is averaged over the area the sample covers on the faces or in
// the picture, and reaches across a cube's face edges.
#ifndef KORVALX_RENDER_ENV_PROJECTED_ENVIRONMENT_H
#define KORVALX_RENDER_ENV_PROJECTED_ENVIRONMENT_H

#include "env/environment.h"
#include "env/image_environment.h"
#include "env/texture.h"
#include "projection/projection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvalx::render {

struct ProjectionSettings {
    const Projection* projection = &equirect_projection(); // what --env holds
    bool given = false;         // --env-projection was on the command line
    double fov_degrees = 180.0; // --env-fov, or the projection's default
    // A cube map's faces in another order and turned (--env-face-order,
    // --env-face-rotation, as ffmpeg's in_forder and in_frot); empty: the
    // layout's own.
    std::string face_order, face_rotation;
};

// A picture of any projection but the panorama's, of a size that fits it.
std::unique_ptr<Environment> projected_environment(std::shared_ptr<const Texture> texture,
                                                   const ProjectionSettings& settings, Filtering filtering);

// The projection a picture of this shape looks like when read as a
// panorama (a cube layout's 3:2, 6:1, 1:6, 4:3), or null.
const Projection* shaped_like_another(int width, int height);

} // namespace korvalx::render

#endif
