// SPDX-License-Identifier: Apache-2.0
#include "env/replay_stream.h"

#include "env/texture_lookup.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

namespace korvalx::render {

// Leaves room for at least `more` bytes past size_, and at least doubles the capacity so that a
// long run of small records is copied seldom. The first record asks for 4096 bytes; a full stream
// of 4096 asked for 10000 more goes to 14096, since doubling gives only 8192. Pointers into the
// stream from before the call are dead afterwards. If the allocation throws, the stream is
// unchanged.
void ReplayStream::grow(std::size_t more) {
    const std::size_t capacity = std::max({2 * capacity_, size_ + more, std::size_t{4096}});
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[capacity]);
    // bytes_ is null until the first growth, and memcpy must not be given a null pointer even for
    // no bytes.
    if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
}

namespace {

// Where blocks many threads fill take huge pages, the render threads that
// copy their tiles here fault them in at once, and on a virtual machine
// that hands free memory back to its host a huge page first touched costs
// several times a small one's bytes. Small pages faulted in by many
// threads wait on one another in the kernel; faulted in by one thread,
// just ahead of where the tiles are copied, they cost neither.
constexpr std::size_t kFaultAheadAtLeast = std::size_t{16} << 20; // smaller arenas as before
// The unit of work of the faulting thread: it looks at filled_ and at the bytes kept once per
// step.
constexpr std::size_t kFaultStep = std::size_t{2} << 20;
constexpr std::size_t kFaultAhead = std::size_t{16} << 20; // beyond the bytes kept so far

} // namespace

// Each early return leaves blocks_ empty, and the first keep() then allocates an ordinary block.
// Tiles not yet kept have a null start and size 0.
ReplayArena::ReplayArena(std::size_t tiles, std::size_t expected_bytes) : tiles_(tiles, nullptr), sizes_(tiles, 0) {
    if (expected_bytes < kFaultAheadAtLeast || !PixelMemory::in_order_blocks_huge()) return;
    try {
        PixelMemory block(expected_bytes, PixelMemory::Access::touched_alone);
        // Faulted in as if written, its bytes kept: the tiles may be copied
        // into a page as it is faulted. A kernel that cannot (before 5.14)
        // leaves the arena as it was.
        if (!block.populate(0, kFaultStep)) return;
        // block_used_ is still 0, so the first tiles kept go to the start of this block, whose
        // first step is already populated.
        blocks_.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        return;
    }
    PixelMemory& first = blocks_.front();
    try {
        // Started in the body, when all members are constructed, since the thread reads bytes_ and
        // filled_ at once. It begins at kFaultStep because the trial above has done the step
        // before that.
        ahead_ = std::thread([this, &first] { fault_in_ahead(first, kFaultStep); });
    } catch (const std::system_error&) {
        // No thread to spare (a process limit): whoever copies a tile faults
        // its pages, huge again.
        first.prefer_huge_pages();
    }
}

// The thread must end before the blocks it touches are freed, and destroying a std::thread that is
// still joinable terminates the program.
ReplayArena::~ReplayArena() { filled(); }

// May be called again, as the destructor does: after the first join the thread is no longer
// joinable. Two threads must not call it at the same time. The wait is short, at most about one
// sleep or one populate.
void ReplayArena::filled() {
    filled_.store(true, std::memory_order_release);
    if (ahead_.joinable()) ahead_.join();
}

