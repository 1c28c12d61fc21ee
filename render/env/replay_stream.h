// SPDX-License-Identifier: Apache-2.0
// The kept samples of a picture, tile by tile in the order each tile's
// pixels are rendered, as the lookups they make: a sample that only needs
// its texels read again costs a few bytes and no arithmetic but the
// weighted sum. A box lookup (most samples of a dome master) is kept with
// its texels and weights already resolved. The records are laid out as
// kept_record.h says.
#ifndef KORVALX_RENDER_ENV_REPLAY_STREAM_H
#define KORVALX_RENDER_ENV_REPLAY_STREAM_H

#include "env/environment.h"
#include "env/kept_record.h"
#include "env/lookup_step.h"
#include "env/replay_source.h"
#include "io/image.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalx::render {

class ReplayStream {
  public:
    void keep_colour(const Rgba& value);
    // A lookup made in an environment of the shape the stream is replayed
    // on, with the texels it read when it resolved them.
    void keep_step(const LookupStep& made, const ResolvedStep& resolved, Dir dir, const Footprint* footprint);
    // A lookup that keeps no step: its ray.
    void keep_ray(Dir dir, const Footprint* footprint);
    // Starts again, empty, keeping its memory.
    void restart() { size_ = 0; }
    const unsigned char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    // What the kept steps have read since the stream was made.
    const KeptReach& reach() const { return reach_; }
    // The samples kept as rays since the stream was made: each is looked up
    // in full again on every frame that replays it.
    std::uint64_t rays() const { return rays_; }

  private:
    KeptReach reach_;
    std::uint64_t rays_ = 0;
    // Room for a record of `bytes`, its kind written; the caller fills the
    // rest and nothing else is kept until it has.
    unsigned char* begin_record(kept::Kind kind, std::size_t bytes) {
        if (capacity_ - size_ < bytes) grow(bytes);
        unsigned char* record = bytes_.get() + size_;
        record[kept::kKindField] = kind;
        size_ += bytes;
        return record;
    }
    void grow(std::size_t more);
    template <typename Coordinate> void keep_box(const BoxTexels& texels, kept::Kind kind);
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0, capacity_ = 0;
};

// Reads a stream's samples back in the order they were kept: kind(), then
// the take that the kind names.
class ReplayReader {
  public:
    using Kind = kept::Kind;
    explicit ReplayReader(const unsigned char* at) : at_(at) {}
    Kind kind() const { return static_cast<Kind>(at_[kept::kKindField]); }
    // Where the next record starts.
    const unsigned char* position() const { return at_; }
    // The MIP level of the grid that comes next.
    int grid_level() const { return at_[kept::GridRecord::level]; }
    void take_clear() { at_ += kept::ClearRecord::bytes; }
    Rgba take_colour() {
        const Rgba value = kept::load<Rgba>(at_, kept::ColourRecord::value);
        at_ += kept::ColourRecord::bytes;
        return value;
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
        return kind() == Kind::box ? take_box_as<kept::NarrowBoxRecord>(first_x, first_y, nx, ny)
                                   : take_box_as<kept::WideBoxRecord>(first_x, first_y, nx, ny);
    }
    // The counts of the next sample (BoxRecord::pack_counts) if it is a box
    // whose first texel is within 16 bits, else 0.
    unsigned char narrow_box_counts() const {
        return kind() == Kind::box ? at_[kept::NarrowBoxRecord::counts] : static_cast<unsigned char>(0);
    }
    // The next sample if it is a box of `NX` x `NY` texels whose first
    // texel is within 16 bits (most are, of 3 x 3): its first texel and
    // where its weights are, and the reader past it. False, and nothing
    // taken, for any other sample.
    template <int NX, int NY>
    bool take_narrow_box(std::int32_t& first_x, std::int32_t& first_y, const unsigned char*& weights) {
        using Layout = kept::NarrowBoxRecord;
        if (at_[kept::kKindField] != Kind::box || at_[Layout::counts] != Layout::pack_counts(NX, NY)) return false;
        first_x = kept::load<Layout::FirstTexel>(at_, Layout::first_x);
        first_y = kept::load<Layout::FirstTexel>(at_, Layout::first_y);
        weights = at_ + Layout::weights;
        at_ += Layout::bytes(NX, NY);
        return true;
    }
    // A grid's first texel, level and counts; returns where its nx * ny
    // weights are kept, row by row.
    const unsigned char* take_grid_weights(std::int32_t& first_x, std::int32_t& first_y, int& level, int& nx, int& ny) {
        using Grid = kept::GridRecord;
        first_x = kept::load<std::int32_t>(at_, Grid::first_x);
        first_y = kept::load<std::int32_t>(at_, Grid::first_y);
        level = at_[Grid::level];
        nx = at_[Grid::nx];
        ny = at_[Grid::ny];
        const unsigned char* weights = at_ + Grid::weights;
        at_ += Grid::bytes(static_cast<std::size_t>(nx * ny));
        return weights;
    }
    LookupStep take_step() {
        const LookupStep made = kept::load<LookupStep>(at_, kept::StepRecord::made);
        at_ += kept::StepRecord::bytes;
        return made;
    }
    // Taps round a pole: their level; returns where each tap's x and y are
    // kept (floats, unaligned).
    const unsigned char* take_polar(int& level) {
        using Polar = kept::PolarRecord;
        level = at_[Polar::level];
        const unsigned char* xy = at_ + Polar::xy;
        at_ += Polar::bytes;
        return xy;
    }
    // Bilinear taps resolved to their texels: their level, whether scaled,
    // count and scale; returns where the taps are kept (EdgeTap's layout,
    // unaligned).
    const unsigned char* take_taps(int& level, bool& mean, int& count, float& scale) {
        using Taps = kept::TapsRecord;
        level = at_[Taps::level];
        mean = at_[Taps::mean] != 0;
        count = kept::load<std::uint16_t>(at_, Taps::count);
        scale = kept::load<float>(at_, Taps::scale);
        const unsigned char* taps = at_ + Taps::taps;
        at_ += Taps::bytes(static_cast<std::size_t>(count));
        return taps;
    }
    // One bilinear tap resolved.
    BilinearTap take_tap() {
        using Tap = kept::TapRecord;
        BilinearTap t;
        t.x0 = kept::load<std::uint16_t>(at_, Tap::x0);
        t.y0 = kept::load<std::uint16_t>(at_, Tap::y0);
        t.y1 = t.y0 + at_[Tap::down];
        t.wx = kept::load<float>(at_, Tap::wx);
        t.wy = kept::load<float>(at_, Tap::wy);
        at_ += Tap::bytes;
        return t;
    }
    // Null when the lookup had no footprint.
    const Footprint* take_full(Dir& dir, Footprint& footprint) {
        using Full = kept::FullRecord;
        dir = kept::load<Dir>(at_, Full::dir_world);
        const bool with_footprint = at_[Full::has_footprint] != 0;
        if (with_footprint) footprint = kept::load<Footprint>(at_, Full::footprint);
        at_ += Full::bytes(with_footprint);
        return with_footprint ? &footprint : nullptr;
    }
    // The next sample: a kept ray looked up in `environment`, a kept step
    // made again by `source` (which kept steps need).
    Rgba next(const Environment& environment, const ReplaySource* source);

