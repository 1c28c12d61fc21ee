// SPDX-License-Identifier: Apache-2.0
// Cube maps: which face a direction meets, where on that face, and where
// that face sits in the pictures cube maps are stored as. Pure functions
// over plain values.
//
// Faces follow OpenGL's cube-map convention: a face's s runs across its
// picture left to right and t down it top to bottom (the first stored row
// is t = 0), with
//
//   face  major axis  s from  t from
//   px    +x          -z      -y
//   nx    -x          +z      -y
//   py    +y          +x      +z
//   ny    -y          +x      -z
//   pz    +z          +x      -y
//   nz    -z          -x      -y
//
// so each face, seen from the cube's centre in this right-handed world,
// is mirrored left to right. A face picture of N x N pixels holds, at
// pixel (i, j), the value at s = (i + 0.5) / N, t = (j + 0.5) / N.
#ifndef KORVALX_RENDER_PROJECTION_CUBE_MAP_H
#define KORVALX_RENDER_PROJECTION_CUBE_MAP_H

#include "env/equirect.h"

#include <cmath>
#include <cstdint>

namespace korvalx::render {

enum CubeFace : std::uint8_t { face_px, face_nx, face_py, face_ny, face_pz, face_nz };
constexpr int kCubeFaces = 6;
// The names a six-file cube map's {face} placeholder stands for, in face order.
constexpr const char* kCubeFaceNames[kCubeFaces] = {"px", "nx", "py", "ny", "pz", "nz"};

// A point on a face, s and t as above. Outside 0..1 it is a point on the
// face's plane beyond its edges.
struct FacePoint {
    int face;
    float s, t;
};

// Where the ray along `d` meets the plane of `face` (s and t beyond 0..1
// off the face itself); false when it points away from that plane.
inline bool face_plane_point(int face, Dir d, FacePoint& p) {
    float sc, tc, major;
    switch (face) {
    case face_px: major = d.x, sc = -d.z, tc = -d.y; break;
    case face_nx: major = -d.x, sc = d.z, tc = -d.y; break;
    case face_py: major = d.y, sc = d.x, tc = d.z; break;
    case face_ny: major = -d.y, sc = d.x, tc = -d.z; break;
    case face_pz: major = d.z, sc = d.x, tc = -d.y; break;
    default: major = -d.z, sc = -d.x, tc = -d.y; break;
    }
    const float inverse = 1.0f / major;
    p = FacePoint{face, 0.5f * (sc * inverse + 1.0f), 0.5f * (tc * inverse + 1.0f)};
    return major > 0.0f;
}

// The face the direction meets first (its largest component; on an edge or
// corner x before y before z, and + before -), and the point on it. `d`
// need not be unit length but must not be zero.
inline FacePoint cube_face_point(Dir d) {
    const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    int face;
    if (ax >= ay && ax >= az) face = d.x >= 0.0f ? face_px : face_nx;
    else if (ay >= az) face = d.y >= 0.0f ? face_py : face_ny;
    else face = d.z >= 0.0f ? face_pz : face_nz;
    FacePoint p;
    face_plane_point(face, d, p);
    return p;
}

// The direction (not unit length: the point on the unit cube) of a point on
// a face's plane; within the face, cube_face_point gives the point back.
inline Dir cube_direction(FacePoint p) {
    const float sc = 2.0f * p.s - 1.0f, tc = 2.0f * p.t - 1.0f;
    switch (p.face) {
    case face_px: return Dir{1.0f, -tc, -sc};
    case face_nx: return Dir{-1.0f, -tc, sc};
    case face_py: return Dir{sc, 1.0f, tc};
    case face_ny: return Dir{sc, -1.0f, -tc};
    case face_pz: return Dir{sc, -tc, 1.0f};
    default: return Dir{-sc, -tc, -1.0f};
    }
}

// How a face lies in its cell of a layout: the cell's own coordinates
// (a across, b down, 0..1) become the face's (s, t) by swapping them
// (`swap`), then mirroring a (`mirror_a`: s = 1 - a) and b (`mirror_b`).
struct FaceTurn {
    bool swap, mirror_a, mirror_b;
};

inline FacePoint face_of_cell(int face, FaceTurn turn, float a, float b) {
    float u = a, v = b;
    if (turn.swap) {
        const float w = u;
        u = v;
        v = w;
    }
    if (turn.mirror_a) u = 1.0f - u;
    if (turn.mirror_b) v = 1.0f - v;
    return FacePoint{face, u, v};
}

struct CellPoint {
    float a, b;
};

inline CellPoint cell_of_face(FaceTurn turn, float s, float t) {
    float u = s, v = t;
    if (turn.mirror_b) v = 1.0f - v;
    if (turn.mirror_a) u = 1.0f - u;
    if (turn.swap) {
        const float w = u;
        u = v;
        v = w;
    }
    return CellPoint{u, v};
}

enum class CubeLayout : std::uint8_t {
    c3x2,  // ffmpeg v360's: right left up / down front back
    c6x1,  // ffmpeg v360's: right left up down front back in one row
    c1x6,  // ffmpeg v360's: the same in one column
    eac,   // ffmpeg v360's equi-angular cube map, with its 2-pixel borders
    cross, // the horizontal cross: py above pz, then nx pz px nz, ny below
    faces, // six face pictures in OpenGL's orientation, stacked px..nz down one column
};

struct FaceCell {
    std::int8_t column, row;
    FaceTurn turn;
};

struct LayoutShape {
    int columns, rows;
    FaceCell cells[kCubeFaces]; // by face
};

// ffmpeg's side faces are views from the centre (its right face, px,
// shows -z on the left and +z on the right), its up and down faces views
// turned up and down from the front: OpenGL's faces mirrored across and
// down respectively.
constexpr FaceTurn kSideView{false, true, false};
constexpr FaceTurn kPoleView{false, false, true};
constexpr FaceTurn kAsStored{false, false, false};
// The equi-angular layout's lower row lies on its side.
constexpr FaceTurn kLowerRow{true, true, true};

inline LayoutShape layout_shape(CubeLayout layout) {
    switch (layout) {
    case CubeLayout::c3x2:
        return LayoutShape{3, 2, {{0, 0, kSideView}, {1, 0, kSideView}, {2, 0, kPoleView},
                                  {0, 1, kPoleView}, {2, 1, kSideView}, {1, 1, kSideView}}};
    case CubeLayout::c6x1:
        return LayoutShape{6, 1, {{0, 0, kSideView}, {1, 0, kSideView}, {2, 0, kPoleView},
                                  {3, 0, kPoleView}, {5, 0, kSideView}, {4, 0, kSideView}}};
    case CubeLayout::c1x6:
        return LayoutShape{1, 6, {{0, 0, kSideView}, {0, 1, kSideView}, {0, 2, kPoleView},
                                  {0, 3, kPoleView}, {0, 5, kSideView}, {0, 4, kSideView}}};
    case CubeLayout::eac:
        return LayoutShape{3, 2, {{2, 0, kSideView}, {0, 0, kSideView}, {2, 1, kLowerRow},
                                  {0, 1, kLowerRow}, {1, 1, kLowerRow}, {1, 0, kSideView}}};
    case CubeLayout::cross:
        return LayoutShape{4, 3, {{2, 1, kAsStored}, {0, 1, kAsStored}, {1, 0, kAsStored},
                                  {1, 2, kAsStored}, {1, 1, kAsStored}, {3, 1, kAsStored}}};
    default:
        return LayoutShape{1, 6, {{0, 0, kAsStored}, {0, 1, kAsStored}, {0, 2, kAsStored},
                                  {0, 3, kAsStored}, {0, 4, kAsStored}, {0, 5, kAsStored}}};
    }
}

// Pixels of border the equi-angular layout keeps at its left and right
// edges and above and below each row.
constexpr float kEacBorder = 2.0f;

// A face's cell in a layout picture of `width` x `height` level-0 texels:
// x from x0 to x1 across, y from y0 to y1 down.
struct CellRect {
    float x0, y0, x1, y1;
};

inline CellRect cell_rect(CubeLayout layout, const LayoutShape& shape, int face, int width, int height) {
    const FaceCell c = shape.cells[face];
    if (layout == CubeLayout::eac) {
        const float cell_w = (static_cast<float>(width) - 2.0f * kEacBorder) / 3.0f;
        const float row_h = 0.5f * static_cast<float>(height);
        const float x0 = kEacBorder + static_cast<float>(c.column) * cell_w;
        const float y0 = kEacBorder + static_cast<float>(c.row) * row_h;
        return CellRect{x0, y0, x0 + cell_w, y0 + row_h - 2.0f * kEacBorder};
    }
    const float cell_w = static_cast<float>(width / shape.columns), cell_h = static_cast<float>(height / shape.rows);
    const float x0 = static_cast<float>(c.column) * cell_w, y0 = static_cast<float>(c.row) * cell_h;
    return CellRect{x0, y0, x0 + cell_w, y0 + cell_h};
}

// Equi-angular cells space their pixels evenly in angle: a cell coordinate
// is the angle, the cube's (linear) coordinate its tangent.
constexpr float kFourOverPi = 1.27323954473516268615107010698011489f;
constexpr float kQuarterPiF = 0.785398163397448309615660845819875721f;
inline float equiangular_from_linear(float a) { return 0.5f + std::atan(2.0f * a - 1.0f) * (0.5f * kFourOverPi); }
inline float linear_from_equiangular(float e) { return 0.5f + 0.5f * std::tan(kQuarterPiF * (2.0f * e - 1.0f)); }

// Where a point on a face lies in the layout picture, in level-0 texel
// coordinates (x across, y down; texel (i, j) covers [i, i+1) x [j, j+1)).
struct LayoutPoint {
    float x, y;
};

inline LayoutPoint layout_point(CubeLayout layout, const LayoutShape& shape, const CellRect& rect, FacePoint p) {
    CellPoint c = cell_of_face(shape.cells[p.face].turn, p.s, p.t);
    if (layout == CubeLayout::eac) c = CellPoint{equiangular_from_linear(c.a), equiangular_from_linear(c.b)};
    return LayoutPoint{rect.x0 + c.a * (rect.x1 - rect.x0), rect.y0 + c.b * (rect.y1 - rect.y0)};
}

// The face point a layout picture's texel coordinates show (the inverse of
// layout_point within the cell; beyond it, the face's plane continued).
inline FacePoint face_point_at(CubeLayout layout, const LayoutShape& shape, const CellRect& rect, int face, float x,
                               float y) {
    CellPoint c{(x - rect.x0) / (rect.x1 - rect.x0), (y - rect.y0) / (rect.y1 - rect.y0)};
    if (layout == CubeLayout::eac) {
        // Beyond its cell by most of a cell the angle would pass 90 degrees
        // from the face's centre, where the tangent turns back.
        auto within = [](float e) { return e < -0.45f ? -0.45f : e > 1.45f ? 1.45f : e; };
        c = CellPoint{linear_from_equiangular(within(c.a)), linear_from_equiangular(within(c.b))};
    }
    return face_of_cell(face, shape.cells[face].turn, c.a, c.b);
}

// Where direction `d` lies in a `layout` picture of `width` x `height`.
inline LayoutPoint cube_layout_point(CubeLayout layout, int width, int height, Dir d) {
    const LayoutShape shape = layout_shape(layout);
    const FacePoint p = cube_face_point(d);
    return layout_point(layout, shape, cell_rect(layout, shape, p.face, width, height), p);
}

// Whether a picture of `width` x `height` is a whole number of square
// faces of `layout` (the equi-angular layout: three by two cells of any
// size, its borders included). Says why not in `why`.
inline bool layout_fits(CubeLayout layout, int width, int height, const char*& why) {
    const LayoutShape shape = layout_shape(layout);
    if (layout == CubeLayout::eac) {
        why = "not an equi-angular cube map, which is 3 x 2 cells with 2-pixel borders: its width a multiple of 3 "
              "and at least 9, its height a multiple of 2 and at least 10";
        return width % 3 == 0 && height % 2 == 0 && width >= 9 && height >= 10;
    }
    why = "not a whole number of square faces";
    if (width % shape.columns != 0 || height % shape.rows != 0) return false;
    return width / shape.columns == height / shape.rows;
}

} // namespace korvalx::render

#endif
