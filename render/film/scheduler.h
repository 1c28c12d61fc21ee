// SPDX-License-Identifier: Apache-2.0
// Renders a picture through a lens shader: tiles handed to the command's
// threads, each pixel's samples shaded, box-filtered and stored in the film.
#ifndef KORVALX_RENDER_FILM_SCHEDULER_H
#define KORVALX_RENDER_FILM_SCHEDULER_H

#include "film/film.h"
#include "film/worker_pool.h"
#include "host/render_job.h"
#include "replay/lookup_cache.h"

#include <cstdint>
#include <algorithm>
#include <cstddef>
#include <functional>

namespace korvalx::render {

struct RenderStats {
    std::uint64_t traced_samples = 0;        // mi_trace_eye calls
    std::uint64_t followed_samples = 0;      // ... with a ray that could be followed
    std::uint64_t parameter_evaluations = 0; // mi_phen_eval calls
    std::uint64_t rim_pixels = 0;            // crossed by the lens's edge, and rendered again
    std::uint64_t rim_samples = 0;           // ... their mi_trace_eye calls
    std::uint64_t kept_samples = 0;          // lookups kept for a sequence's later frames, rim included
    std::uint64_t kept_rays = 0;             // ... of them rays, looked up in full on every frame that replays them
    std::uint64_t replayed_samples = 0;      // made again from kept lookups, rim included
    double seconds = 0.0;
    double rim_seconds = 0.0;                // of `seconds`, rendering them again
};

// Called now and then from the calling thread with the fraction done.
using ProgressFn = std::function<void(double fraction)>;

// `spp` samples a pixel. The film's pixels depend on nothing but the job,
// the environment and spp: not on the number of threads or their timing,
// nor on whether `cache` served the lookups.
RenderStats render_picture(const RenderJob& job, int spp, Film& film, WorkerPool& pool, const ProgressFn& progress,
                           LookupCache* cache = nullptr);

} // namespace korvalx::render

#endif
