// SPDX-License-Identifier: Apache-2.0
#include "film/camera.h"

#include "host/trace_context.h"
#include "projection/projection.h"
#include "host/unit_direction.h"

#include <cmath>

namespace korvalx::render {

// The matrices are built and multiplied in double, and only the finished product is narrowed to
// float. With yaw 90 alone, the view axis (0, 0, -1) goes through ry to (-1, 0, 0), a turn to the
// left; with pitch 90 alone, rx takes it to (0, 1, 0), straight up.
Rotation camera_to_world(const std::array<double, 3>& degrees) {
    constexpr double kRadians = 3.141592653589793 / 180.0;
    const double yaw = degrees[0] * kRadians, pitch = degrees[1] * kRadians, roll = degrees[2] * kRadians;
    // Roll about the view axis first, then pitch (positive looks up), then
    // yaw (positive turns left).
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch),
                 cr = std::cos(roll), sr = std::sin(roll);
    const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double rx[3][3] = {{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}};
    const double rz[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}};
    // Both products are summed in place, so they must start at zero.
    double a[3][3] = {}, b[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) a[i][j] += ry[i][k] * rx[k][j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) b[i][j] += a[i][k] * rz[k][j];
    Rotation out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.m[i][j] = static_cast<float>(b[i][j]);
    // Tested on the angles rather than the matrix, so a yaw of 360 is not flagged even though its
    // matrix is almost the identity.
    out.identity = degrees[0] == 0.0 && degrees[1] == 0.0 && degrees[2] == 0.0;
    return out;
}

namespace {

// The cast is unchecked: host_data must point to a TraceContext.
TraceContext& context_of(RenderState* state) { return *static_cast<TraceContext*>(state->host_data); }

Dir minus(Dir a, Dir b) { return Dir{a.x - b.x, a.y - b.y, a.z - b.z}; }

// The world direction the shader traces `dx`, `dy` away, if it traces one.
bool probe(RenderState* state, float dx, float dy, Dir& out) {
    TraceContext& ctx = context_of(state);
    // The copy keeps the caller's raster position intact, but its host_data still points to the
    // same context, which is how the shader's traced direction gets back here.
    RenderState neighbour = *state;
    neighbour.raster_x += dx;
    neighbour.raster_y += dy;
    ctx.probing = true;
    // Cleared before each run, so that a direction left by an earlier probe cannot pass for this
    // one.
    ctx.probe_traced = false;
    ColorRgba scratch{};
    ctx.job->shader(&scratch, &neighbour, ctx.job->parameters->block());
    ctx.probing = false;
    return ctx.probe_traced && unit_direction(Vector3f{ctx.probe_dir.x, ctx.probe_dir.y, ctx.probe_dir.z}, out);
}

// The change of direction to the neighbour `dx`, `dy` away, probing ahead
// and, at the rim, behind.
bool probed_side(RenderState* state, Dir centre, float dx, float dy, Dir& side) {
    Dir other{};
    // Ahead in another region of the camera's picture (a cube face's edge):
    // behind.
    const PictureGeometry* regions = context_of(state).job->lens_regions;
    const bool apart = regions != nullptr && lens_region(*regions, state->raster_x + dx, state->raster_y + dy) !=
                                                 lens_region(*regions, state->raster_x, state->raster_y);
    if (!apart && probe(state, dx, dy, other)) {
        side = minus(other, centre);
        return true;
    }
    if (probe(state, -dx, -dy, other)) {
        side = minus(centre, other);
        return true;
    }
    return false;
}

} // namespace

bool find_footprint(RenderState* state, Dir centre, Footprint& footprint) {
    TraceContext& ctx = context_of(state);
    const RenderJob& job = *ctx.job;
    // Later samples of a pixel reuse its first result, failure included. This function only sets
    // the found flag, so it has to be cleared before the next pixel starts.
    if (ctx.footprint_per_pixel && ctx.pixel_footprint_found) {
        footprint = ctx.pixel_footprint;
        return ctx.pixel_footprint_valid;
    }
    bool across = false, up = false;
    // A direction already traced costs one subtraction, while a probe costs one or two shader
    // runs.
    if (ctx.across_neighbour != nullptr) {
        footprint.across = minus(centre, *ctx.across_neighbour);
        across = true;
    } else {
        across = probed_side(state, centre, job.sample_spacing_x, 0.0f, footprint.across);
    }
    if (ctx.below_neighbour != nullptr) {
        footprint.up = minus(centre, *ctx.below_neighbour);
        up = true;
    } else {
        up = probed_side(state, centre, 0.0f, job.sample_spacing_y, footprint.up);
    }
    // A sample with one neighbour only (a sliver of the disc) is taken as
    // square.
    if (across && !up) footprint.up = Dir{0, 0, 0};
    if (up && !across) footprint.across = Dir{0, 0, 0};
    const bool valid = across || up;
    if (ctx.footprint_per_pixel) {
        // A failure is stored too; otherwise each sample of such a pixel could repeat up to four
        // shader runs.
        ctx.pixel_footprint_found = true;
        ctx.pixel_footprint_valid = valid;
        ctx.pixel_footprint = footprint;
    }
    return valid;
}

} // namespace korvalx::render
