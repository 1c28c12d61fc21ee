// SPDX-License-Identifier: Apache-2.0
// The camera's part of a sample: the rotation into the world, and the
// footprint a sample covers, from the rays of its neighbours.
#ifndef KORVALX_RENDER_FILM_CAMERA_H
#define KORVALX_RENDER_FILM_CAMERA_H

#include "env/environment.h"
#include "host/render_job.h"
#include "korvalx_host_api.h"

#include <array>

namespace korvalx::render {

// world = Ry(yaw) * Rx(pitch) * Rz(roll) * camera, angles in degrees.
Rotation camera_to_world(const std::array<double, 3>& yaw_pitch_roll_degrees);

// The change of the sample's direction `centre` to its neighbours across
// and up: from the neighbours the film traced just before it, or else from
// probes, the shader run again a sample spacing away (as a camera makes a
// ray differential). False when the sample has no neighbour a ray leaves
// from. A FootprintFn.
bool find_footprint(RenderState* state, Dir centre, Footprint& footprint);

} // namespace korvalx::render

#endif
