// SPDX-License-Identifier: Apache-2.0
// Environments that are not equirectangular panoramas: cube maps (in one
// picture of a known layout, or six face pictures stacked into one) and
// equidistant fisheye pictures (dome masters). Their lookups take the same
// filtering as panoramas: a footprint is averaged over the area the sample
// covers on the faces or in the picture, and reaches across face edges.
#ifndef KORVALX_RENDER_ENV_PROJECTED_ENVIRONMENT_H
#define KORVALX_RENDER_ENV_PROJECTED_ENVIRONMENT_H

#include "env/cube_map.h"
#include "env/environment.h"
#include "env/image_environment.h"
#include "env/texture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvalx::render {

// What --env holds.
enum class EnvProjection : std::uint8_t { equirect, c3x2, c6x1, c1x6, eac, cross, cube, fisheye };

const char* projection_name(EnvProjection projection);
// For the names --env-projection takes; nothing for any other.
std::optional<EnvProjection> projection_named(const std::string& name);
// "equirect, c3x2, ...": for messages.
const char* projection_names();
bool is_cube(EnvProjection projection);
// The layout a cube projection's picture is in (six files: stacked faces).
CubeLayout cube_layout_of(EnvProjection projection);

struct ProjectionSettings {
    EnvProjection projection = EnvProjection::equirect;
    bool given = false;         // --env-projection was on the command line
    double fov_degrees = 180.0; // fisheye pictures: --env-fov
};

// A picture of a cube layout whose size fits it, or a fisheye picture.
std::unique_ptr<Environment> projected_environment(std::shared_ptr<const Texture> texture,
                                                   const ProjectionSettings& settings, Filtering filtering);

// Why a picture of `width` x `height` cannot be read as `projection`, or
// empty when it can.
std::string projection_misfit(EnvProjection projection, int width, int height);

// The cube layout a picture of this shape looks like when read as a
// panorama (3:2, 6:1, 1:6, 4:3), or nothing.
std::optional<EnvProjection> cube_shaped(int width, int height);

} // namespace korvalx::render

#endif
