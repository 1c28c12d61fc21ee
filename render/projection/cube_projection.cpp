// SPDX-License-Identifier: Apache-2.0
#include "projection/cube_projection.h"

namespace korvalx::render {

Spot cube_spot(const PictureGeometry& g, Dir d) {
    const FacePoint p = cube_face_point(d);
    const LayoutPoint l = layout_point(g.layout, g.shape, g.rects[p.face], p);
    return Spot{true, p.face, l.x, l.y};
}

bool cube_spot_in_region(const PictureGeometry& g, int face, Dir d, Spot& s) {
    FacePoint p;
    if (!face_plane_point(face, d, p)) return false;
    const LayoutPoint l = layout_point(g.layout, g.shape, g.rects[face], p);
    s = Spot{true, face, l.x, l.y};
    return true;
}

bool cube_direction_at(const PictureGeometry& g, int face, float x, float y, Dir& d) {
    if (face < 0) {
        // The cell the point lies in; in the equi-angular layout's borders
        // the nearest. The cells of a cross that hold no face show nothing.
        float best = 1e30f;
        for (int f = 0; f < kCubeFaces; ++f) {
            const CellRect& r = g.rects[f];
            const float dx = x < r.x0 ? r.x0 - x : x > r.x1 ? x - r.x1 : 0.0f;
            const float dy = y < r.y0 ? r.y0 - y : y > r.y1 ? y - r.y1 : 0.0f;
            if (dx + dy < best) best = dx + dy, face = f;
        }
        if (best > 0.0f && g.layout != CubeLayout::eac) return false;
    }
    d = cube_direction(face_point_at(g.layout, g.shape, g.rects[face], face, x, y));
    return true;
}

int cube_levels_apart(const PictureGeometry& g, int level_count) {
    int deepest = 0;
    int side = g.width / g.shape.columns;
    while (deepest + 1 < level_count && side % 2 == 0 && side > 1) {
        side /= 2;
        ++deepest;
    }
    return deepest;
}

std::string cube_misfit(CubeLayout layout, const char* name, int width, int height) {
    const char* why = "";
    if (layout_fits(layout, width, height, why)) return "";
    const LayoutShape shape = layout_shape(layout);
    std::string text = std::to_string(width) + "x" + std::to_string(height) + " is " + why;
    if (layout != CubeLayout::eac) {
        text += " of a " + std::to_string(shape.columns) + " x " + std::to_string(shape.rows) + " " + name + " layout";
    }
    return text;
}

std::string cube_describe(const PictureGeometry& g, const char* name) {
    return std::string(name) + " cube map of " + std::to_string(g.width / g.shape.columns) + "x" +
           std::to_string(g.height / g.shape.rows) + " faces ";
}

} // namespace korvalx::render
