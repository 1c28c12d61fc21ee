// SPDX-License-Identifier: Apache-2.0
// Writes the expected directions of a small traced image, as the Linux build
// computes them, for the Windows DLL's test host to compare against.
// One sample per line, every float as its bit pattern in hex:
//   raster_x raster_y resolution_x resolution_y fov offset_x offset_y offset_z
//   flip_x flip_y inside dir_x dir_y dir_z
#include "bit_patterns.h"
#include "fisheye_mapping.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

using korvalx::test::bits;

void line(float rx, float ry, int w, int h, float fov, korvalx::Float3 o, bool fx, bool fy) {
    const korvalx::FisheyeSample s = korvalx::fisheye_map(rx, ry, w, h, fov, o);
    const bool inside = s.verdict == korvalx::Verdict::inside;
    const korvalx::Float3 d = inside ? korvalx::apply_flips(s.dir_camera, fx, fy) : korvalx::Float3{0, 0, 0};
    std::printf("%08x %08x %d %d %08x %08x %08x %08x %d %d %d %08x %08x %08x\n", bits(rx), bits(ry), w, h, bits(fov),
                bits(o.x), bits(o.y), bits(o.z), fx, fy, inside, bits(d.x), bits(d.y), bits(d.z));
}

} // namespace

int main() {
    struct Settings {
        float fov;
        korvalx::Float3 offset;
        bool flip_x, flip_y;
    } const settings[] = {
        {180.0f, {0, 0, 0}, false, false},
        {220.0f, {0.125f, -0.25f, 0.5f}, true, false},
        {360.0f, {0, 0, 0}, false, true},
        {-90.0f, {0.5f, 0.5f, 0.5f}, true, true},
    };
    // A 32 x 24 image at pixel centres, for each setting.
    for (const Settings& s : settings)
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 32; ++x) line(x + 0.5f, y + 0.5f, 32, 24, s.fov, s.offset, s.flip_x, s.flip_y);
    // The edges of the mapping: centre, axes, the band right of the centre
    // line, the rim, non-finite parameters.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float rasters[][2] = {{50, 50}, {75, 50}, {50, 75}, {25, 50}, {50, 25}, {50.0001f, 60}, {100, 50}, {99.5f, 50}};
    for (const auto& r : rasters) line(r[0], r[1], 100, 100, 180.0f, {0, 0, 0}, false, false);
    line(99.5f, 50, 100, 100, 360.0f, {0, 0, 0}, false, false);
    line(75, 50, 100, 100, nan, {0, 0, 0}, false, false);
    line(75, 50, 100, 100, 180.0f, {0, std::numeric_limits<float>::infinity(), 0}, false, false);
    line(50, 50, 0, 100, 180.0f, {0, 0, 0}, false, false);
    return 0;
}
