// SPDX-License-Identifier: Apache-2.0
// What a traced ray sees: an equirectangular image, a cube map or fisheye
// picture (env/projected_environment.h), or the built-in calibration sky.
// Lookups are const and safe on any number of threads.
#ifndef KORVALX_RENDER_ENV_ENVIRONMENT_H
#define KORVALX_RENDER_ENV_ENVIRONMENT_H

#include "env/equirect.h"

#include <memory>

namespace korvalx::render {

// Linear light, colour multiplied by alpha.
struct Rgba {
    float r, g, b, a;
};

// How much of the world one sample covers: the change of its unit world
// direction to the neighbouring samples across and up (one sample spacing).
struct Footprint {
    Dir across, up;
};

class Environment {
  public:
    virtual ~Environment() = default;
    // `dir` is unit length. With a footprint, the result is the average over
    // it (a box filter over the sample's area); without, the point value.
    virtual Rgba lookup(Dir dir, const Footprint* footprint) const = 0;
    // True when footprints change what lookup returns, so that the renderer
    // should find them.
    virtual bool wants_footprint() const = 0;
};

// Latitude-longitude grid every 15 degrees, the horizon, and the six axis
// directions marked: front -z green, back +z magenta, right +x red, left -x
// cyan, up +y yellow, down -y blue. Its colours are sRGB values, so a PNG of
// it shows exactly them.
std::unique_ptr<Environment> calibration_sky();

} // namespace korvalx::render

#endif