// `faulted` is how far from the block's start pages are in. With nothing kept it runs from 2 MiB
// to 16 MiB and waits; once 3 MiB are kept the limit is 19 MiB, so it goes on to 18 and then 20
// MiB and waits again.
void ReplayArena::fault_in_ahead(PixelMemory& block, std::size_t faulted) {
    while (faulted < block.size() && !filled_.load(std::memory_order_acquire)) {
        // bytes_ only sets the pace and no tile is read on the strength of it, so relaxed order is
        // enough.
        if (faulted >= bytes_.load(std::memory_order_relaxed) + kFaultAhead) {
            // Far enough ahead of the tiles kept so far: the planning
            // render keeps a tile every few tens of microseconds.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        // Ending early loses only the head start: pages not yet in are faulted by the copy in
        // keep() that first touches them.
        if (!block.populate(faulted, kFaultStep)) return;
        faulted += kFaultStep;
    }
}

void ReplayArena::keep(std::size_t tile, const ReplayStream& stream) { keep(tile, stream.data(), stream.size()); }

// Only reserving the room is done under the lock; the copy runs outside it, so threads copy their
// tiles side by side. tiles_ and sizes_ need no lock because they are never resized and each tile
// writes its own element.
void ReplayArena::keep(std::size_t tile, const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t kBlockBytes = std::size_t{64} << 20;
    unsigned char* at = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A stream never straddles two blocks: if the last block has 1 MiB left and the stream
        // takes 2 MiB, that 1 MiB stays unused. A stream larger than kBlockBytes gets a block of
        // its own size.
        if (blocks_.empty() || blocks_.back().size() - block_used_ < size) {
            blocks_.emplace_back(std::max(kBlockBytes, size));
            block_used_ = 0;
        }
        at = blocks_.back().data() + block_used_;
        block_used_ += size;
    }
    bytes_.fetch_add(size, std::memory_order_relaxed);
    // An empty stream may have a null data().
    if (size > 0) std::memcpy(at, bytes, size);
    tiles_[tile] = at;
    sizes_[tile] = size;
}

// The length is compared first, so no more than the tile's own bytes are read. It is not enough
// alone, because fewer but longer records can add up to the same length.
bool ReplayArena::all_clear(std::size_t tile, std::size_t samples) const {
    static_assert(kept::ClearRecord::bytes == 1, "a clear sample is its kind byte alone");
    if (sizes_[tile] != samples * kept::ClearRecord::bytes) return false;
    const unsigned char* bytes = tiles_[tile];
    return std::all_of(bytes, bytes + samples, [](unsigned char kind) { return kind == kept::Kind::clear; });
}

// With block_used_ at the block's full size, the next keep() of any bytes finds no room and opens
// a new block, so held streams are not overwritten.
void ReplayArena::hold(PixelMemory block) {
    const std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back(std::move(block));
    // Nothing is kept after a held block's streams.
    block_used_ = blocks_.back().size();
}

// Only the pointer is stored, so the bytes must stay where they are for as long as the tile is
// read.
void ReplayArena::keep_in_place(std::size_t tile, const unsigned char* bytes, std::size_t size) {
    tiles_[tile] = bytes;
    sizes_[tile] = size;
    bytes_.fetch_add(size, std::memory_order_relaxed);
}

// Bytes are compared, not values: a colour that equals zero but differs in its bits is kept whole,
// so replay returns exactly what was given.
void ReplayStream::keep_colour(const Rgba& value) {
    static constexpr Rgba kClear{0, 0, 0, 0};
    if (std::memcmp(&value, &kClear, sizeof value) == 0) {
        begin_record(kept::clear, kept::ClearRecord::bytes);
    } else {
        kept::store(begin_record(kept::colour, kept::ColourRecord::bytes), kept::ColourRecord::value, value);
    }
}

// `kind` must match Coordinate, since take_box_weights picks the layout to read from the kind
// alone. The weights are kept per column and per row: a 3 x 3 box takes 3 + 3 floats, 24 bytes,
// not nine floats.
template <typename Coordinate> void ReplayStream::keep_box(const BoxTexels& texels, kept::Kind kind) {
    using Layout = kept::BoxRecord<Coordinate>;
    const std::size_t nx = texels.nx, ny = texels.ny;
    unsigned char* record = begin_record(kind, Layout::bytes(nx, ny));
    record[Layout::counts] = Layout::pack_counts(nx, ny);
    kept::store(record, Layout::first_x, static_cast<Coordinate>(texels.first_x));
    kept::store(record, Layout::first_y, static_cast<Coordinate>(texels.first_y));
    std::memcpy(record + Layout::weights, texels.wx, 4 * nx);
    std::memcpy(record + Layout::weights + 4 * nx, texels.wy, 4 * ny);
}

