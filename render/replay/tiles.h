// SPDX-License-Identifier: Apache-2.0
// The tiles of a picture: the order it is rendered in, and so the order
// its lookups are kept in, tile by tile (a plan file's streams as well).
#ifndef KORVALX_RENDER_REPLAY_TILES_H
#define KORVALX_RENDER_REPLAY_TILES_H

#include <algorithm>
#include <cstddef>

namespace korvalx::render {

// The picture is rendered in square tiles of this side, in raster order,
// each tile's pixels in raster order: what the cache keeps tile by tile.
constexpr int kTileSide = 32;
inline std::size_t tile_count_of(int width, int height) {
    return static_cast<std::size_t>((width + kTileSide - 1) / kTileSide) *
           static_cast<std::size_t>((height + kTileSide - 1) / kTileSide);
}
// The pixels of tile `tile` of a picture.
inline std::size_t tile_pixels_of(int width, int height, std::size_t tile) {
    const std::size_t across = static_cast<std::size_t>((width + kTileSide - 1) / kTileSide);
    const int x0 = static_cast<int>(tile % across) * kTileSide, y0 = static_cast<int>(tile / across) * kTileSide;
    return static_cast<std::size_t>(std::min(kTileSide, width - x0)) *
           static_cast<std::size_t>(std::min(kTileSide, height - y0));
}

} // namespace korvalx::render

#endif
