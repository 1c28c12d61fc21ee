// SPDX-License-Identifier: Apache-2.0
// Smoothing the edge of what a lens covers: after a picture's samples, the
// pixels its edge crosses (film/rim.h) are rendered again with the job's
// rim_samples each, so that their alpha and colour are the part of the pixel
// the lens covers rather than one sample's all or nothing. Every other
// pixel keeps its bits; the cost follows the edge's length.
#ifndef KORVALX_RENDER_FILM_RIM_PASS_H
#define KORVALX_RENDER_FILM_RIM_PASS_H

#include "film/film.h"
#include "film/rim.h"
#include "film/worker_pool.h"
#include "host/render_job.h"
#include "replay/lookup_cache.h"

#include <cstdint>
#include <vector>

namespace korvalx::render {

// Whether a render of `job` at `spp` samples a pixel smooths its edge: for
// colour (the AOVs are each sample's exact value) and at fewer samples
// than the job gives a crossed pixel.
bool smooths_rim(const RenderJob& job, int spp);

// Probes `job`'s shader at the centres one pixel past each edge of the
// picture `map` covers, for its neighbours there.
void probe_beyond_edges(const RenderJob& job, CoverageMap& map);

struct RimStats {
    std::uint64_t pixels = 0, traced_samples = 0, parameter_evaluations = 0;
    std::uint64_t kept_samples = 0, kept_rays = 0, replayed_samples = 0; // as RenderStats counts them
};

// Of `candidates` (raster_row * width + column, from CoverageMap), those
// whose rim_samples strata the lens neither all covers nor all leaves, in
// their order: the shader probed, nothing looked up. A pixel beside the
// edge that it does not cross keeps its bits.
std::vector<std::uint32_t> crossed_pixels(const RenderJob& job, const std::vector<std::uint32_t>& candidates, int width,
                                          int height, WorkerPool& pool);

// Renders each pixel of `rim` with job.rim_samples samples on the
// stratified grid of that many, box-filtered, and stores it in `film` over
// what the first samples gave. With `keeping` (a cache ready for this
// picture, that recorded or serves it, without the rim's samples yet), each
// sample's lookup is kept there for the frames after it.
RimStats render_rim(const RenderJob& job, const std::vector<std::uint32_t>& rim, Film& film, WorkerPool& pool,
                    LookupCache* keeping = nullptr);

// The same pixels from the samples `cache` kept (LookupCache::rim_samples),
// their lookups made again in the picture's environment: the bits
// render_rim gives, without a trace.
RimStats replay_rim(const RenderJob& job, const LookupCache& cache, const std::vector<std::uint32_t>& rim, Film& film,
                    WorkerPool& pool);

} // namespace korvalx::render

#endif
