// SPDX-License-Identifier: Apache-2.0
#include "film/rim_pass.h"

#include "film/camera.h"
#include "film/sampling.h"
#include "host/trace_context.h"
#include "host/unit_direction.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>

namespace korvalx::render {
namespace {

// Crossed pixels a task renders: a few hundred samples, so that the ring's
// pixels spread over every thread. Their kept samples are a stream a task.
constexpr std::size_t kPixelsATask = LookupCache::kRimPixelsATask;

// Rounds up, so the last task may be short; an empty list gives 0 tasks. Rendering and replaying
// must cut the list alike, as kept samples are found by task number.
std::size_t task_count(const std::vector<std::uint32_t>& pixels) {
    return (pixels.size() + kPixelsATask - 1) / kPixelsATask;
}

// What a shader call needs besides its sample position and context. The job is borrowed and must
// outlive this; the pool's threads share one of these read-only, each with a TraceContext of its
// own.
struct RimShader {
    const RenderJob* job;
    ShaderRecord shader_record;
    CameraRecord camera;
};

// The state lives for this call only, so whatever the caller needs beyond the colour has to be
// left in `ctx`. The colour starts as transparent black, which stands if the shader writes none.
ColorRgba run_shader(const RimShader& s, TraceContext& ctx, RasterPoint at) {
    RenderState state{&s.shader_record, &s.camera, at.x, at.y, {0, 0, 0}, &ctx};
    ColorRgba colour{0, 0, 0, 0};
    s.job->shader(&colour, &state, s.job->parameters->block());
    return colour;
}

// What a sample's neighbours count as covered: a traced direction a ray
// can follow.
bool covers(const RimShader& s, TraceContext& ctx, RasterPoint at) {
    ctx.probing = true;
    // The context is reused from probe to probe: without this reset, a shader that traces nothing
    // would be judged by the sample before it.
    ctx.probe_traced = false;
    (void)run_shader(s, ctx, at);
    ctx.probing = false;
    Dir unit{};
    // The direction is looked at only if a trace set it. The unit vector itself is dropped; what
    // counts is that one could be made.
    return ctx.probe_traced && unit_direction(Vector3f{ctx.probe_dir.x, ctx.probe_dir.y, ctx.probe_dir.z}, unit);
}

} // namespace

// At equal counts there is nothing to gain: sample_position would put the second pass's samples
// exactly where the first ones were.
bool smooths_rim(const RenderJob& job, int spp) { return job.aov == Aov::colour && spp < job.rim_samples; }

// Runs on the calling thread with a single context. A picture of 1920 by 1080 takes 2 * 1922 + 2 *
// 1080 = 6004 probes.
void probe_beyond_edges(const RenderJob& job, CoverageMap& map) {
    const RimShader s{&job, ShaderRecord{job.parameters->connection_offset()}, CameraRecord{map.width(), map.height()}};
    TraceContext ctx;
    ctx.job = &job;
    const float top = static_cast<float>(map.height()) + 0.5f, right = static_cast<float>(map.width()) + 0.5f;
    // Both ends are included, so these two rows also probe the corners, which the loop over the
    // side columns leaves out.
    for (int x = -1; x <= map.width(); ++x) {
        const float centre = static_cast<float>(x) + 0.5f;
        map.set_beyond_row(x, true, covers(s, ctx, RasterPoint{centre, -0.5f}));
        map.set_beyond_row(x, false, covers(s, ctx, RasterPoint{centre, top}));
    }
    for (int y = 0; y < map.height(); ++y) {
        const float centre = static_cast<float>(y) + 0.5f;
        map.set_beyond_column(y, true, covers(s, ctx, RasterPoint{-0.5f, centre}));
        map.set_beyond_column(y, false, covers(s, ctx, RasterPoint{right, centre}));
    }
}

std::vector<std::uint32_t> crossed_pixels(const RenderJob& job, const std::vector<std::uint32_t>& candidates, int width,
                                          int height, WorkerPool& pool) {
    const RimShader s{&job, ShaderRecord{job.parameters->connection_offset()}, CameraRecord{width, height}};
    const std::size_t tasks = task_count(candidates);
    // Each task's finds, joined in order.
    std::vector<std::vector<std::uint32_t>> found(tasks);
    // A context for each worker and a result list for each task: no two threads write the same
    // one, so no lock is needed.
    std::vector<TraceContext> contexts(pool.threads());
    for (TraceContext& ctx : contexts) ctx.job = &job;
    pool.run_indexed(tasks, [&](std::size_t task, unsigned worker) {
        TraceContext& ctx = contexts[worker];
        const std::size_t end = std::min(candidates.size(), (task + 1) * kPixelsATask);
        for (std::size_t i = task * kPixelsATask; i < end; ++i) {
            // `width` must be the one the candidates were numbered with. At width 100, candidate
            // 250 is column 50 of raster row 2.
            const int column = static_cast<int>(candidates[i] % static_cast<std::uint32_t>(width));
            const int raster_row = static_cast<int>(candidates[i] / static_cast<std::uint32_t>(width));
            // Crossed as soon as one sample is covered and another is not:
            // the rest cannot change that.
            bool any_covered = false, any_uncovered = false;
            for (int sample = 0; sample < job.rim_samples && !(any_covered && any_uncovered); ++sample) {
                // The same positions render_rim uses for this pixel, so the choice is made on the
                // very samples that would be rendered.
                const bool covered = covers(s, ctx, sample_position(column, raster_row, width, sample, job.rim_samples));
                any_covered = any_covered || covered;
                any_uncovered = any_uncovered || !covered;
            }
            if (any_covered && any_uncovered) found[task].push_back(candidates[i]);
        }
    });
    std::vector<std::uint32_t> out;
    // Joining by task number keeps the candidates' order whichever thread finished first.
    for (const std::vector<std::uint32_t>& part : found) out.insert(out.end(), part.begin(), part.end());
    return out;
}

RimStats render_rim(const RenderJob& job, const std::vector<std::uint32_t>& rim, Film& film, WorkerPool& pool,
                    LookupCache* keeping) {
    RimStats stats;
    if (rim.empty()) return stats;
    const FilmSettings& settings = film.settings();
    // The samples of --spp rim_samples: their footprints from a probe a
    // pixel, spaced as their strata are.
    RenderJob rim_job = job;
    // 16 samples make a 4 by 4 grid with spacings of 0.25; 10 samples make 4 across and 3 down,
    // with spacings of 1/4 and 1/3.
    const StrataGrid strata = strata_for(job.rim_samples);
    rim_job.sample_spacing_x = 1.0f / static_cast<float>(strata.across);
    rim_job.sample_spacing_y = 1.0f / static_cast<float>(strata.down);
    const RimShader s{&rim_job, ShaderRecord{job.parameters->connection_offset()}, CameraRecord{settings.width, settings.height}};
    const std::size_t tasks = task_count(rim);
    // Kept: each task's samples in a stream of its own, in the order they
    // are rendered.
    std::unique_ptr<ReplayArena> kept;
    std::vector<ReplayStream> streams;
    // Once cleared, by any thread, this is not set again: the rim is kept whole or not at all,
    // while rendering goes on either way.
    std::atomic<bool> all_kept{keeping != nullptr};
    if (keeping != nullptr) {
        try {
            kept = std::make_unique<ReplayArena>(tasks);
            streams.resize(pool.threads());
        } catch (const std::bad_alloc&) {
            all_kept = false;
        }
    }
    std::vector<TraceContext> contexts(pool.threads());
    for (TraceContext& ctx : contexts) {
        // The contexts point at the local copy with the finer spacing, as the shader calls do, so
        // it has to live until the pool is done.
        ctx.job = &rim_job;
        ctx.find_footprint = find_footprint;
        ctx.footprint_per_pixel = true;
        // How each lookup was made, for the stream.
        if (all_kept) ctx.stepped_lookup = replay_source_of(*job.environment);
    }
    pool.run_indexed(tasks, [&](std::size_t task, unsigned worker) {
        TraceContext& ctx = contexts[worker];
        // Read once a task, so that restarting, keeping and storing the stream go together. A
        // stale true only costs work on a recording that is thrown away, which is why relaxed
        // order is enough.
        const bool keep = all_kept.load(std::memory_order_relaxed);
        if (keep) streams[worker].restart();
        const std::size_t end = std::min(rim.size(), (task + 1) * kPixelsATask);
        for (std::size_t i = task * kPixelsATask; i < end; ++i) {
            const int column = static_cast<int>(rim[i] % static_cast<std::uint32_t>(settings.width));
            const int raster_row = static_cast<int>(rim[i] / static_cast<std::uint32_t>(settings.width));
            // Cleared for each pixel, as the context still holds the footprint of the pixel this
            // worker rendered before.
            ctx.pixel_footprint_found = false;
            Rgba sum{0, 0, 0, 0};
            for (int sample = 0; sample < job.rim_samples; ++sample) {
                ctx.sample.begin();
                const ColorRgba c = run_shader(s, ctx, sample_position(column, raster_row, settings.width, sample, job.rim_samples));
                const Rgba colour{c.r, c.g, c.b, c.a};
                add_sample(sum, colour);
                if (keep && !keeping->keep_rim_sample(ctx.sample, colour, streams[worker])) all_kept = false;
            }
            Rgba pixel = pixel_mean(sum, job.rim_samples);
            // Replaces the pixel's first value. Each pixel of the list belongs to one task, so
            // threads do not store to the same one.
            film.store_tile(column, raster_row, 1, 1, &pixel);
        }
        if (keep) {
            try {
                // Filed under the task's number and not the worker's, so a replay finds it
                // whatever thread rendered it.
                kept->keep(task, streams[worker]);
            } catch (const std::bad_alloc&) {
                all_kept = false;
            }
        }
    });
    // Reached after all tasks have ended. If any of them failed to keep its samples, the arena is
    // freed on return and the cache is handed nothing.
    if (all_kept) {
        KeptReach reach;
        // Reach and ray counts are gathered from each worker's stream, which has served many
        // tasks, and not from the arena.
        for (const ReplayStream& stream : streams) {
            reach.merge(stream.reach());
            stats.kept_rays += stream.rays();
        }
        keeping->keep_rim_samples(std::move(kept), reach, job.rim_samples);
        stats.kept_samples = rim.size() * static_cast<std::uint64_t>(job.rim_samples);
    }
    stats.pixels = rim.size();
    for (const TraceContext& ctx : contexts) {
        stats.traced_samples += ctx.traced_samples;
        stats.parameter_evaluations += ctx.parameter_evaluations;
    }
    return stats;
}

RimStats replay_rim(const RenderJob& job, const LookupCache& cache, const std::vector<std::uint32_t>& rim, Film& film,
                    WorkerPool& pool) {
    RimStats stats;
    const ReplayArena* kept = cache.rim_samples();
    // Samples kept for another number of tasks or another sample count cannot be matched to this
    // list, so the rim is traced instead, with nothing kept.
    if (kept == nullptr || kept->tiles() != task_count(rim) || cache.rim_samples_a_pixel() != job.rim_samples) {
        return render_rim(job, rim, film, pool);
    }
    const int width = film.settings().width;
    const std::size_t samples = static_cast<std::size_t>(job.rim_samples);
    std::vector<std::vector<Rgba>> made(pool.threads(), std::vector<Rgba>(samples));
    pool.run_indexed(kept->tiles(), [&](std::size_t task, unsigned worker) {
        Rgba* const values = made[worker].data();
        // Each task opens its own reader, so tasks can be replayed in any order; within one,
        // samples come back in sequence. `rim` must therefore be the list they were kept for, in
        // the same order.
        ReplayReader reader = kept->reader(task);
        const std::size_t end = std::min(rim.size(), (task + 1) * kPixelsATask);
        for (std::size_t i = task * kPixelsATask; i < end; ++i) {
            cache.replay(reader, values, samples);
            Rgba sum{0, 0, 0, 0};
            // Summed in the order render_rim used, since float addition in another order could
            // round differently and change the pixel's bits.
            for (std::size_t k = 0; k < samples; ++k) add_sample(sum, values[k]);
            Rgba pixel = pixel_mean(sum, job.rim_samples);
            film.store_tile(static_cast<int>(rim[i] % static_cast<std::uint32_t>(width)),
                            static_cast<int>(rim[i] / static_cast<std::uint32_t>(width)), 1, 1, &pixel);
        }
    });
    // The traced counts stay 0 here: these samples are counted as replayed.
    stats.pixels = rim.size();
    stats.replayed_samples = rim.size() * samples;
    return stats;
}

} // namespace korvalx::render
