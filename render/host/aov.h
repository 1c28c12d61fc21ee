// SPDX-License-Identifier: Apache-2.0
// What a render writes of each sample: the colour its rays see, or one of
// the arbitrary output variables the trace records instead.
#ifndef KORVALX_RENDER_HOST_AOV_H
#define KORVALX_RENDER_HOST_AOV_H

namespace korvalx::render {

enum class Aov {
    colour,    // what the rays see
    direction, // the camera-space direction each sample's shader traced
    stmap,     // where each ray looks in the equirectangular environment
    remap,     // the nearest source pixel of each ray, for ffmpeg's remap filter
};

} // namespace korvalx::render

#endif
