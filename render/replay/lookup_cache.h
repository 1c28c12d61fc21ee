// SPDX-License-Identifier: Apache-2.0
// The lookups of a picture, kept from one frame of a sequence to the next:
// a lens shader maps raster positions to rays, and the camera, the
// parameters and the samples stay the same, so the later frames only make
// their samples' lookups again in their own environment, as ffmpeg's remap
// tables do. The lookups are kept only where that gives exactly the
// pictures a full render gives: when every sample's colour is what its one
// trace wrote, and the first frame they serve shows the shader making the
// same rays again. They are kept tile by tile (a ReplayArena), and so
// serve environments of the shape they were made in; of the rays only
// those that frame renders again to check (one in kCheckEvery) and their
// neighbours are kept, until it has. The lookups may be kept from a picture
// without pixels (a planned environment) before the first frame has been
// read.
//
// A picture goes through the cache as begin(), then per sample record() or
// check(), per tile keep_tile() or reader() and replay(), then end().
#ifndef KORVALX_RENDER_REPLAY_LOOKUP_CACHE_H
#define KORVALX_RENDER_REPLAY_LOOKUP_CACHE_H

#include "env/environment.h"
#include "env/replay_source.h"
#include "env/replay_stream.h"
#include "replay/sample_check.h"
#include "replay/sample_trace.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvalx::render {

// What the rays of one picture do with the cache.
enum class CacheUse {
    none,   // render, keep nothing
    record, // render, and keep every sample's lookup
    check,  // make the kept lookups, and render every so often to see they are still the shader's
    replay, // make the kept lookups
};

// The picture as the cache indexes it: samples in raster order, `spp` to a
// pixel, kept in `tiles` streams.
struct CachedPicture {
    int width = 0, height = 0, spp = 1;
    std::size_t tiles = 0;
    // Footprints come from the neighbouring samples (spp 1), so a checked
    // sample is rendered again with its neighbours as they were.
    bool reuse_neighbours = false;
};

// The rim's kept samples (LookupCache::keep_rim_samples): a stream for
// each LookupCache::kRimPixelsATask of its pixels, none when `samples` is
// null. Shared: a plan file's write may outlive the cache's hold on them.
struct KeptRim {
    std::shared_ptr<const ReplayArena> samples;
    KeptReach reach;         // what their kept steps read
    int samples_a_pixel = 0; // the rim's samples a pixel they were rendered with
};

class LookupCache {
  public:
    // One in this many samples is rendered again on the first frame the
    // cache serves, and must make the very ray that was kept.
    static constexpr std::size_t kCheckEvery = 997;

    // Records the next picture if its samples fit in `bytes`.
    explicit LookupCache(std::size_t bytes) : budget_(bytes) {}
    enum class State { empty, recording, ready, unusable };
    State state() const { return state_; }
    // Whether a frame has checked the kept lookups (and found them the
    // shader's: a failed check leaves the cache unusable).
    bool checked() const { return state_ == State::ready && checked_; }

    // Starts a picture of `environment`: what its samples do with the cache.
    CacheUse begin(const CachedPicture& picture, const Environment& environment);

    // Recording, from any render thread: sample `index` (raster order, as
    // rendered) into the thread's stream for its tile. Its trace's step is
    // kept when the environment has a ReplaySource (whose lookup_kept the
    // trace went through), else its ray.
    void record(std::size_t index, const SampleTrace& trace, const Rgba& colour, ReplayStream& stream);
    // Once per tile, when its stream is complete.
    void keep_tile(std::size_t tile, const ReplayStream& stream);

    // Checking: whether any of the samples from `first` on of a pixel is
    // one to render again, and whether sample `index` is.
    static bool checks_pixel(std::size_t first, int spp) {
        const std::size_t last = first + static_cast<std::size_t>(spp) - 1;
        return first % kCheckEvery == 0 || first / kCheckEvery != last / kCheckEvery;
    }
    static bool is_checked(std::size_t index) { return index % kCheckEvery == 0; }
    // The directions of the neighbours the checked sample `index` had when
    // it was recorded (spp 1 with footprints; `left`, `below`: it had one in
    // its tile), null where none was followed. False when none were kept.
    bool neighbours_of(std::size_t index, bool left, bool below, const Dir*& across, const Dir*& under) const;
    // The checked sample `index` as rendered again now.
    void check(std::size_t index, const SampleTrace& trace, const Rgba& colour);

