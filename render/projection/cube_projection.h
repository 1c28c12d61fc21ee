// SPDX-License-Identifier: Apache-2.0
// The mappings every cube map shares, whatever its layout: a direction's
// face and its point there, placed in the face's cell of the layout
// (projection/cube_map.h), and back. Each layout's file names its layout
// and its facts; the functions here read the layout from the geometry.
#ifndef KORVALX_RENDER_PROJECTION_CUBE_PROJECTION_H
#define KORVALX_RENDER_PROJECTION_CUBE_PROJECTION_H

#include "projection/projection.h"

#include <string>

namespace korvalx::render {

template <CubeLayout L> PictureGeometry cube_geometry(int width, int height, double fov_degrees) {
    PictureGeometry g;
    g.width = width, g.height = height, g.fov_degrees = fov_degrees;
    g.regions = kCubeFaces;
    g.layout = L;
    g.shape = layout_shape(L);
    for (int f = 0; f < kCubeFaces; ++f) g.rects[f] = cell_rect(L, g.shape, f, width, height);
    return g;
}

// Inline, for callers that know the projection is a cube map's; the
// rows take the functions below, which are these.
inline Spot cube_spot_inline(const PictureGeometry& g, Dir d) {
    const FacePoint p = cube_face_point(d);
    const LayoutPoint l = layout_point(g.layout, g.shape, g.rects[p.face], p);
    return Spot{true, p.face, l.x, l.y};
}

inline bool cube_spot_in_region_inline(const PictureGeometry& g, int face, Dir d, Spot& s) {
    FacePoint p;
    if (!face_plane_point(face, d, p)) return false;
    const LayoutPoint l = layout_point(g.layout, g.shape, g.rects[face], p);
    s = Spot{true, face, l.x, l.y};
    return true;
}

Spot cube_spot(const PictureGeometry& g, Dir d);
bool cube_spot_in_region(const PictureGeometry& g, int face, Dir d, Spot& s);
bool cube_direction_at(const PictureGeometry& g, int face, float x, float y, Dir& d);
// Levels whose texels each stay within one face: the face's side halves
// evenly down to them.
int cube_levels_apart(const PictureGeometry& g, int level_count);
// Not a whole number of square faces of the layout.
std::string cube_misfit(CubeLayout layout, const char* name, int width, int height);
// "c3x2 cube map of 10x10 faces".
std::string cube_describe(const PictureGeometry& g, const char* name);

} // namespace korvalx::render

#endif
