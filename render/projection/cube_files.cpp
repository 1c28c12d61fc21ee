// SPDX-License-Identifier: Apache-2.0
// Six files, one a cube face in OpenGL's orientation, read and stacked
// into one picture (px to nz down one column) before they are looked up.
#include "projection/cube_projection.h"

namespace korvalx::render {
namespace {

// Each file is checked square and of one size as it is read, so the
// stacked faces fit.
std::string misfit(int width, int height) { return cube_misfit(CubeLayout::faces, "cube", width, height); }
std::string describe(const PictureGeometry& g) {
    return "cube of six " + std::to_string(g.width) + "x" + std::to_string(g.width) + " faces, stacked ";
}

} // namespace

extern const Projection kProjection_cube = {
    "cube", {nullptr, nullptr},
    "six files, {face} in --env standing for px nx py ny pz nz, each N x N in OpenGL's orientation", "cube",
    /* panorama */ false, /* six_files */ true, /* continues_across_edges */ true,
    /* takes_fov */ false, 0.0, 0.0, false,
    misfit, no_doubt, never_shaped, describe,
    cube_geometry<CubeLayout::faces>, cube_spot, cube_spot_in_region, cube_direction_at, shows_everything,
    cube_levels_apart, nullptr,
    /* takes_face_order */ true,
};

} // namespace korvalx::render