// The record is shorter without a footprint; take_full reads the flag to know how far to move on.
void ReplayStream::keep_ray(Dir dir, const Footprint* footprint) {
    using Full = kept::FullRecord;
    ++rays_;
    unsigned char* record = begin_record(kept::full, Full::bytes(footprint != nullptr));
    kept::store(record, Full::dir_world, dir);
    record[Full::has_footprint] = static_cast<unsigned char>(footprint != nullptr);
    if (footprint != nullptr) kept::store(record, Full::footprint, *footprint);
}

// Resolved forms are tried first, as they replay with the least work; what none of them takes
// falls to the switch on made.kind. `dir` and `footprint` are used only when the step is kept as a
// ray.
void ReplayStream::keep_step(const LookupStep& made, const ResolvedStep& resolved, Dir dir,
                             const Footprint* footprint) {
    if (made.kind == LookupStep::taps && resolved.kind == ResolvedStep::texels_of_grid) {
        using Grid = kept::GridRecord;
        const TexelGrid& resolved_grid = resolved.grid;
        const std::size_t cells = std::size_t{resolved_grid.nx} * resolved_grid.ny;
        unsigned char* record = begin_record(kept::grid, Grid::bytes(cells));
        kept::store(record, Grid::first_x, resolved_grid.first_x);
        kept::store(record, Grid::first_y, resolved_grid.first_y);
        record[Grid::level] = resolved_grid.level;
        record[Grid::nx] = resolved_grid.nx;
        record[Grid::ny] = resolved_grid.ny;
        std::memcpy(record + Grid::weights, resolved_grid.weights, 4 * cells);
        reach_.level(resolved_grid.level);
        // Rows are inclusive: first_y 10 with ny 4 reads rows 10 to 13.
        if (resolved_grid.level == 0) reach_.rows(resolved_grid.first_y, resolved_grid.first_y + resolved_grid.ny - 1);
        return;
    }
    // The record has 16 bits for each of x0 and y0 and stores y1 as a step down of 0 or 1: y0 7
    // and y1 8 keep 1, and take_tap adds it back. A tap that does not fit matches no later
    // resolved form and is kept by made.kind instead.
    if (resolved.kind == ResolvedStep::texels_of_tap && resolved.tap.x0 >= 0 && resolved.tap.x0 <= kept::kTapHighest &&
        resolved.tap.y0 >= 0 && resolved.tap.y0 <= kept::kTapHighest && resolved.tap.y1 - resolved.tap.y0 >= 0 &&
        resolved.tap.y1 - resolved.tap.y0 <= 1) {
        using Tap = kept::TapRecord;
        const BilinearTap& tap = resolved.tap;
        unsigned char* record = begin_record(kept::tap, Tap::bytes);
        kept::store(record, Tap::x0, static_cast<std::uint16_t>(tap.x0));
        kept::store(record, Tap::y0, static_cast<std::uint16_t>(tap.y0));
        record[Tap::down] = static_cast<unsigned char>(tap.y1 - tap.y0);
        kept::store(record, Tap::wx, tap.wx);
        kept::store(record, Tap::wy, tap.wy);
        reach_.rows(tap.y0, tap.y1);
        return;
    }
    // Becomes a clear record of one byte, which replays without touching the source.
    if (resolved.kind == ResolvedStep::nothing_shown) {
        keep_colour(Rgba{0, 0, 0, 0});
        return;
    }
    if (resolved.kind == ResolvedStep::texels_of_taps) {
        using Taps = kept::TapsRecord;
        const EdgeTaps& taps = resolved.taps;
        unsigned char* record = begin_record(kept::taps, Taps::bytes(taps.count));
        record[Taps::level] = taps.level;
        record[Taps::mean] = taps.mean;
        kept::store(record, Taps::count, taps.count);
        kept::store(record, Taps::scale, taps.scale);
        std::memcpy(record + Taps::taps, taps.taps, Taps::tap_bytes * taps.count);
        // Read from the level itself, as the lookup read them: no rows of
        // the float copy.
        reach_.level(taps.level);
        return;
    }
    if (resolved.kind == ResolvedStep::texels_of_polar) {
        using Polar = kept::PolarRecord;
        unsigned char* record = begin_record(kept::polar, Polar::bytes);
        record[Polar::level] = resolved.polar.level;
        std::memcpy(record + Polar::xy, resolved.polar.xy, sizeof resolved.polar.xy);
        reach_.level(resolved.polar.level);
        return;
    }
    switch (made.kind) {
    case LookupStep::box: {
        // Referred to, not copied: a copy's bytes read back at once stall.
        BoxTexels computed;
        const BoxTexels* texels = &resolved.box;
        // A box the lookup did not resolve is resolved here, so box records hold texels and
        // weights either way. `computed` is declared outside this branch because `texels` may
        // point to it until the record is written.
        if (resolved.kind != ResolvedStep::texels_of_box) {
            computed = resolve_box(made);
            texels = &computed;
        }
        const std::int32_t x = texels->first_x, y = texels->first_y;
        reach_.rows(y, y + texels->ny - 1);
        // Both coordinates must fit: x 40000 with y 10 is kept wide, as the cast to 16 bits would
        // change x.
        if (x >= kept::kNarrowLowest && x <= kept::kNarrowHighest && y >= kept::kNarrowLowest &&
            y <= kept::kNarrowHighest) {
            keep_box<std::int16_t>(*texels, kept::box);
        } else {
            keep_box<std::int32_t>(*texels, kept::wide_box);
        }
        break;
    }
    case LookupStep::full: keep_ray(dir, footprint); break;
    default:
        // Taps that come here were not resolved into a grid, so their level is still to be added
        // to the reach.
        if (made.kind == LookupStep::taps) reach_.level(made.level);
        kept::store(begin_record(kept::step, kept::StepRecord::bytes), kept::StepRecord::made, made);
        break;
    }
}

