// SPDX-License-Identifier: Apache-2.0
#include "projection/cube_projection.h"

#include <algorithm>
#include <cstring>

namespace korvalx::render {

Spot cube_spot(const PictureGeometry& g, Dir d) { return cube_spot_inline(g, d); }

bool cube_spot_in_region(const PictureGeometry& g, int face, Dir d, Spot& s) {
    return cube_spot_in_region_inline(g, face, d, s);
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

namespace {

constexpr char kFaceLetters[] = "rludfb";
// Our faces by ffmpeg's letters: right px, left nx, up py, down ny, front
// nz, back pz.
constexpr int kFaceOfLetter[kCubeFaces] = {face_px, face_nx, face_py, face_ny, face_nz, face_pz};

// `turn` and then a quarter turn clockwise `quarters` times, as one turn:
// the one of the eight that puts two points where both steps put them.
FaceTurn turned(FaceTurn turn, int quarters) {
    auto apply = [&](FaceTurn t, float s, float u, int q) {
        CellPoint c = cell_of_face(t, s, u);
        for (int i = 0; i < q; ++i) c = CellPoint{1.0f - c.b, c.a};
        return c;
    };
    for (int k = 0; k < 8; ++k) {
        const FaceTurn t{(k & 4) != 0, (k & 2) != 0, (k & 1) != 0};
        bool same = true;
        for (const CellPoint p : {CellPoint{0.25f, 0.125f}, CellPoint{0.75f, 0.375f}}) {
            const CellPoint want = apply(turn, p.a, p.b, quarters), got = apply(t, p.a, p.b, 0);
            same = same && want.a == got.a && want.b == got.b;
        }
        if (same) return t;
    }
    return turn;
}

} // namespace

bool valid_face_order(const std::string& order) {
    if (order.size() != kCubeFaces) return false;
    for (const char c : std::string(kFaceLetters)) {
        if (std::count(order.begin(), order.end(), c) != 1) return false;
    }
    return true;
}

bool valid_face_rotation(const std::string& rotation) {
    if (rotation.size() != kCubeFaces) return false;
    return std::all_of(rotation.begin(), rotation.end(), [](char c) { return c >= '0' && c <= '3'; });
}

void reorder_faces(PictureGeometry& g, const std::string& order_given, const std::string& rotation_given) {
    const std::string order = order_given.empty() ? kFaceLetters : order_given;
    const std::string rotation = rotation_given.empty() ? "000000" : rotation_given;
    const LayoutShape own = layout_shape(g.layout);
    // The cells in reading order, as the layout's own order fills them.
    FaceCell places[kCubeFaces];
    for (int p = 0; p < kCubeFaces; ++p) places[p] = own.cells[kFaceOfLetter[p]];
    for (int p = 0; p < kCubeFaces; ++p) {
        const int face = kFaceOfLetter[std::strchr(kFaceLetters, order[static_cast<std::size_t>(p)]) - kFaceLetters];
        FaceCell cell = places[p];
        cell.turn = turned(own.cells[face].turn, rotation[static_cast<std::size_t>(p)] - '0');
        g.shape.cells[face] = cell;
    }
    for (int f = 0; f < kCubeFaces; ++f) g.rects[f] = cell_rect(g.layout, g.shape, f, g.width, g.height);
}

} // namespace korvalx::render
