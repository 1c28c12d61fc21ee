// SPDX-License-Identifier: Apache-2.0
// 16-bit binary PGM (P5, maxval 65535, big-endian samples): the map format
// of ffmpeg's remap filter.
#ifndef KORVALX_RENDER_IO_PGM_H
#define KORVALX_RENDER_IO_PGM_H

#include "io/image.h"

#include <cstdint>
#include <vector>

namespace korvalx::render {

// `values`: width x height, rows top first.
void write_pgm16(int width, int height, const std::vector<std::uint16_t>& values, ByteSink& sink);

} // namespace korvalx::render

#endif
