// SPDX-License-Identifier: Apache-2.0
#include "env/replay_kernels.h"

#include "env/texel.h"
#include "env/texel_sums.h"

#include <algorithm>

namespace korvalx::render {
namespace {

// The next sample if it is a box of `NX` x `NY` float texels that neither
// wraps nor meets a pole: its value, and the reader past it.
template <int NX, int NY> inline bool take_box_inside(const TextureLevel& level, ReplayReader& reader, Rgba& out) {
    std::int32_t first_x = 0, first_y = 0;
    const unsigned char* weights = nullptr;
    ReplayReader at = reader;
    if (!at.take_narrow_box<NX, NY>(first_x, first_y, weights) || !box_inside(level, first_x, first_y, NX, NY)) {
        return false;
    }
    reader = at;
    const TexelReader<SampleType::f32, false> read{nullptr, 0.0f};
    out = to_rgba(box_sum_inside<NX, NY>(level, read, first_x, first_y, NX, NY, weights, weights + 4 * NX));
    return true;
}

// The rows of a box clear of the seam and the poles, fetched ahead at their
// first and last texels.
inline void fetch_box_rows(const TextureLevel& level, std::size_t texel_bytes, std::int32_t first_x,
                           std::int32_t first_y, int nx, int ny) {
    const unsigned char* row = level_row(level, first_y) + static_cast<std::size_t>(first_x) * texel_bytes;
    const std::size_t last = static_cast<std::size_t>(nx - 1) * texel_bytes;
    for (int j = 0; j < ny; ++j, row += level.row_bytes) {
        prefetch(row);
        prefetch(row + last);
    }
}

// The next sample if it is a box of a size most are, clear of the seam and
// the poles.
inline bool take_common_box(const TextureLevel& level, ReplayReader& reader, Rgba& out) {
    using Layout = kept::NarrowBoxRecord;
    switch (reader.narrow_box_counts()) {
    case Layout::pack_counts(3, 3): return take_box_inside<3, 3>(level, reader, out);
    case Layout::pack_counts(2, 3): return take_box_inside<2, 3>(level, reader, out);
    case Layout::pack_counts(4, 3): return take_box_inside<4, 3>(level, reader, out);
    default: return false;
    }
}

// How far ahead of the record being read its stream is fetched: a frame's
// records are read once, from memory, and too fast for the fetches the
// processor makes of its own, which stop at every small page.
constexpr std::size_t kRecordsAhead = 2048;

} // namespace

void replay_lookups(const Texture& texture, const Environment& environment, const ReplaySource& source,
                    ReplayReader& reader, Rgba* out, std::size_t count) {
    using Kind = ReplayReader::Kind;
    // Level 0 as the float form its boxes and level-0 grids read fastest.
    const TextureLevel& level = texture.replay_base();
    const std::size_t texel_bytes = 4 * sample_bytes(level.type);
    ReplayReader ahead = reader;
    for (std::size_t i = 0; i < count; ++i) {
        prefetch_ahead(ahead.position(), kRecordsAhead);
        // Most samples: a 3 x 3 box clear of the seam and the poles, its
        // three rows fetched at their first and last texels.
        {
            std::int32_t first_x = 0, first_y = 0;
            const unsigned char* weights = nullptr;
            ReplayReader at = ahead;
            if (at.take_narrow_box<3, 3>(first_x, first_y, weights) && box_inside(level, first_x, first_y, 3, 3)) {
                ahead = at;
                fetch_box_rows(level, texel_bytes, first_x, first_y, 3, 3);
                continue;
            }
        }
        switch (ahead.kind()) {
        case Kind::box:
        case Kind::wide_box: {
            std::int32_t first_x = 0, first_y = 0;
            int nx = 0, ny = 0;
            ahead.take_box_weights(first_x, first_y, nx, ny);
            if (nx > 0 && box_inside(level, first_x, first_y, nx, ny)) {
                fetch_box_rows(level, texel_bytes, first_x, first_y, nx, ny);
                break;
            }
            const int left = wrapped_column(first_x, level.width), right = wrapped_column(first_x + nx - 1, level.width);
            for (int j = 0; j < ny; ++j) {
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
            if (grid_level != 0) break;
            const int left = wrapped_column(first_x, level.width), right = wrapped_column(first_x + nx - 1, level.width);
            for (int j = 0; j < ny; ++j) {
                const unsigned char* row = level_row(level, first_y + j);
                prefetch(row + static_cast<std::size_t>(left) * texel_bytes);
                prefetch(row + static_cast<std::size_t>(right) * texel_bytes);
            }
            break;
        }
        case Kind::tap: {
            const BilinearTap t = ahead.take_tap();
            const std::size_t at = static_cast<std::size_t>(t.x0) * texel_bytes;
            prefetch(level_row(level, t.y0) + at);
            prefetch(level_row(level, t.y1) + at);
            break;
        }
        case Kind::clear: ahead.take_clear(); break;
        case Kind::colour: ahead.take_colour(); break;
        case Kind::step: ahead.take_step(); break;
        case Kind::polar: {
            int polar_level = 0;
            ahead.take_polar(polar_level);
            break;
        }
        case Kind::taps: {
            int taps_level = 0, count = 0;
            bool mean = false;
            float scale = 1.0f;
            ahead.take_taps(taps_level, mean, count, scale);
            break;
        }
        default: {
            Dir dir;
            Footprint footprint;
            ahead.take_full(dir, footprint);
        }
        }
    }
    // Most samples of a dome master are boxes of 3 x 3 texels, or 2 or 4
    // across, clear of the seam and the poles.
    const bool float_texels = level.type == SampleType::f32 && !level.decode.premultiply;
    with_texel_reader(level, [&, out, count, float_texels](auto read) {
        // The reader and the level in locals whose addresses no call takes,
        // so that they stay in registers rather than being loaded again
        // round every sample's store (a vector store may alias anything).
        ReplayReader at = reader;
        const TextureLevel base = level;
        for (std::size_t i = 0; i < count; ++i) {
            if (float_texels && take_common_box(base, at, out[i])) continue;
            const Kind kind = at.kind();
            if (kind == Kind::tap) {
                // A magnified panorama's samples (a dome master larger than
                // its panorama's rows): one tap each.
                const BilinearTap t = at.take_tap();
                out[i] = to_rgba(bilinear_tap(base, read, t.x0, t.y0, t.y1, t.wx, t.wy));
            } else if (kind == Kind::box || kind == Kind::wide_box) {
                std::int32_t first_x = 0, first_y = 0;
                int nx = 0, ny = 0;
                const unsigned char* weights = at.take_box_weights(first_x, first_y, nx, ny);
                out[i] = to_rgba(box_with(base, read, first_x, first_y, nx, ny, weights, weights + 4 * nx));
            } else if (kind == Kind::grid && at.grid_level() == 0) {
                std::int32_t first_x = 0, first_y = 0;
                int grid_level = 0, nx = 0, ny = 0;
                const unsigned char* weights = at.take_grid_weights(first_x, first_y, grid_level, nx, ny);
                out[i] = to_rgba(grid_with(base, read, first_x, first_y, nx, ny, weights));
            } else {
                ReplayReader other = at;
                out[i] = other.next(environment, &source);
                at = other;
            }
        }
        reader = at;
    });
}

} // namespace korvalx::render
