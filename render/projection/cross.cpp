// SPDX-License-Identifier: Apache-2.0
// The cross cube map layout (projection/cube_map.h lays its cells out).
#include "projection/cube_projection.h"

#include <cstdint>

namespace korvalx::render {
namespace {

std::string misfit(int width, int height) { return cube_misfit(CubeLayout::cross, "cross", width, height); }
bool shaped_like(int width, int height) {
    const std::int64_t w = width, h = height;
    return w * 3 == h * 4;
}
std::string describe(const PictureGeometry& g) { return cube_describe(g, "cross"); }

} // namespace

extern const Projection kProjection_cross = {
    "cross", {nullptr, nullptr}, "the horizontal cross of OpenGL's faces: up above back, left back right front, down below (4N x 3N)", "cross cube map",
    /* panorama */ false, /* six_files */ false, /* continues_across_edges */ true,
    /* takes_fov */ false, 0.0, 0.0, false,
    misfit, no_doubt, shaped_like, describe,
    cube_geometry<CubeLayout::cross>, cube_spot, cube_spot_in_region, cube_direction_at, shows_everything,
    cube_levels_apart, nullptr,
    /* takes_face_order */ false,
};

} // namespace korvalx::render
