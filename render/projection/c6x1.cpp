// SPDX-License-Identifier: Apache-2.0
// The c6x1 cube map layout (projection/cube_map.h lays its cells out).
#include "projection/cube_projection.h"

#include <cstdint>

namespace korvalx::render {
namespace {

std::string misfit(int width, int height) { return cube_misfit(CubeLayout::c6x1, "c6x1", width, height); }
bool shaped_like(int width, int height) {
    const std::int64_t w = width, h = height;
    return w == h * 6;
}
std::string describe(const PictureGeometry& g) { return cube_describe(g, "c6x1"); }

} // namespace

extern const Projection kProjection_c6x1 = {
    "c6x1", {nullptr, nullptr}, "the same faces in one row: right, left, up, down, front, back (6N x N)", "c6x1 cube map",
    /* panorama */ false, /* six_files */ false, /* continues_across_edges */ true,
    /* takes_fov */ false, 0.0, 0.0, false,
    misfit, no_doubt, shaped_like, describe,
    cube_geometry<CubeLayout::c6x1>, cube_spot, cube_spot_in_region, cube_direction_at, shows_everything,
    cube_levels_apart, nullptr,
    /* takes_face_order */ true,
};

} // namespace korvalx::render
