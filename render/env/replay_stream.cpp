// SPDX-License-Identifier: Apache-2.0
#include "replay_stream.h"

#include "texture_lookup.h"

#include <algorithm>

namespace korvalx::render {

// Capacity at least doubles, so a long run of small records costs few reallocations: with 4096
// bytes held, 4000 used and 1000 more wanted, it becomes 8192. Only the `size_` bytes in use are
// copied and the rest stays uninitialised. Pointers into the old buffer dangle afterwards, so
// keep_step takes its write pointer only after make_room.
void ReplayStream::grow(std::size_t more) {
    const std::size_t capacity = std::max({2 * capacity_, size_ + more, std::size_t{4096}});
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[capacity]);
    if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
}

// Copies a finished stream into shared blocks and records where the tile's bytes begin.
// `tiles_[tile]` is written outside the lock, so two calls for the same tile must not overlap.
void ReplayArena::keep(std::size_t tile, const ReplayStream& stream) {
    constexpr std::size_t kBlockBytes = std::size_t{64} << 20;
    unsigned char* at = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A stream is kept contiguous: when the last block's remainder is too short it is
        // abandoned, and a stream over 64 MiB gets a block of exactly its own size.
        if (blocks_.empty() || blocks_.back().size() - block_used_ < stream.size()) {
            blocks_.emplace_back(std::max(kBlockBytes, stream.size()));
            block_used_ = 0;
        }
        at = blocks_.back().data() + block_used_;
        block_used_ += stream.size();
        bytes_ += stream.size();
    }
    // The range is already reserved, so the long copy runs without holding up other threads.
    std::memcpy(at, stream.data(), stream.size());
    tiles_[tile] = at;
}

void ReplayStream::keep_colour(const Rgba& value) {
    static constexpr Rgba kClear{0, 0, 0, 0};
    // Compared bit by bit, so a colour holding -0.0 is stored whole and comes back with the same
    // bits.
    if (std::memcmp(&value, &kClear, sizeof value) == 0) {
        put(clear);
    } else {
        put(colour);
        put(value);
    }
}

void ReplayStream::keep_step(const LookupStep& made, const ResolvedStep& resolved, Dir dir,
                             const Footprint* footprint) {
    if (made.kind == LookupStep::taps && resolved.kind == ResolvedStep::texels_of_grid) {
        const TexelGrid& resolved_grid = resolved.grid;
        const std::size_t cells = std::size_t{resolved_grid.nx} * resolved_grid.ny;
        // Twelve header bytes, then one float per cell: a 5 x 4 grid takes 12 + 80 = 92 bytes.
        // Fields are unaligned, hence memcpy.
        make_room(12 + 4 * cells);
        unsigned char* p = bytes_.get() + size_;
        p[0] = grid;
        std::memcpy(p + 1, &resolved_grid.first_x, 4);
        std::memcpy(p + 5, &resolved_grid.first_y, 4);
        p[9] = resolved_grid.level;
        p[10] = resolved_grid.nx;
        p[11] = resolved_grid.ny;
        std::memcpy(p + 12, resolved_grid.weights, 4 * cells);
        size_ += 12 + 4 * cells;
        if (resolved_grid.level > deepest_level_) deepest_level_ = resolved_grid.level;
        return;
    }
    switch (made.kind) {
    case LookupStep::box: {
        // Referred to, not copied: a copy's bytes read back at once stall.
        BoxTexels computed;
        const BoxTexels* texels = &resolved.box;
        if (resolved.kind != ResolvedStep::texels_of_box) {
            computed = resolve_box(made);
            texels = &computed;
        }
        const std::size_t nx = texels->nx, ny = texels->ny;
        const std::int32_t x = texels->first_x, y = texels->first_y;
        // Room for the longer header; `size_` then advances only by what was written.
        make_room(11 + 4 * (nx + ny));
        unsigned char* p = bytes_.get() + size_;
        std::size_t header = 0;
        if (x >= -32768 && x <= 32767 && y >= -32768 && y <= 32767) {
            const std::int16_t x16 = static_cast<std::int16_t>(x), y16 = static_cast<std::int16_t>(y);
            p[0] = box;
            // Both counts share a byte, which holds as long as neither exceeds 15; kMaxBoxTexels
            // is 8. A 3 x 2 box gives 0x32.
            p[1] = static_cast<unsigned char>(nx << 4 | ny);
            std::memcpy(p + 2, &x16, 2);
            std::memcpy(p + 4, &y16, 2);
            header = 6;
        } else {
            p[0] = wide_box;
            p[1] = static_cast<unsigned char>(nx << 4 | ny);
            std::memcpy(p + 2, &x, 4);
            std::memcpy(p + 6, &y, 4);
            header = 10;
        }
        std::memcpy(p + header, texels->wx, 4 * nx);
        std::memcpy(p + header + 4 * nx, texels->wy, 4 * ny);
        size_ += header + 4 * (nx + ny);
        break;
    }
    case LookupStep::full:
        put(full);
        put(dir);
        // Tells the reader whether a footprint follows the ray.
        put(static_cast<unsigned char>(footprint != nullptr));
        if (footprint != nullptr) put(*footprint);
        break;
    default:
        // Taps that were not resolved to a grid still read their MIP level, so it counts towards
        // the deepest one.
        if (made.kind == LookupStep::taps && made.level > deepest_level_) deepest_level_ = made.level;
        put(step);
        put(made);
        break;
    }
}

// Decodes one record and has the environment make that lookup again. Each record must be consumed
// whole, since the next one's tag follows directly after it.
Rgba ReplayReader::next(const Environment& environment) {
    switch (kind()) {
    case Kind::clear: take_clear(); return Rgba{0, 0, 0, 0};
    case Kind::colour: return take_colour();
    case Kind::box:
    case Kind::wide_box: {
        BoxTexels resolved;
        take_box(resolved);
        return environment.repeat_box(resolved);
    }
    case Kind::grid: {
        TexelGrid resolved;
        int level = 0, nx = 0, ny = 0;
        const unsigned char* weights = take_grid_weights(resolved.first_x, resolved.first_y, level, nx, ny);
        resolved.level = static_cast<std::uint8_t>(level);
        resolved.nx = static_cast<std::uint8_t>(nx);
        resolved.ny = static_cast<std::uint8_t>(ny);
        std::memcpy(resolved.weights, weights, 4 * static_cast<std::size_t>(nx * ny));
        return environment.repeat_grid(resolved);
    }
    case Kind::step: return environment.repeat(take_step());
    default: {
        Dir dir;
        Footprint footprint;
        const Footprint* f = take_full(dir, footprint);
        return environment.lookup(dir, f);
    }
    }
}

// Fills `out` in the order the records were kept, one record per colour, so the stream must still
// hold `count` of them.
void Environment::replay(ReplayReader& reader, Rgba* out, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) out[i] = reader.next(*this);
}

} // namespace korvalx::render
