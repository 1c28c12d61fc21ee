// SPDX-License-Identifier: Apache-2.0
// What the stand-in renderer keeps for one render thread while a shader
// runs: the render state's host_data points here, and the renderer
// functions (renderer_functions.cpp) read and fill it.
#ifndef KORVALX_RENDER_HOST_TRACE_CONTEXT_H
#define KORVALX_RENDER_HOST_TRACE_CONTEXT_H

#include "environment.h"
#include "korvalx_host_api.h"
#include "parameter_record.h"
#include "shader_library.h"

#include <array>
#include <cstdint>

namespace korvalx::render {

enum class Aov {
    colour,    // what the rays see
    direction, // the camera-space direction each sample's shader traced
    stmap,     // where each ray looks in the equirectangular environment
    remap,     // the nearest source pixel of each ray, for ffmpeg's remap filter
};

struct Rotation {
    float m[3][3];
    bool identity;
};

// world = Ry(yaw) * Rx(pitch) * Rz(roll) * camera, angles in degrees.
Rotation camera_to_world(const std::array<double, 3>& yaw_pitch_roll_degrees);

// Everything that stays the same for a whole render.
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
    bool store_pixels = true;   // false: only the rays are wanted (kept in a ray cache)
    int rim_samples = 1;        // render the pixels the lens's edge crosses again with this many samples
};

struct TraceContext {
    const RenderJob* job = nullptr;
    // Neighbouring samples traced just before this one (raster x - 1 and
    // raster y - 1), when the scheduler knows them: their footprint then
    // costs nothing. Null when unknown; the trace then probes the shader.
    const Dir* across_neighbour = nullptr;
    const Dir* below_neighbour = nullptr;
    // With several samples a pixel, one footprint serves all of them.
    bool footprint_per_pixel = false;
    bool pixel_footprint_found = false;
    bool pixel_footprint_valid = false;
    Footprint pixel_footprint{};
    // A probe is the shader run at a neighbouring raster position; its
    // trace only records the direction.
    bool probing = false;
    bool probe_traced = false;
    Dir probe_dir{};
    // The sample being rendered, as its trace left it.
    bool traced = false;   // the shader called mi_trace_eye
    bool saw = false;      // ... with a direction a ray can follow
    int traces = 0;        // how often it did (a lens may trace more than once)
    Vector3f dir_camera{}; // what the shader handed to mi_vector_from_camera
    Dir dir_world{};       // unit length, when `saw`
    bool filtered = false; // the lookup had a footprint ...
    Footprint footprint{}; // ... this one
    LookupStep step{};     // how the lookup was made
    ResolvedStep resolved; // ... and the texels it read
    ColorRgba trace_result{}; // what the trace wrote
    // Counted over the render.
    std::uint64_t traced_samples = 0;
    std::uint64_t seen_samples = 0;
    std::uint64_t parameter_evaluations = 0;
};

} // namespace korvalx::render

#endif
