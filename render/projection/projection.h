// SPDX-License-Identifier: Apache-2.0
// What a picture of the sphere holds: one row of the registry a projection,
// each in a file of its own (render/projection/NAME.cpp) with both
// directions side by side as pure functions over plain values (a
// direction to the texel that shows it, a texel to the direction it
// shows) and its facts: its names, which sizes fit, how it is described
// in messages and --help, its field of view. Nothing of the renderer:
// the environment (env/projected_environment.cpp), the option parser,
// the messages and --help read everything from here.
//
// Texel coordinates are those of level 0 of the picture: x across, y down,
// texel (i, j) covers [i, i+1) x [j, j+1) and holds the value at its
// centre. A picture is cut into regions (a cube map's faces, a dual
// fisheye's two lenses; one for the others): a region's mapping runs on
// past its edges, so that a footprint's sides can be measured round its
// centre even where they reach beyond.
#ifndef KORVALX_RENDER_PROJECTION_PROJECTION_H
#define KORVALX_RENDER_PROJECTION_PROJECTION_H

#include "env/equirect.h"
#include "projection/cube_map.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalx::render {

// Where a direction lies: its region and texel coordinates, and whether
// the picture shows it at all.
struct Spot {
    bool inside;
    int face; // the region
    float x, y;
};

// A picture's size and options, and what its projection made of them once:
// each region's texels and the constants its mappings use.
struct PictureGeometry {
    int width = 0, height = 0;
    double fov_degrees = 180.0; // for projections that take --env-fov
    int regions = 1;
    CellRect rects[kCubeFaces]{};
    // Cube maps.
    CubeLayout layout = CubeLayout::faces;
    LayoutShape shape{};
    // Fisheye pictures: half the field of view, in radians, and the square
    // of the disc's radius in raster units.
    float radians_per_radius = 0.0f;
    float rim_sq = 1.0f;
    // Flat pictures: the image plane's half-extent across and down at
    // distance 1.
    float half_across = 1.0f, half_down = 1.0f;
};

struct Projection {
    // Facts.
    const char* name;
    const char* aliases[2];  // other names --env-projection takes (or null)
    const char* holds;       // what --env holds, for --help and messages
    const char* noun;        // "c3x2 cube map", for notes
    bool panorama;           // an equirectangular panorama: read by the panorama's own lookups,
                             // ST and remap maps and kept plans address it
    bool six_files;          // one picture a cube face: {face} in --env
    bool continues_across_edges; // a region's texels run on into the next region's (cube faces)
    bool takes_fov;          // --env-fov
    double fov_default;      // without it
    double fov_most;         // the largest --env-fov it takes
    bool fov_most_included;
    // Why a picture of width x height cannot be this projection; empty
    // when it can.
    std::string (*misfit)(int width, int height);
    // A doubt about a picture of this size that fits ("2:1, the shape of a
    // panorama"), for a note; empty when none.
    std::string (*doubt)(int width, int height);
    // Whether a picture of this shape read without --env-projection
    // probably holds this projection, for a note.
    bool (*shaped_like)(int width, int height);
    // What --stats says the picture was read as.
    std::string (*describe)(const PictureGeometry& g);

    // The two directions.
    PictureGeometry (*geometry)(int width, int height, double fov_degrees);
    // Direction to texel: where `d` (any length, not zero) lies.
    Spot (*spot)(const PictureGeometry& g, Dir d);
    // The same on `region`'s mapping continued beyond it; false where `d`
    // does not meet it at all (behind a face's plane).
    bool (*spot_in_region)(const PictureGeometry& g, int region, Dir d, Spot& s);
    // Texel to direction: the direction (any length) that texel
    // coordinates (x, y) show, on `region`'s mapping continued, or, with
    // region -1, in the region they lie in; false where they show nothing.
    bool (*direction)(const PictureGeometry& g, int region, float x, float y, Dir& d);
    // Whether a point of `region` at u = 2x/W - 1, v = 2y/H - 1 across the
    // whole picture shows anything (a fisheye's disc), for filters whose
    // taps are laid out in texels.
    bool (*shows)(const PictureGeometry& g, int region, float u, float v);
    // The deepest MIP level whose texels each stay within one region.
    int (*levels_apart)(const PictureGeometry& g, int level_count);
    // For projections whose regions overlap (a dual fisheye's lenses): the
    // spot of the same direction in the other region and the weight it
    // takes in the blend, 0 where it does not show `d`.
    float (*blend)(const PictureGeometry& g, Dir d, const Spot& first, Spot& other);
    // Its faces may be laid out in another order and turned, as ffmpeg's
    // in_forder and in_frot say (--env-face-order, --env-face-rotation).
    bool takes_face_order;
};

// The registry, in the order --help lists them.
const std::vector<const Projection*>& projections();
// By name or alias; null for any other.
const Projection* projection_named(const std::string& name);
// The panorama's (the default).
const Projection& equirect_projection();
// Its place in the registry, for keys.
int projection_index(const Projection& p);
// "equirect, c3x2, ... or flat": for messages.
std::string projection_names();
// Those taking --env-fov: "fisheye, dfisheye or flat".
std::string fov_projection_names();
// The lines of --help for --env-projection and --env-fov.
std::string projection_help();

// Whether the renderer's own spherical camera writes pictures of `p`
// (--lens NAME): any but those that take a field of view.
bool renders_as_lens(const Projection& p);

// The region of a picture of `g` that raster position (x, y) of a render
// of its size lies in (raster y grows upward; beyond every region, the
// nearest).
int lens_region(const PictureGeometry& g, float raster_x, float raster_y);

// Whether `order` is six letters of r l u d f b, each once (ffmpeg's
// in_forder), and `rotation` six digits 0 to 3 (in_frot); empty: the
// layout's own.
bool valid_face_order(const std::string& order);
bool valid_face_rotation(const std::string& rotation);
// Lays a cube map's faces out as `order` and `rotation` say: the face
// whose letter is at place p (the cells in reading order) is in cell p,
// turned a quarter clockwise for each step of rotation p.
void reorder_faces(PictureGeometry& g, const std::string& order, const std::string& rotation);

// Shared by the projections' files.
std::string no_misfit(int width, int height);
std::string no_doubt(int width, int height);
bool never_shaped(int width, int height);
int every_level(const PictureGeometry& g, int level_count);
bool shows_everything(const PictureGeometry& g, int region, float u, float v);
PictureGeometry whole_picture(int width, int height, double fov_degrees);

} // namespace korvalx::render

#endif
