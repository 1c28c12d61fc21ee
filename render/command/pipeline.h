// SPDX-License-Identifier: Apache-2.0
// The frames of a run, one after another, overlapped: the next frame's
// environment is read and the last frame's picture written while a frame
// renders.
#ifndef KORVALX_RENDER_COMMAND_PIPELINE_H
#define KORVALX_RENDER_COMMAND_PIPELINE_H

#include "command/session.h"

namespace korvalx::render {

// How many threads render and how many frames are read ahead of the one
// rendering, when a run reads a sequence of files: each frame ahead decodes
// on a thread of its own beside the render (a PNG's inflate is serial), the
// more at once the more threads render. `asked` is --threads (0: not
// given), `cores` those the process may run on.
struct ThreadShare {
    unsigned workers = 1;
    std::size_t files_ahead = 1;
};
ThreadShare share_threads(unsigned asked, unsigned cores, bool reads_files_ahead);

// Renders every frame the route asks for (skipping those --skip-existing
// finds) and returns how many it rendered. A failed frame throws naming
// it, after every frame before it has been written; a closed output pipe
// throws OutputClosed.
int render_frames(Session& session);

} // namespace korvalx::render

#endif
