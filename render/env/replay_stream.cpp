// SPDX-License-Identifier: Apache-2.0
#include "replay_stream.h"

#include "texture_lookup.h"

#include <algorithm>

namespace korvalx::render {

void ReplayStream::grow(std::size_t more) {
    const std::size_t capacity = std::max({2 * capacity_, size_ + more, std::size_t{4096}});
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[capacity]);
    if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
}

void ReplayArena::keep(std::size_t tile, const ReplayStream& stream) {
    constexpr std::size_t kBlockBytes = std::size_t{64} << 20;
    unsigned char* at = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (blocks_.empty() || blocks_.back().size() - block_used_ < stream.size()) {
            blocks_.emplace_back(std::max(kBlockBytes, stream.size()));
            block_used_ = 0;
        }
        at = blocks_.back().data() + block_used_;
        block_used_ += stream.size();
        bytes_ += stream.size();
    }
    std::memcpy(at, stream.data(), stream.size());
    tiles_[tile] = at;
}

void ReplayStream::keep_colour(const Rgba& value) {
    static constexpr Rgba kClear{0, 0, 0, 0};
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
        const BoxTexels texels = resolved.kind == ResolvedStep::texels_of_box ? resolved.box : resolve_box(made);
        const std::size_t nx = texels.nx, ny = texels.ny;
        make_room(11 + 4 * (nx + ny));
        unsigned char* p = bytes_.get() + size_;
        p[0] = box;
        std::memcpy(p + 1, &texels.first_x, 4);
        std::memcpy(p + 5, &texels.first_y, 4);
        p[9] = texels.nx;
        p[10] = texels.ny;
        std::memcpy(p + 11, texels.wx, 4 * nx);
        std::memcpy(p + 11 + 4 * nx, texels.wy, 4 * ny);
        size_ += 11 + 4 * (nx + ny);
        break;
    }
    case LookupStep::full:
        put(full);
        put(dir);
        put(static_cast<unsigned char>(footprint != nullptr));
        if (footprint != nullptr) put(*footprint);
        break;
    default:
        if (made.kind == LookupStep::taps && made.level > deepest_level_) deepest_level_ = made.level;
        put(step);
        put(made);
        break;
    }
}

Rgba ReplayReader::next(const Environment& environment) {
    switch (kind()) {
    case Kind::clear: take_clear(); return Rgba{0, 0, 0, 0};
    case Kind::colour: return take_colour();
    case Kind::box: {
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

void Environment::replay(ReplayReader& reader, Rgba* out, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) out[i] = reader.next(*this);
}

} // namespace korvalx::render
