// SPDX-License-Identifier: Apache-2.0
#include "replay/replay_kernels.h"

#include "env/texel.h"
#include "env/texel_sums.h"

#include <algorithm>

namespace korvalx::render {

// Looks up the next `count` samples in two passes over the same stretch of the stream. The first
// walks a copy of the reader and prefetches the level-0 texels that boxes and grids will read; the
// second advances the caller's reader and writes one colour a sample to `out`. The reader must
// have `count` samples left, and `out` room for as many.
void replay_lookups(const Texture& texture, const Environment& environment, const ReplaySource& source,
                    ReplayReader& reader, Rgba* out, std::size_t count) {
    using Kind = ReplayReader::Kind;
    // Level 0 as the float form its boxes and level-0 grids read fastest.
    const TextureLevel& level = texture.replay_base();
    // Four channels a texel: with 2-byte samples a texel takes 8 bytes, so column 10 starts 80
    // bytes into its row.
    const std::size_t texel_bytes = 4 * sample_bytes(level.type);
    ReplayReader ahead = reader;
    for (std::size_t i = 0; i < count; ++i) {
        // Each case must take its sample whole, even when nothing is prefetched, or `ahead` would
        // read the next kind from the wrong place.
        switch (ahead.kind()) {
        case Kind::box:
        case Kind::wide_box: {
            std::int32_t first_x = 0, first_y = 0;
            int nx = 0, ny = 0;
            ahead.take_box_weights(first_x, first_y, nx, ny);
            // The last column is inclusive: first_x 10 and nx 4 end at 13. Both ends are wrapped
            // separately, as a box over the seam has them at opposite ends of the row.
            const int left = wrapped_column(first_x, level.width), right = wrapped_column(first_x + nx - 1, level.width);
            for (int j = 0; j < ny; ++j) {
                // A box may reach past the top or bottom, where the edge row stands in: row -1
                // becomes row 0.
                const unsigned char* row = level_row(level, std::clamp(first_y + j, 0, level.height - 1));
                prefetch(row + static_cast<std::size_t>(left) * texel_bytes);
                prefetch(row + static_cast<std::size_t>(right) * texel_bytes);
            }
            break;
        }
        case Kind::grid: {
            std::int32_t first_x = 0, first_y = 0;
            int grid_level = 0, nx = 0, ny = 0;
            ahead.take_grid_weights(first_x, first_y, grid_level, nx, ny);
            // The sample is already taken, so leaving here keeps `ahead` in step; `level` holds
            // level 0 only.
            if (grid_level != 0) break;
            const int left = wrapped_column(first_x, level.width), right = wrapped_column(first_x + nx - 1, level.width);
            for (int j = 0; j < ny; ++j) {
                const unsigned char* row = level_row(level, first_y + j);
                prefetch(row + static_cast<std::size_t>(left) * texel_bytes);
                prefetch(row + static_cast<std::size_t>(right) * texel_bytes);
            }
            break;
        }
        case Kind::clear: ahead.take_clear(); break;
        case Kind::colour: ahead.take_colour(); break;
        case Kind::step: ahead.take_step(); break;
        default: {
            Dir dir;
            Footprint footprint;
            ahead.take_full(dir, footprint);
        }
        }
    }
    with_texel_reader(level, [&](auto read) {
        for (std::size_t i = 0; i < count; ++i) {
            const Kind kind = reader.kind();
            if (kind == Kind::box || kind == Kind::wide_box) {
                std::int32_t first_x = 0, first_y = 0;
                int nx = 0, ny = 0;
                const unsigned char* weights = reader.take_box_weights(first_x, first_y, nx, ny);
                // The first weights take 4 bytes a column, so with nx 3 the second run starts at
                // byte 12.
                out[i] = to_rgba(box_with(level, read, first_x, first_y, nx, ny, weights, weights + 4 * nx));
            } else if (kind == Kind::grid && reader.grid_level() == 0) {
                std::int32_t first_x = 0, first_y = 0;
                int grid_level = 0, nx = 0, ny = 0;
                const unsigned char* weights = reader.take_grid_weights(first_x, first_y, grid_level, nx, ny);
                out[i] = to_rgba(grid_with(level, read, first_x, first_y, nx, ny, weights));
            } else {
                // Grids of other levels come here too, with `reader` still before the sample.
                out[i] = reader.next(environment, &source);
            }
        }
    });
}

} // namespace korvalx::render
