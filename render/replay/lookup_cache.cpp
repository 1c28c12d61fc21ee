// SPDX-License-Identifier: Apache-2.0
#include "replay/lookup_cache.h"

#include <algorithm>
#include <new>

namespace korvalx::render {
namespace {

// What a kept sample takes, about: most are boxes of three by three texels.
constexpr std::size_t kTypicalKeptBytes = 40;

} // namespace

CacheUse LookupCache::begin(const CachedPicture& picture, const Environment& environment) {
    picture_ = picture;
    environment_ = &environment;
    source_ = replay_source_of(environment);
    broken_.store(false);
    use_ = CacheUse::none;
    const std::uint64_t shape = source_ != nullptr ? source_->shape() : 0;
    const std::size_t samples = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) *
                                static_cast<std::size_t>(picture.spp);
    // What recording keeps: every sample's lookup, and for one sample in
    // kCheckEvery what its check needs (with its neighbours at spp 1).
    const std::size_t checks = samples / kCheckEvery + 1;
    const std::size_t kept_bytes = samples * kTypicalKeptBytes +
                                   checks * (sizeof(CheckedSample) + (picture.reuse_neighbours ? 2 * sizeof(NeighbourRay) : 0));
    switch (state_) {
    case State::empty:
        if (kept_bytes <= budget_) {
            try {
                // Not cleared: the render threads write every sample.
                if (picture.reuse_neighbours) {
                    left_of_checked_.resize(checks);
                    below_of_checked_.resize(checks);
                }
                checked_samples_.resize(checks);
                arena_ = std::make_shared<ReplayArena>(picture.tiles, samples * kTypicalKeptBytes);
                state_ = State::recording;
                use_ = CacheUse::record;
            } catch (const std::bad_alloc&) {
                release();
                state_ = State::unusable;
            }
        } else {
            state_ = State::unusable;
        }
        break;
    case State::ready:
        // Lookups made in an image of another size would read the wrong
        // texels: such a frame is rendered in full.
        if (shape_ == shape) use_ = checked_ ? CacheUse::replay : CacheUse::check;
        break;
    default: break;
    }
    if ((use_ == CacheUse::check || use_ == CacheUse::replay) && source_ != nullptr) {
        source_->prepare_levels(reach_);
    }
    return use_;
}

void LookupCache::record(std::size_t index, const SampleTrace& trace, const Rgba& colour, ReplayStream& stream) {
    if (!left_of_checked_.empty()) {
        // A sample without a ray has no direction of its own (the trace's is
        // a stale one): kept as none, so that a plan's bytes are the same
        // whichever thread rendered what.
        const NeighbourRay neighbour{trace.ray_followed ? trace.dir_world : Dir{0, 0, 0}, trace.ray_followed};
        if ((index + 1) % kCheckEvery == 0) left_of_checked_[(index + 1) / kCheckEvery] = neighbour;
        const std::size_t above = index + static_cast<std::size_t>(picture_.width);
        if (above % kCheckEvery == 0 && above / kCheckEvery < checked_samples_.size()) {
            below_of_checked_[above / kCheckEvery] = neighbour;
        }
    }
    if (is_checked(index)) checked_samples_[index / kCheckEvery] = checked_sample(trace, colour);
    keep_sample(trace, colour, stream);
    if (!replayable(trace, colour)) broken_.store(true);
}

void LookupCache::keep_sample(const SampleTrace& trace, const Rgba& colour, ReplayStream& stream) const {
    if (!trace.ray_followed) {
        stream.keep_colour(colour);
        return;
    }
    const Footprint* footprint = trace.filtered ? &trace.footprint : nullptr;
    // Without a replay (the calibration sky) each ray is kept.
    if (source_ == nullptr) {
        stream.keep_ray(trace.dir_world, footprint);
    } else {
        stream.keep_step(trace.step, trace.resolved, trace.dir_world, footprint);
    }
}

