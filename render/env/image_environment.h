// SPDX-License-Identifier: Apache-2.0
// An equirectangular image as the environment every ray sees.
#ifndef KORVALX_RENDER_ENV_IMAGE_ENVIRONMENT_H
#define KORVALX_RENDER_ENV_IMAGE_ENVIRONMENT_H

#include "env/environment.h"
#include "env/texture.h"

#include <memory>

namespace korvalx::render {

enum class Filtering {
    nearest,   // the texel whose area holds the ray: for ID and label panoramas
    off,       // bilinear at the full resolution, whatever a sample covers
    automatic, // box-filtered over each sample's footprint where it covers more than a texel
};

std::unique_ptr<Environment> image_environment(std::shared_ptr<const Texture> texture, Filtering filtering);

// A width x height image without its pixels: its lookups read nothing and
// say only how they would be made (their steps, of the shape an image of
// that size has), so that a sequence's rays can be kept while its first
// frame is still being read.
std::unique_ptr<Environment> rehearsal_environment(int width, int height, Filtering filtering, TaskRunner& tasks);

} // namespace korvalx::render

#endif
