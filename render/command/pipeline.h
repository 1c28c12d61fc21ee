// SPDX-License-Identifier: Apache-2.0
// The frames of a run, one after another, overlapped: the next frame's
// environment is read and the last frame's picture written while a frame
// renders.
#ifndef KORVALX_RENDER_COMMAND_PIPELINE_H
#define KORVALX_RENDER_COMMAND_PIPELINE_H

#include "command/session.h"

namespace korvalx::render {

// Renders every frame the plan asks for (skipping those --skip-existing
// finds) and returns how many it rendered. A failed frame throws naming
// it, after every frame before it has been written; a closed output pipe
// throws OutputClosed.
int render_frames(Session& session);

} // namespace korvalx::render

#endif