bool LookupCache::keep_rim_sample(const SampleTrace& trace, const Rgba& colour, ReplayStream& stream) const {
    if (!replayable(trace, colour)) return false;
    keep_sample(trace, colour, stream);
    return true;
}

void LookupCache::keep_tile(std::size_t tile, const ReplayStream& stream) {
    try {
        arena_->keep(tile, stream);
    } catch (const std::bad_alloc&) {
        broken_.store(true); // this picture is whole; the later ones render in full
    }
}

bool LookupCache::neighbours_of(std::size_t index, bool left, bool below, const Dir*& across,
                                const Dir*& under) const {
    if (!picture_.reuse_neighbours || left_of_checked_.empty()) return false;
    // One sample a pixel: `index` is the checked sample.
    const NeighbourRay* kept_left = left ? &left_of_checked_[index / kCheckEvery] : nullptr;
    const NeighbourRay* kept_below = below ? &below_of_checked_[index / kCheckEvery] : nullptr;
    across = kept_left != nullptr && kept_left->ray_followed ? &kept_left->dir_world : nullptr;
    under = kept_below != nullptr && kept_below->ray_followed ? &kept_below->dir_world : nullptr;
    return true;
}

void LookupCache::check(std::size_t index, const SampleTrace& trace, const Rgba& colour) {
    // The same ray, and its colour what the trace wrote, now in this
    // frame's own pixels.
    if (!same_sample(checked_samples_[index / kCheckEvery], checked_sample(trace, colour)) || !replayable(trace, colour)) {
        broken_.store(true);
    }
}

bool LookupCache::end(const KeptReach& reach) {
    const CacheUse use = use_;
    use_ = CacheUse::none;
    if (use == CacheUse::none) return false;
    if (broken_.load()) {
        // The kept lookups cannot give this picture exactly: this frame is
        // rendered again in full, and so is every later one.
        state_ = State::unusable;
        release();
        return use == CacheUse::check;
    }
    if (use == CacheUse::record) {
        arena_->filled();
        state_ = State::ready;
        shape_ = source_ != nullptr ? source_->shape() : 0;
        reach_.merge(reach);
    } else if (use == CacheUse::check) {
        checked_ = true;
        release_checks();
    }
    return false;
}

bool LookupCache::kept(Kept& out) const {
    if (state_ != State::ready || checked_ || arena_ == nullptr) return false;
    out.shape = shape_;
    out.reach = reach_;
    out.checked = &checked_samples_;
    out.left = &left_of_checked_;
    out.below = &below_of_checked_;
    out.arena = arena_;
    out.rim = &rim_;
    return true;
}

void LookupCache::adopt(std::uint64_t shape, const KeptReach& reach, std::vector<CheckedSample> checked,
                        std::vector<NeighbourRay> left, std::vector<NeighbourRay> below,
                        std::unique_ptr<ReplayArena> arena, std::vector<std::uint32_t> rim, KeptRim rim_kept) {
    if (state_ != State::empty) return;
    shape_ = shape;
    reach_ = reach;
    rim_samples_ = std::move(rim_kept.samples);
    rim_reach_ = rim_kept.reach;
    rim_samples_a_pixel_ = rim_kept.samples_a_pixel;
    if (rim_samples_ != nullptr) reach_.merge(rim_reach_);
    checked_samples_ = std::move(checked);
    left_of_checked_ = std::move(left);
    below_of_checked_ = std::move(below);
    arena_ = std::move(arena);
    rim_ = std::move(rim);
    checked_ = false;
    state_ = State::ready;
}

void LookupCache::release_checks() {
    std::vector<CheckedSample>().swap(checked_samples_);
    std::vector<NeighbourRay>().swap(left_of_checked_);
    std::vector<NeighbourRay>().swap(below_of_checked_);
}

void LookupCache::release() {
    release_checks();
    arena_.reset();
    std::vector<std::uint32_t>().swap(rim_);
    rim_samples_.reset();
    rim_samples_a_pixel_ = 0;
}

} // namespace korvalx::render