    // Replaying or checking: tile `tile`'s kept samples, and the next
    // `count` of them made again.
    ReplayReader reader(std::size_t tile) const { return arena_->reader(tile); }
    // Whether tile `tile`'s `samples` kept samples are all clear.
    bool all_clear(std::size_t tile, std::size_t samples) const { return arena_->all_clear(tile, samples); }
    void replay(ReplayReader& reader, Rgba* out, std::size_t count) const {
        if (source_ != nullptr) {
            source_->replay(reader, out, count);
        } else {
            replay_rays(*environment_, reader, out, count);
        }
    }

    // The pixels the lens's edge crosses (raster_row * width + column),
    // which every frame renders again: kept with a recording that ended
    // ready, for the frames it serves.
    void keep_rim(std::vector<std::uint32_t> pixels) {
        if (state_ == State::ready) rim_ = std::move(pixels);
    }
    const std::vector<std::uint32_t>& rim() const { return rim_; }
    // Their samples, from the first frame that renders them with the cache
    // ready (the frame that recorded it, when it stores its pixels, else
    // the first it serves): the rim's render keeps each in a stream for
    // each kRimPixelsATask pixels, as its lookup (false: the sample is not
    // what its one trace wrote, and the rim is traced every frame), and
    // hands them here when all were kept. The frames after it replay them.
    static constexpr std::size_t kRimPixelsATask = 16;
    bool keep_rim_sample(const SampleTrace& trace, const Rgba& colour, ReplayStream& stream) const;
    // `reach`: what their kept steps read, which later frames must prepare;
    // `samples_a_pixel`: the rim's samples a pixel they were rendered with.
    void keep_rim_samples(std::shared_ptr<const ReplayArena> samples, const KeptReach& reach, int samples_a_pixel) {
        if (state_ != State::ready) return;
        rim_samples_ = std::move(samples);
        rim_reach_ = reach;
        rim_samples_a_pixel_ = samples_a_pixel;
        reach_.merge(reach);
    }
    const ReplayArena* rim_samples() const { return rim_samples_.get(); }
    int rim_samples_a_pixel() const { return rim_samples_a_pixel_; }
    // What a plan file keeps of them.
    KeptRim kept_rim() const {
        if (state_ != State::ready || rim_samples_ == nullptr) return {};
        return KeptRim{rim_samples_, rim_reach_, rim_samples_a_pixel_};
    }

    // Ends the picture; `reach` is what its kept steps read. True when the
    // picture must be rendered again in full, without the cache (its check
    // failed).
    bool end(const KeptReach& reach);

    // What a recording that ended ready keeps, for a plan file: null
    // unless the cache is ready and not yet checked.
    struct Kept {
        std::uint64_t shape = 0;
        KeptReach reach;
        const std::vector<CheckedSample>* checked = nullptr;
        const std::vector<NeighbourRay>*left = nullptr, *below = nullptr; // empty without neighbours
        // Shared: a plan file's write may outlive the cache's hold on it.
        std::shared_ptr<const ReplayArena> arena;
        const std::vector<std::uint32_t>* rim = nullptr;
    };
    bool kept(Kept& out) const;
    // Takes what a plan file kept, as though this cache had recorded it:
    // the next picture of that shape checks it. Only while empty.
    // `rim_kept`: the rim's samples the plan kept, if any.
    void adopt(std::uint64_t shape, const KeptReach& reach, std::vector<CheckedSample> checked,
               std::vector<NeighbourRay> left, std::vector<NeighbourRay> below, std::unique_ptr<ReplayArena> arena,
               std::vector<std::uint32_t> rim, KeptRim rim_kept = {});

  private:
    void keep_sample(const SampleTrace& trace, const Rgba& colour, ReplayStream& stream) const;
    void release_checks();
    void release();

    std::size_t budget_;
    State state_ = State::empty;
    bool checked_ = false;
    std::uint64_t shape_ = 0; // of the environment the lookups were made in
    KeptReach reach_;
    // Until checked: the samples rendered again to check, and their
    // neighbours across and below (spp 1).
    std::vector<CheckedSample> checked_samples_;
    std::vector<NeighbourRay> left_of_checked_, below_of_checked_;
    std::shared_ptr<ReplayArena> arena_;
    std::vector<std::uint32_t> rim_;
    std::shared_ptr<const ReplayArena> rim_samples_; // a stream each kRimPixelsATask pixels of the rim
    KeptReach rim_reach_;
    int rim_samples_a_pixel_ = 0;

    // The picture under way.
    CacheUse use_ = CacheUse::none;
    CachedPicture picture_{};
    const Environment* environment_ = nullptr;
    const ReplaySource* source_ = nullptr;
    std::atomic<bool> broken_{false}; // a sample the cache cannot serve exactly
};

} // namespace korvalx::render

#endif
