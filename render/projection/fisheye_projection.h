// SPDX-License-Identifier: Apache-2.0
// The fisheye picture's mappings (projection/fisheye.cpp's row), inline for
// callers that know the projection is a fisheye picture's.
#ifndef KORVALX_RENDER_PROJECTION_FISHEYE_PROJECTION_H
#define KORVALX_RENDER_PROJECTION_FISHEYE_PROJECTION_H

#include "projection/fisheye_picture.h"
#include "projection/projection.h"

namespace korvalx::render {

inline Spot fisheye_spot_inline(const PictureGeometry& g, Dir d) {
    const FisheyePoint p = fisheye_picture_point(d, g.radians_per_radius, g.width, g.height);
    return Spot{p.inside, 0, p.x, p.y};
}

inline bool fisheye_shows_inline(const PictureGeometry& g, float u, float v) { return u * u + v * v <= g.rim_sq; }

// The row's, which are these.
Spot fisheye_spot(const PictureGeometry& g, Dir d);
bool fisheye_spot_in_region(const PictureGeometry& g, int region, Dir d, Spot& s);
bool fisheye_shows(const PictureGeometry& g, int region, float u, float v);

} // namespace korvalx::render

#endif
