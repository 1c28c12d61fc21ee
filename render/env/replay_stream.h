// SPDX-License-Identifier: Apache-2.0
// The kept samples of a picture, tile by tile in the order each tile's
// pixels are rendered, as the lookups they make: a sample that only needs
// its texels read again costs a few bytes and no arithmetic but the
// weighted sum. A box lookup (most samples of a dome master) is kept with
// its texels and weights already resolved.
#ifndef KORVALX_RENDER_ENV_REPLAY_STREAM_H
#define KORVALX_RENDER_ENV_REPLAY_STREAM_H

#include "environment.h"
#include "image.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace korvalx::render {

class ReplayStream {
  public:
    enum Kind : unsigned char {
        clear,    // transparent black, not looked up
        colour,   // what the shader wrote itself
        box,      // a box lookup, resolved, its first texel within 16 bits
        wide_box, // ... and beyond them
        grid,     // rows of taps, resolved
        step,     // another lookup step
        full,     // a lookup that keeps no step: the ray itself
    };

    void keep_colour(const Rgba& value);
    // A lookup made in an environment of the shape the stream is replayed
    // on, with the texels it read when it resolved them.
    void keep_step(const LookupStep& made, const ResolvedStep& resolved, Dir dir, const Footprint* footprint);
    // Starts again, empty, keeping its memory.
    void restart() { size_ = 0; }
    const unsigned char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    // The deepest MIP level a kept step has read since the stream was made.
    int deepest_level() const { return deepest_level_; }

  private:
    int deepest_level_ = 0;
    void make_room(std::size_t more) {
        if (capacity_ - size_ < more) grow(more);
    }
    void grow(std::size_t more);
    template <typename T> void put(const T& value) {
        make_room(sizeof value);
        std::memcpy(bytes_.get() + size_, &value, sizeof value);
        size_ += sizeof value;
    }
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0, capacity_ = 0;
};

// Reads a stream's samples back in the order they were kept: kind(), then
// the take that the kind names.
class ReplayReader {
  public:
    using Kind = ReplayStream::Kind;
    explicit ReplayReader(const unsigned char* at) : at_(at) {}
    Kind kind() const { return static_cast<Kind>(*at_); }
    // The MIP level of the grid that comes next.
    int grid_level() const { return at_[9]; }
    void take_clear() { ++at_; }
    Rgba take_colour() {
        ++at_;
        return take<Rgba>();
    }
    // Either kind of box.
    void take_box(BoxTexels& out) {
        int nx = 0, ny = 0;
        const unsigned char* weights = take_box_weights(out.first_x, out.first_y, nx, ny);
        out.nx = static_cast<std::uint8_t>(nx);
        out.ny = static_cast<std::uint8_t>(ny);
        std::memcpy(out.wx, weights, 4 * static_cast<std::size_t>(nx));
        std::memcpy(out.wy, weights + 4 * nx, 4 * static_cast<std::size_t>(ny));
    }
    // A box's first texel and counts; returns where its nx weights across
    // and then its ny weights down are kept (floats, unaligned).
    const unsigned char* take_box_weights(std::int32_t& first_x, std::int32_t& first_y, int& nx, int& ny) {
        nx = at_[1] >> 4;
        ny = at_[1] & 15;
        const unsigned char* weights;
        if (at_[0] == Kind::box) {
            std::int16_t x16, y16;
            std::memcpy(&x16, at_ + 2, 2);
            std::memcpy(&y16, at_ + 4, 2);
            first_x = x16;
            first_y = y16;
            weights = at_ + 6;
        } else {
            std::memcpy(&first_x, at_ + 2, 4);
            std::memcpy(&first_y, at_ + 6, 4);
            weights = at_ + 10;
        }
        at_ = weights + 4 * static_cast<std::size_t>(nx + ny);
        return weights;
    }
    // A grid's first texel, level and counts; returns where its nx * ny
    // weights are kept, row by row.
    const unsigned char* take_grid_weights(std::int32_t& first_x, std::int32_t& first_y, int& level, int& nx, int& ny) {
        std::memcpy(&first_x, at_ + 1, 4);
        std::memcpy(&first_y, at_ + 5, 4);
        level = at_[9];
        nx = at_[10];
        ny = at_[11];
        const unsigned char* weights = at_ + 12;
        at_ = weights + 4 * static_cast<std::size_t>(nx * ny);
        return weights;
    }
    LookupStep take_step() {
        ++at_;
        return take<LookupStep>();
    }
    // Null when the lookup had no footprint.
    const Footprint* take_full(Dir& dir, Footprint& footprint) {
        ++at_;
        dir = take<Dir>();
        if (*at_++ == 0) return nullptr;
        footprint = take<Footprint>();
        return &footprint;
    }
    // The next sample looked up in `environment`.
    Rgba next(const Environment& environment);

  private:
    template <typename T> T take() {
        T value;
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    const unsigned char* at_;
};

// The tiles' streams of one picture, in a few large blocks: a render thread
// keeps a tile in a ReplayStream of its own and then copies it here.
class ReplayArena {
  public:
    explicit ReplayArena(std::size_t tiles) : tiles_(tiles, nullptr) {}
    // Once per tile, from any thread. Throws std::bad_alloc.
    void keep(std::size_t tile, const ReplayStream& stream);
    ReplayReader reader(std::size_t tile) const { return ReplayReader(tiles_[tile]); }
    std::size_t bytes() const { return bytes_; }

  private:
    std::mutex mutex_;
    std::vector<PixelMemory> blocks_;
    std::size_t block_used_ = 0, bytes_ = 0;
    std::vector<const unsigned char*> tiles_; // where each tile's stream starts
};

} // namespace korvalx::render

#endif
