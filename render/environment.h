// What a traced ray sees: an equirectangular image through OpenImageIO's
// texture system, or the built-in calibration sky.
//
// World orientation (right-handed, y up): the camera looks down -z when not
// rotated. The centre of an equirectangular image faces -z (front), its left
// and right edges +z (behind), its top row +y (up); turning right (+x) moves
// right across the image.
#ifndef KORVALX_RENDER_ENVIRONMENT_H
#define KORVALX_RENDER_ENVIRONMENT_H

#include <array>
#include <memory>
#include <string>

namespace korvalx::render {

using Rgb = std::array<float, 3>;
struct Dir {
    float x, y, z;
};

class Environment {
  public:
    virtual ~Environment() = default;
    // Per-thread lookup state; one per render thread.
    class Thread {
      public:
        virtual ~Thread() = default;
        // `dir` is unit length; d_dx, d_dy its change to the neighbouring
        // samples (zero when unknown). False when the lookup failed.
        virtual bool lookup(Dir dir, Dir d_dx, Dir d_dy, Rgb& colour) = 0;
    };
    virtual std::unique_ptr<Thread> make_thread() = 0;
    // True when lookups filter over the ray's footprint, so the renderer
    // should work out ray differentials.
    virtual bool wants_differentials() const = 0;
    // Reads whatever the lookups need before the render threads start, so
    // that they do not wait on each other for it. False when that failed.
    virtual bool prepare() { return true; }
    // Empty, or why lookups failed (e.g. a file that turned out corrupt).
    virtual std::string error() = 0;
};

enum class MipLevels { automatic, on, off };

// Checks that `path` is a readable image and prepares lookups; throws
// std::runtime_error naming the file otherwise. MIP levels let lookups
// filter over large footprints; `automatic` builds them for scanline images
// more than twice as wide as the picture.
std::unique_ptr<Environment> open_image_environment(const std::string& path, MipLevels mip,
                                                    int output_width);

// Latitude-longitude grid every 15 degrees, the horizon, and the six axis
// directions marked: front -z green, back +z magenta, right +x red, left -x
// cyan, up +y yellow, down -y blue.
std::unique_ptr<Environment> calibration_sky();

} // namespace korvalx::render

#endif
