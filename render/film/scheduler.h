// SPDX-License-Identifier: Apache-2.0
// Renders a picture through a lens shader: tiles handed to the command's
// threads, each pixel's samples shaded, box-filtered and stored in the film.
#ifndef KORVALX_RENDER_FILM_SCHEDULER_H
#define KORVALX_RENDER_FILM_SCHEDULER_H

#include "film.h"
#include "replay_stream.h"
#include "trace_context.h"
#include "worker_pool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvalx::render {

struct RenderStats {
    std::uint64_t traced_samples = 0;        // mi_trace_eye calls
    std::uint64_t seen_samples = 0;          // ... with a ray that could be followed
    std::uint64_t parameter_evaluations = 0; // mi_phen_eval calls
    std::uint64_t rim_pixels = 0;            // crossed by the lens's edge, and rendered again
    std::uint64_t rim_samples = 0;           // ... their mi_trace_eye calls
    double seconds = 0.0;
    double rim_seconds = 0.0;                // of `seconds`, rendering them again
};

// Called now and then from the calling thread with the fraction done.
using ProgressFn = std::function<void(double fraction)>;

// The rays of a picture, kept from one frame of a sequence to the next: a
// lens shader maps raster positions to rays, and the camera, the
// parameters and the samples stay the same, so the later frames only look
// their rays up in their own environment, as ffmpeg's remap tables do. It
// is kept only where that gives exactly the pictures a full render gives:
// when every sample's colour is what its one trace wrote, and the first
// frame it serves shows the shader making the same rays again. The samples
// are kept as the lookups they make, tile by tile (a ReplayArena), and so
// serve environments of the size they were made in; of the rays only those
// that frame renders again to check (one in 997) and their neighbours are
// kept, until it has. The rays may be kept from a picture without pixels
// (a planned environment) before the first frame has been read.
class RayCache {
  public:
    // Records the next render if its samples fit in `bytes`.
    explicit RayCache(std::size_t bytes) : budget_(bytes) {}
    struct Ray {
        Dir dir;              // unit world direction; when !seen, colour in x, y, z and alpha in `alpha`
        Footprint footprint;  // when filtered
        float alpha;
        std::uint8_t seen, filtered;
    };
    // What a sample's neighbours need of it to find their footprints.
    struct Seen {
        Dir dir;
        bool seen;
    };
    enum class State { empty, recording, ready, unusable };
    State state() const { return state_; }

  private:
    friend RenderStats render_picture(const RenderJob&, int, Film&, WorkerPool&, const ProgressFn&, RayCache*);
    std::size_t budget_;
    State state_ = State::empty;
    bool checked_ = false;
    std::uint64_t shape_ = 0; // of the environment the lookups were made in
    int deepest_level_ = 0;
    // Until checked: the samples rendered again to check, and their
    // neighbours across and below (spp 1).
    std::vector<Ray> checked_rays_;
    std::vector<Seen> left_of_checked_, below_of_checked_;
    std::unique_ptr<ReplayArena> arena_;
    // The pixels the lens's edge crosses, which each frame renders again
    // (raster_row * width + column).
    std::vector<std::uint32_t> rim_;
    void release_checks() {
        std::vector<Ray>().swap(checked_rays_);
        std::vector<Seen>().swap(left_of_checked_);
        std::vector<Seen>().swap(below_of_checked_);
    }
    void release() {
        release_checks();
        arena_.reset();
        std::vector<std::uint32_t>().swap(rim_);
    }
};

// `spp` samples a pixel. The film's pixels depend on nothing but the job,
// the environment and spp: not on the number of threads or their timing,
// nor on whether `cache` served the rays.
RenderStats render_picture(const RenderJob& job, int spp, Film& film, WorkerPool& pool, const ProgressFn& progress,
                           RayCache* cache = nullptr);

} // namespace korvalx::render

#endif
