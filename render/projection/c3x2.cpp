// SPDX-License-Identifier: Apache-2.0
// The c3x2 cube map layout (projection/cube_map.h lays its cells out).
#include "projection/cube_projection.h"

#include <cstdint>

namespace korvalx::render {
namespace {

std::string misfit(int width, int height) { return cube_misfit(CubeLayout::c3x2, "c3x2", width, height); }
bool shaped_like(int width, int height) {
    const std::int64_t w = width, h = height;
    return w * 2 == h * 3;
}
std::string describe(const PictureGeometry& g) { return cube_describe(g, "c3x2"); }

} // namespace

extern const Projection kProjection_c3x2 = {
    "c3x2", {nullptr, nullptr}, "ffmpeg v360's cube map: right, left, up / down, front, back (3N x 2N)", "c3x2 cube map",
    /* panorama */ false, /* six_files */ false, /* continues_across_edges */ true,
    /* takes_fov */ false, 0.0, 0.0, false,
    misfit, no_doubt, shaped_like, describe,
    cube_geometry<CubeLayout::c3x2>, cube_spot, cube_spot_in_region, cube_direction_at, shows_everything,
    cube_levels_apart, nullptr,
    /* takes_face_order */ true,
};

} // namespace korvalx::render