  private:
    template <typename Layout>
    const unsigned char* take_box_as(std::int32_t& first_x, std::int32_t& first_y, int& nx, int& ny) {
        const unsigned char counts = at_[Layout::counts];
        nx = Layout::across(counts);
        ny = Layout::down(counts);
        first_x = kept::load<typename Layout::FirstTexel>(at_, Layout::first_x);
        first_y = kept::load<typename Layout::FirstTexel>(at_, Layout::first_y);
        const unsigned char* weights = at_ + Layout::weights;
        at_ += Layout::bytes(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny));
        return weights;
    }
    const unsigned char* at_;
};

// The next `count` samples of `reader` for an environment without a
// ReplaySource: only rays and colours were kept.
void replay_rays(const Environment& environment, ReplayReader& reader, Rgba* out, std::size_t count);

// The tiles' streams of one picture, in a few large blocks: a render thread
// keeps a tile in a ReplayStream of its own and then copies it here.
class ReplayArena {
  public:
    // `expected_bytes`: about what the streams will take, 0 if unknown. With
    // it, where blocks many threads fill take huge pages, the streams go
    // first into one block of small pages that a thread of the arena's own
    // faults in just ahead of them (see replay_stream.cpp).
    explicit ReplayArena(std::size_t tiles, std::size_t expected_bytes = 0);
    ~ReplayArena();
    ReplayArena(const ReplayArena&) = delete;
    ReplayArena& operator=(const ReplayArena&) = delete;
    // Every tile is kept: the thread faulting pages in ahead, if any, ends.
    void filled();
    // Once per tile, from any thread. Throws std::bad_alloc.
    void keep(std::size_t tile, const ReplayStream& stream);
    void keep(std::size_t tile, const unsigned char* bytes, std::size_t size);
    // Takes `block`, which holds tiles' streams where they lie (a plan file
    // as it was read), so that keep_in_place need not copy them.
    void hold(PixelMemory block);
    // Tile `tile`'s stream is the `size` bytes at `bytes`, within a block
    // given to hold(). Once per tile, from the thread that holds.
    void keep_in_place(std::size_t tile, const unsigned char* bytes, std::size_t size);
    std::size_t tiles() const { return tiles_.size(); }
    // Tile `tile`'s stream as kept (a plan file stores them).
    const unsigned char* tile_bytes(std::size_t tile) const { return tiles_[tile]; }
    std::size_t tile_size(std::size_t tile) const { return sizes_[tile]; }
    ReplayReader reader(std::size_t tile) const { return ReplayReader(tiles_[tile]); }
    // Whether tile `tile`'s stream is `samples` clear samples and nothing
    // else (a tile beyond the lens's disc).
    bool all_clear(std::size_t tile, std::size_t samples) const;
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

  private:
    void fault_in_ahead(PixelMemory& block, std::size_t faulted);
    std::mutex mutex_;
    std::deque<PixelMemory> blocks_; // a deque: the faulting thread holds the first
    std::size_t block_used_ = 0;
    std::atomic<std::size_t> bytes_{0}; // kept so far; the faulting thread reads it as it goes
    std::atomic<bool> filled_{false};
    std::thread ahead_;
    std::vector<const unsigned char*> tiles_; // where each tile's stream starts
    std::vector<std::size_t> sizes_;
};

} // namespace korvalx::render

#endif
