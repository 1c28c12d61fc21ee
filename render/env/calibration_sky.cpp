// SPDX-License-Identifier: Apache-2.0
#include "env/environment.h"
#include "io/colour.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace korvalx::render {
namespace {

using Rgb = std::array<float, 3>;

// Procedural: antialiasing comes from --spp rather than a footprint.
class CalibrationSky final : public Environment {
  public:
    Rgba lookup(Dir d, const Footprint*) const override {
        constexpr float kPi = 3.14159265358979f;
        constexpr float kDegree = kPi / 180.0f;
        const float latitude = std::asin(std::clamp(d.y, -1.0f, 1.0f));
        // 0 at the front (-z), growing towards the right (+x).
        const float longitude = std::atan2(d.x, -d.z);

        // Sky above the horizon, ground below.
        Rgb c = latitude >= 0.0f ? Rgb{0.35f + 0.25f * d.y, 0.55f + 0.2f * d.y, 0.85f}
                                 : Rgb{0.45f, 0.38f + 0.1f * d.y, 0.3f};
        // Grid lines every 15 degrees of latitude and of longitude, of
        // constant angular width.
        const float line = 0.35f * kDegree;
        const float grid_step = 15.0f * kDegree;
        const float lat_off = std::fabs(latitude - grid_step * std::round(latitude / grid_step));
        const float lon_off =
            std::fabs(longitude - grid_step * std::round(longitude / grid_step)) * std::cos(latitude);
        if (lat_off < line || lon_off < line) c = Rgb{0.1f, 0.1f, 0.12f};
        if (std::fabs(latitude) < 2.0f * line) c = Rgb{1.0f, 1.0f, 1.0f};

        struct Marker {
            Dir axis;
            Rgb colour;
        };
        static const Marker kMarkers[] = {
            {{0, 0, -1}, {0.1f, 0.9f, 0.1f}},  // front
            {{0, 0, 1}, {0.9f, 0.1f, 0.9f}},   // back
            {{1, 0, 0}, {0.95f, 0.1f, 0.1f}},  // right
            {{-1, 0, 0}, {0.1f, 0.9f, 0.9f}},  // left
            {{0, 1, 0}, {1.0f, 0.9f, 0.1f}},   // up
            {{0, -1, 0}, {0.1f, 0.2f, 0.95f}}, // down
        };
        for (const Marker& m : kMarkers) {
            const float cosine = d.x * m.axis.x + d.y * m.axis.y + d.z * m.axis.z;
            if (cosine > std::cos(8.0f * kDegree)) {
                // A disc with a dark ring, so it reads on any background.
                c = cosine > std::cos(6.5f * kDegree) ? m.colour : Rgb{0.0f, 0.0f, 0.0f};
            }
        }
        return Rgba{linear(c[0]), linear(c[1]), linear(c[2]), 1.0f};
    }
    bool wants_footprint() const override { return false; }

  private:
    static float linear(float srgb) { return static_cast<float>(srgb_to_linear(srgb)); }
};

} // namespace

std::unique_ptr<Environment> calibration_sky() { return std::make_unique<CalibrationSky>(); }

} // namespace korvalx::render
