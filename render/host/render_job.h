// SPDX-License-Identifier: Apache-2.0
// The job of one render: what every trace of its samples reads, the same
// from its first sample to its last. The command makes it, the tile loop
// hands it to each thread's trace.
#ifndef KORVALX_RENDER_HOST_RENDER_JOB_H
#define KORVALX_RENDER_HOST_RENDER_JOB_H

#include "env/environment.h"
#include "host/aov.h"
#include "host/parameter_record.h"
#include "host/shader_library.h"

namespace korvalx::render {

struct Rotation {
    float m[3][3];
    bool identity;
};

// Everything that stays the same for a whole render.
struct PictureGeometry;

struct RenderJob {
    LensShaderFn shader = nullptr;
    ParameterRecord* parameters = nullptr;
    const Environment* environment = nullptr;
    Rotation rotation{};
    Aov aov = Aov::colour;
    bool footprints = false;    // the environment filters over each sample's footprint
    float sample_spacing_x = 1; // raster distance between neighbouring samples
    float sample_spacing_y = 1;
    int remap_width = 0, remap_height = 0; // the source frame of Aov::remap
    bool store_pixels = true;   // false: only the lookups are wanted (kept in a lookup cache)
    int rim_samples = 1;        // render the pixels the lens's edge crosses again with this many samples
    // The renderer's own spherical camera's picture (--lens c3x2, ...):
    // samples in two of its regions (cube faces) are no neighbours, their
    // rays being apart however near they lie.
    const PictureGeometry* lens_regions = nullptr;
};

} // namespace korvalx::render

#endif
