// SPDX-License-Identifier: Apache-2.0
#include "replay/replay_kernels.h"

#include "env/texel.h"
#include "env/texel_sums.h"

#include <algorithm>

namespace korvalx::render {

namespace {

// One kept sample as read ahead: where its record starts, and for a box or
// a grid on level 0 its texels and weights.
struct ReadAhead {
    ReplayReader at{nullptr};
    ReplayReader::Kind kind = ReplayReader::Kind::clear;
    bool level_zero_grid = false;
    std::int32_t first_x = 0, first_y = 0;
    int nx = 0, ny = 0;
    const unsigned char* weights = nullptr;
};

// Samples read ahead of the one being summed: their texels are fetched
// while the ones before them are summed.
constexpr std::size_t kReadAhead = 16;

} // namespace

void replay_lookups(const Texture& texture, const Environment& environment, const ReplaySource& source,
                    ReplayReader& reader, Rgba* out, std::size_t count) {
    using Kind = ReplayReader::Kind;
    const TextureLevel& level = texture.replay_base();
    const std::size_t texel_bytes = 4 * sample_bytes(level.type);
    // Each record is read once: its fields are kept for its sum, and its
    // texels' rows fetched, kReadAhead samples before it is summed.
    auto read_ahead = [&](ReadAhead& r) {
        r.at = reader;
        r.kind = reader.kind();
        r.level_zero_grid = false;
        switch (r.kind) {
        case Kind::box:
        case Kind::wide_box: {
            r.weights = reader.take_box_weights(r.first_x, r.first_y, r.nx, r.ny);
            const int left = wrapped_column(r.first_x, level.width), right = wrapped_column(r.first_x + r.nx - 1, level.width);
            for (int j = 0; j < r.ny; ++j) {
                const unsigned char* row = level_row(level, std::clamp(r.first_y + j, 0, level.height - 1));
                prefetch(row + static_cast<std::size_t>(left) * texel_bytes);
                prefetch(row + static_cast<std::size_t>(right) * texel_bytes);
            }
            break;
        }
        case Kind::grid: {
            int grid_level = 0;
            r.weights = reader.take_grid_weights(r.first_x, r.first_y, grid_level, r.nx, r.ny);
            if (grid_level != 0) break;
            r.level_zero_grid = true;
            const int left = wrapped_column(r.first_x, level.width), right = wrapped_column(r.first_x + r.nx - 1, level.width);
            for (int j = 0; j < r.ny; ++j) {
                const unsigned char* row = level_row(level, r.first_y + j);
                prefetch(row + static_cast<std::size_t>(left) * texel_bytes);
                prefetch(row + static_cast<std::size_t>(right) * texel_bytes);
            }
            break;
        }
        case Kind::clear: reader.take_clear(); break;
        case Kind::colour: reader.take_colour(); break;
        case Kind::step: reader.take_step(); break;
        default: {
            Dir dir;
            Footprint footprint;
            reader.take_full(dir, footprint);
        }
        }
    };
    ReadAhead ahead[kReadAhead];
    std::size_t read = 0;
    for (; read < count && read < kReadAhead; ++read) read_ahead(ahead[read]);
    with_texel_reader(level, [&](auto texel) {
        for (std::size_t i = 0; i < count; ++i) {
            ReadAhead& r = ahead[i % kReadAhead];
            if (r.kind == Kind::box || r.kind == Kind::wide_box) {
                out[i] = to_rgba(box_with(level, texel, r.first_x, r.first_y, r.nx, r.ny, r.weights, r.weights + 4 * r.nx));
            } else if (r.level_zero_grid) {
                out[i] = to_rgba(grid_with(level, texel, r.first_x, r.first_y, r.nx, r.ny, r.weights));
            } else {
                ReplayReader one = r.at;
                out[i] = one.next(environment, &source);
            }
            if (read < count) {
                read_ahead(r);
                ++read;
            }
        }
    });
}

} // namespace korvalx::render
