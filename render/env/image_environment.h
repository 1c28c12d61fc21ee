// SPDX-License-Identifier: Apache-2.0
// An equirectangular image as the environment every ray sees.
#ifndef KORVALX_RENDER_ENV_IMAGE_ENVIRONMENT_H
#define KORVALX_RENDER_ENV_IMAGE_ENVIRONMENT_H

#include "environment.h"
#include "texture.h"

#include <memory>

namespace korvalx::render {

enum class Filtering {
    nearest,   // the texel whose area holds the ray: for ID and label panoramas
    off,       // bilinear at the full resolution, whatever a sample covers
    automatic, // box-filtered over each sample's footprint where it covers more than a texel
};

std::unique_ptr<Environment> image_environment(std::shared_ptr<const Texture> texture, Filtering filtering);

} // namespace korvalx::render

#endif
