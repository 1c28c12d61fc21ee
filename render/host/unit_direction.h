// SPDX-License-Identifier: Apache-2.0
// A traced vector as the unit direction a ray follows: the one rule the
// trace and the footprint probe share.
#ifndef KORVALX_RENDER_HOST_UNIT_DIRECTION_H
#define KORVALX_RENDER_HOST_UNIT_DIRECTION_H

#include "env/equirect.h"
#include "korvalx_host_api.h"

#include <cmath>

namespace korvalx::render {

// A ray's direction as a unit vector, when it has one.
inline bool unit_direction(const Vector3f& v, Dir& out) {
    const double x = v.x, y = v.y, z = v.z;
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0.0) || !(length <= 1e300)) return false;
    const double inverse = 1.0 / length;
    out = Dir{static_cast<float>(x * inverse), static_cast<float>(y * inverse), static_cast<float>(z * inverse)};
    return std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z);
}

} // namespace korvalx::render

#endif
