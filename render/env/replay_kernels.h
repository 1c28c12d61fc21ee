// SPDX-License-Identifier: Apache-2.0
// The replay of an equirectangular texture's kept lookups, a run at a time.
#ifndef KORVALX_RENDER_ENV_REPLAY_KERNELS_H
#define KORVALX_RENDER_ENV_REPLAY_KERNELS_H

#include "env/environment.h"
#include "env/replay_source.h"
#include "env/replay_stream.h"
#include "env/texture.h"

#include <cstddef>

namespace korvalx::render {

// ReplaySource::replay for `environment`, an image of `texture` whose
// replay is `source`: the texels of a run of box lookups are fetched before
// they are summed, so the reads of many samples overlap instead of waiting
// on memory one after another.
void replay_lookups(const Texture& texture, const Environment& environment, const ReplaySource& source,
                    ReplayReader& reader, Rgba* out, std::size_t count);

} // namespace korvalx::render

#endif