// Each take moves the reader past its whole record, so the next call starts at the next sample
// whatever the kind. `source` may be null only if the stream holds nothing but clear, colour and
// full records.
Rgba ReplayReader::next(const Environment& environment, const ReplaySource* source) {
    switch (kind()) {
    case Kind::clear: take_clear(); return Rgba{0, 0, 0, 0};
    case Kind::colour: return take_colour();
    case Kind::box:
    case Kind::wide_box: {
        BoxTexels resolved;
        take_box(resolved);
        return source->repeat_box(resolved);
    }
    case Kind::grid: {
        TexelGrid resolved;
        int level = 0, nx = 0, ny = 0;
        const unsigned char* weights = take_grid_weights(resolved.first_x, resolved.first_y, level, nx, ny);
        resolved.level = static_cast<std::uint8_t>(level);
        resolved.nx = static_cast<std::uint8_t>(nx);
        resolved.ny = static_cast<std::uint8_t>(ny);
        // The kept weights are unaligned, so they are copied into the grid's own array before use.
        std::memcpy(resolved.weights, weights, 4 * static_cast<std::size_t>(nx * ny));
        return source->repeat_grid(resolved);
    }
    case Kind::step: return source->repeat(take_step());
    case Kind::polar: {
        int level = 0;
        const unsigned char* xy = take_polar(level);
        return source->repeat_polar(level, xy);
    }
    case Kind::tap: return source->repeat_tap(take_tap());
    case Kind::taps: {
        int level = 0, count = 0;
        bool mean = false;
        float scale = 1.0f;
        // Points into the stream itself, so the tile's bytes must outlive the call.
        const unsigned char* taps = take_taps(level, mean, count, scale);
        return source->repeat_taps(level, mean, count, scale, taps);
    }
    // A full record: `f` is null or points to the local footprint, which lives until the lookup
    // returns.
    default: {
        Dir dir;
        Footprint footprint;
        const Footprint* f = take_full(dir, footprint);
        return environment.lookup(dir, f);
    }
    }
}

// The reader knows no end of its stream, so `count` must not exceed the samples left in it.
void replay_rays(const Environment& environment, ReplayReader& reader, Rgba* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = reader.next(environment, nullptr);
}

} // namespace korvalx::render
