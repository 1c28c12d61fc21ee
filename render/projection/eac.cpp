// SPDX-License-Identifier: Apache-2.0
// ffmpeg v360's equi-angular cube map (projection/cube_map.h lays its cells
// out): pixels evenly spaced in angle, 2-pixel borders.
#include "projection/cube_projection.h"

#include <algorithm>

namespace korvalx::render {
namespace {

std::string misfit(int width, int height) { return cube_misfit(CubeLayout::eac, "eac", width, height); }
std::string describe(const PictureGeometry&) { return "eac cube map "; }
// The cells sit between borders of two pixels, which one halving keeps.
int levels_apart(const PictureGeometry&, int level_count) { return std::min(1, level_count - 1); }

} // namespace

extern const Projection kProjection_eac = {
    "eac", {nullptr, nullptr},
    "ffmpeg v360's equi-angular cube map: left, front, right / down, back, up (the lower row on its side), "
    "2-pixel borders (3a x 2b)",
    "eac cube map",
    /* panorama */ false, /* six_files */ false, /* continues_across_edges */ true,
    /* takes_fov */ false, 0.0, 0.0, false,
    misfit, no_doubt, never_shaped, describe,
    cube_geometry<CubeLayout::eac>, cube_spot, cube_spot_in_region, cube_direction_at, shows_everything,
    levels_apart, nullptr,
    /* takes_face_order */ false,
};

} // namespace korvalx::render
