// SPDX-License-Identifier: Apache-2.0
#include "scheduler.h"

#include "equirect.h"
#include "film/rim_pass.h"
#include "sampling.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace korvalx::render {
namespace {

constexpr int kTile = 32;
// Samples a replay looks up at once: at least a pixel's.
constexpr int kRun = 1024;

// Everything one render thread keeps between its tiles.
struct Worker {
    TraceContext ctx;
    // spp 1: the unit world directions of the tile's previous and current
    // raster rows, which give each sample its footprint for free.
    Dir rows[2][kTile];
    bool valid[2][kTile];
    Rgba pixels[kTile * kTile];
    // Replayed samples, looked up a run (of kRun, or a pixel's) at a time.
    std::vector<Rgba> samples;
    // The tile being recorded.
    ReplayStream stream;
};

// What the rays of this render do with a ray cache.
enum class CacheUse {
    none,   // render, keep nothing
    record, // render, and keep every ray
    check,  // look the kept rays up, and render every so often to see they are still the shader's
    replay, // look the kept rays up
};

struct Picture {
    int width, height, spp;
    const RenderJob* job;
    const CameraRecord* camera;
    const ShaderRecord* shader_record;
    CacheUse cache_use;
    bool reuse_neighbours;            // spp 1 with footprints: from the neighbours' directions
    // When recording or checking with reuse_neighbours: the neighbours
    // across and below of each checked sample.
    RayCache::Seen* left_of_checked;
    RayCache::Seen* below_of_checked;
    RayCache::Ray* checked;           // one per kCheckEvery samples, when recording or checking
    std::size_t checks;               // how many
    ReplayArena* arena;               // when cache_use != none
    std::atomic<bool>* cache_broken;  // a sample the cache cannot serve exactly
    CoverageMap* coverage;            // which samples were traced, when the rim is smoothed
};

// What a kept sample takes, about: most are boxes of three by three texels.
constexpr std::size_t kTypicalKeptBytes = 40;

// One in this many samples is rendered again on the first frame the cache
// serves, and must make the very ray that was kept.
constexpr std::size_t kCheckEvery = 997;

bool same_bits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

RayCache::Ray kept_ray(const TraceContext& ctx, const Rgba& colour) {
    RayCache::Ray ray{};
    ray.seen = ctx.saw;
    if (ctx.saw) {
        ray.dir = ctx.dir_world;
        ray.filtered = ctx.filtered;
        if (ctx.filtered) ray.footprint = ctx.footprint;
    } else {
        ray.dir = Dir{colour.r, colour.g, colour.b};
        ray.alpha = colour.a;
    }
    return ray;
}

// The sample's colour is exactly what its one trace wrote (or, untraced,
// what the shader wrote itself), so looking the ray up gives it again.
bool replayable(const TraceContext& ctx, const Rgba& colour) {
    if (ctx.traces > 1) return false;
    if (!ctx.traced) return true;
    const Rgba traced{ctx.trace_result.r, ctx.trace_result.g, ctx.trace_result.b, ctx.trace_result.a};
    return same_bits(&traced, &colour, sizeof colour);
}

bool same_ray(const RayCache::Ray& a, const RayCache::Ray& b) {
    if (a.seen != b.seen) return false;
    if (!a.seen) return same_bits(&a.dir, &b.dir, sizeof a.dir) && same_bits(&a.alpha, &b.alpha, sizeof a.alpha);
    return same_bits(&a.dir, &b.dir, sizeof a.dir) && a.filtered == b.filtered &&
           (!a.filtered || same_bits(&a.footprint, &b.footprint, sizeof a.footprint));
}

// `steps`: the environment has a shape (an image), so its lookups' steps
// can be kept; one without (the calibration sky) keeps each ray.
void keep_sample(ReplayStream& stream, const TraceContext& ctx, const Rgba& colour, bool steps) {
    if (!ctx.saw) return stream.keep_colour(colour);
    const Footprint* footprint = ctx.filtered ? &ctx.footprint : nullptr;
    if (!steps) return stream.keep_step(LookupStep{}, ResolvedStep{}, ctx.dir_world, footprint);
    stream.keep_step(ctx.step, ctx.resolved, ctx.dir_world, footprint);
}

Rgba aov_value(const RenderJob& job, const TraceContext& ctx, const Rgba& colour) {
    switch (job.aov) {
    case Aov::direction:
        return ctx.traced ? Rgba{ctx.dir_camera.x, ctx.dir_camera.y, ctx.dir_camera.z, 1.0f} : Rgba{0, 0, 0, 0};
    case Aov::stmap: {
        if (!ctx.saw) return Rgba{0, 0, 0, 0};
        const EquirectPoint p = equirect_from_direction(ctx.dir_world);
        return Rgba{p.s, 1.0f - p.t_down, 0.0f, 1.0f};
    }
    case Aov::remap: {
        if (!ctx.saw) return Rgba{0, 0, 0, 0};
        // Stored as whole numbers: the source pixel a nearest-pixel lookup reads.
        const PixelIndex i = nearest_pixel(equirect_from_direction(ctx.dir_world), job.remap_width, job.remap_height);
        return Rgba{static_cast<float>(i.column), static_cast<float>(i.row), 0.0f, 1.0f};
    }
    default: return colour;
    }
}

// One sample: the shader runs as the renderer would run it, and the trace
// leaves what it saw in the context.
Rgba shade(const Picture& picture, Worker& w, RasterPoint at) {
    RenderState state{picture.shader_record, picture.camera, at.x, at.y, {0, 0, 0}, &w.ctx};
    w.ctx.traced = false;
    w.ctx.saw = false;
    w.ctx.traces = 0;
    w.ctx.filtered = false;
    ColorRgba colour{0, 0, 0, 0};
    picture.job->shader(&colour, &state, picture.job->parameters->block());
    return aov_value(*picture.job, w.ctx, Rgba{colour.r, colour.g, colour.b, colour.a});
}

int tile_index(const Picture& picture, int tile_x, int tile_y) {
    return tile_y * ((picture.width + kTile - 1) / kTile) + tile_x;
}

std::size_t sample_index(const Picture& picture, int column, int raster_row, int sample) {
    return (static_cast<std::size_t>(raster_row) * static_cast<std::size_t>(picture.width) +
            static_cast<std::size_t>(column)) * static_cast<std::size_t>(picture.spp) + static_cast<std::size_t>(sample);
}

void render_tile(const Picture& picture, Worker& w, int tile_x, int tile_y, Film& film) {
    const int x0 = tile_x * kTile, y0 = tile_y * kTile;
    const int columns = std::min(kTile, picture.width - x0), rows = std::min(kTile, picture.height - y0);
    const int spp = picture.spp;
    const bool record = picture.cache_use == CacheUse::record;
    w.stream.restart();
    const bool steps = record && picture.job->environment->shape() != 0;
    static_assert(kTile == CoverageMap::kWordPixels, "a tile row fills one word of the coverage map");
    for (int ty = 0; ty < rows; ++ty) {
        std::uint32_t covered = 0, mixed = 0;
        Dir* current = w.rows[ty & 1];
        bool* current_valid = w.valid[ty & 1];
        const Dir* below = w.rows[(ty + 1) & 1];
        const bool* below_valid = w.valid[(ty + 1) & 1];
        for (int tx = 0; tx < columns; ++tx) {
            const int column = x0 + tx, raster_row = y0 + ty;
            Rgba sum{0, 0, 0, 0};
            if (picture.reuse_neighbours) {
                w.ctx.across_neighbour = tx > 0 && current_valid[tx - 1] ? &current[tx - 1] : nullptr;
                w.ctx.below_neighbour = ty > 0 && below_valid[tx] ? &below[tx] : nullptr;
            }
            w.ctx.pixel_footprint_found = false;
            bool any_seen = false, all_seen = true;
            for (int s = 0; s < spp; ++s) {
                const Rgba c = shade(picture, w, sample_position(column, raster_row, picture.width, s, spp));
                any_seen = any_seen || w.ctx.saw;
                all_seen = all_seen && w.ctx.saw;
                if (record) {
                    const std::size_t index = sample_index(picture, column, raster_row, s);
                    if (picture.left_of_checked != nullptr) {
                        const RayCache::Seen seen{w.ctx.dir_world, w.ctx.saw};
                        if ((index + 1) % kCheckEvery == 0) picture.left_of_checked[(index + 1) / kCheckEvery] = seen;
                        const std::size_t above = index + static_cast<std::size_t>(picture.width);
                        if (above % kCheckEvery == 0 && above / kCheckEvery < picture.checks) picture.below_of_checked[above / kCheckEvery] = seen;
                    }
                    if (index % kCheckEvery == 0) picture.checked[index / kCheckEvery] = kept_ray(w.ctx, c);
                    keep_sample(w.stream, w.ctx, c, steps);
                    if (!replayable(w.ctx, c)) picture.cache_broken->store(true);
                }
                sum.r += c.r;
                sum.g += c.g;
                sum.b += c.b;
                sum.a += c.a;
            }
            if (picture.reuse_neighbours) {
                current[tx] = w.ctx.dir_world;
                current_valid[tx] = w.ctx.saw;
            }
            if (spp > 1) {
                const float k = static_cast<float>(spp);
                sum = Rgba{sum.r / k, sum.g / k, sum.b / k, sum.a / k};
            }
            w.pixels[ty * columns + tx] = sum;
            if (any_seen) covered |= 1u << tx;
            if (any_seen && !all_seen) mixed |= 1u << tx;
        }
        if (picture.coverage != nullptr) picture.coverage->set_word(x0, y0 + ty, covered, mixed);
    }
    if (record) {
        try {
            picture.arena->keep(static_cast<std::size_t>(tile_index(picture, tile_x, tile_y)), w.stream);
        } catch (const std::bad_alloc&) {
            picture.cache_broken->store(true); // this picture is whole; the later ones render in full
        }
    }
    if (picture.job->store_pixels) film.store_tile(x0, y0, columns, rows, w.pixels);
}

// The first frame a cache serves: the tile's kept samples one in
// kCheckEvery rendered again, with the neighbours a render gives them, and
// compared with what was kept.
void check_tile(const Picture& picture, Worker& w, int tile_x, int tile_y) {
    const int x0 = tile_x * kTile, y0 = tile_y * kTile;
    const int columns = std::min(kTile, picture.width - x0), rows = std::min(kTile, picture.height - y0);
    for (int ty = 0; ty < rows; ++ty) {
        for (int tx = 0; tx < columns; ++tx) {
            const int column = x0 + tx, raster_row = y0 + ty;
            const std::size_t first = sample_index(picture, column, raster_row, 0);
            const std::size_t last = first + static_cast<std::size_t>(picture.spp) - 1;
            if (first % kCheckEvery != 0 && first / kCheckEvery == last / kCheckEvery) continue;
            if (picture.reuse_neighbours && picture.left_of_checked != nullptr) {
                // One sample a pixel: `first` is the checked sample.
                const RayCache::Seen* left = tx > 0 ? &picture.left_of_checked[first / kCheckEvery] : nullptr;
                const RayCache::Seen* under = ty > 0 ? &picture.below_of_checked[first / kCheckEvery] : nullptr;
                w.ctx.across_neighbour = left != nullptr && left->seen ? &left->dir : nullptr;
                w.ctx.below_neighbour = under != nullptr && under->seen ? &under->dir : nullptr;
            }
            w.ctx.pixel_footprint_found = false;
            for (int s = 0; s < picture.spp; ++s) {
                const std::size_t index = first + static_cast<std::size_t>(s);
                if (index % kCheckEvery != 0) continue;
                const Rgba c = shade(picture, w, sample_position(column, raster_row, picture.width, s, picture.spp));
                // The same ray, and its colour what the trace wrote, now in
                // this frame's own pixels.
                if (!same_ray(picture.checked[index / kCheckEvery], kept_ray(w.ctx, c)) || !replayable(w.ctx, c)) {
                    picture.cache_broken->store(true);
                }
            }
        }
    }
}

// A tile whose samples are all served by its kept lookups: the same sums,
// in the same order, as render_tile makes of them.
void replay_tile(const Picture& picture, Worker& w, int tile_x, int tile_y, Film& film) {
    const int x0 = tile_x * kTile, y0 = tile_y * kTile;
    const int columns = std::min(kTile, picture.width - x0), rows = std::min(kTile, picture.height - y0);
    const int spp = picture.spp;
    const Environment& environment = *picture.job->environment;
    ReplayReader replay = picture.arena->reader(static_cast<std::size_t>(tile_index(picture, tile_x, tile_y)));
    Rgba* const samples = w.samples.data();
    const int pixels_a_run = std::max(1, kRun / spp);
    for (int p = 0; p < columns * rows; ++p) {
        const int in_run = p % pixels_a_run;
        if (in_run == 0) {
            const int pixels = std::min(pixels_a_run, columns * rows - p);
            environment.replay(replay, samples, static_cast<std::size_t>(pixels) * static_cast<std::size_t>(spp));
        }
        Rgba sum{0, 0, 0, 0};
        for (int s = 0; s < spp; ++s) {
            const Rgba c = samples[in_run * spp + s];
            sum.r += c.r;
            sum.g += c.g;
            sum.b += c.b;
            sum.a += c.a;
        }
        if (spp > 1) {
            const float k = static_cast<float>(spp);
            sum = Rgba{sum.r / k, sum.g / k, sum.b / k, sum.a / k};
        }
        w.pixels[p] = sum;
    }
    film.store_tile(x0, y0, columns, rows, w.pixels);
}

} // namespace

RenderStats render_picture(const RenderJob& job, int spp, Film& film, WorkerPool& pool, const ProgressFn& progress,
                           RayCache* cache) {
    const FilmSettings& settings = film.settings();
    const ShaderRecord shader_record{job.parameters->connection_offset()};
    const CameraRecord camera{settings.width, settings.height};
    std::atomic<bool> cache_broken{false};
    CacheUse use = CacheUse::none;
    const int tiles_x = (settings.width + kTile - 1) / kTile, tiles_y = (settings.height + kTile - 1) / kTile;
    const std::size_t tile_count = static_cast<std::size_t>(tiles_x) * static_cast<std::size_t>(tiles_y);
    const bool reuse_neighbours = spp == 1 && job.footprints;
    if (cache != nullptr && job.aov == Aov::colour) {
        const std::size_t samples = static_cast<std::size_t>(settings.width) *
                                    static_cast<std::size_t>(settings.height) * static_cast<std::size_t>(spp);
        switch (cache->state_) {
        case RayCache::State::empty:
            if (samples * (sizeof(RayCache::Seen) + kTypicalKeptBytes) <= cache->budget_) {
                try {
                    // Not cleared: the render threads write every sample.
                    if (reuse_neighbours) {
                        cache->left_of_checked_.resize(samples / kCheckEvery + 1);
                        cache->below_of_checked_.resize(samples / kCheckEvery + 1);
                    }
                    cache->checked_rays_.resize(samples / kCheckEvery + 1);
                    cache->arena_ = std::make_unique<ReplayArena>(tile_count);
                    cache->state_ = RayCache::State::recording;
                    use = CacheUse::record;
                } catch (const std::bad_alloc&) {
                    cache->release();
                    cache->state_ = RayCache::State::unusable;
                }
            } else {
                cache->state_ = RayCache::State::unusable;
            }
            break;
        case RayCache::State::ready:
            // Lookups made in an image of another size would read the wrong
            // texels: such a frame is rendered in full.
            if (cache->shape_ == job.environment->shape()) use = cache->checked_ ? CacheUse::replay : CacheUse::check;
            break;
        default: break;
        }
    }
    if (use == CacheUse::check || use == CacheUse::replay) job.environment->prepare_levels(cache->deepest_level_);
    // Replays take the crossed pixels the recording found.
    const bool smooth = smooths_rim(job, spp);
    std::unique_ptr<CoverageMap> coverage;
    if (smooth && use != CacheUse::check && use != CacheUse::replay) {
        coverage = std::make_unique<CoverageMap>(settings.width, settings.height);
    }
    Picture picture{settings.width, settings.height, spp, &job, &camera, &shader_record, use, reuse_neighbours,
                    cache != nullptr && !cache->left_of_checked_.empty() ? cache->left_of_checked_.data() : nullptr,
                    cache != nullptr ? cache->below_of_checked_.data() : nullptr,
                    cache != nullptr ? cache->checked_rays_.data() : nullptr,
                    cache != nullptr ? cache->checked_rays_.size() : 0,
                    cache != nullptr ? cache->arena_.get() : nullptr, &cache_broken, coverage.get()};

    std::vector<std::unique_ptr<Worker>> workers(pool.threads());
    for (auto& w : workers) {
        w = std::make_unique<Worker>();
        w->ctx.job = &job;
        w->ctx.footprint_per_pixel = spp > 1;
        if (use == CacheUse::replay || use == CacheUse::check) {
            w->samples.resize(static_cast<std::size_t>(std::max(kRun, spp)));
        }
    }
    std::atomic<std::size_t> tiles_done{0};
    const auto start = std::chrono::steady_clock::now();
    auto last_shown = start;
    pool.run_indexed(tile_count, [&](std::size_t tile, unsigned worker) {
        const int tile_x = static_cast<int>(tile % tiles_x), tile_y = static_cast<int>(tile / tiles_x);
        if (use == CacheUse::replay || use == CacheUse::check) {
            replay_tile(picture, *workers[worker], tile_x, tile_y, film);
            if (use == CacheUse::check) check_tile(picture, *workers[worker], tile_x, tile_y);
        } else {
            render_tile(picture, *workers[worker], tile_x, tile_y, film);
        }
        const std::size_t done = ++tiles_done;
        if (worker == 0 && progress) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_shown > std::chrono::milliseconds(100)) {
                last_shown = now;
                progress(static_cast<double>(done) / static_cast<double>(tile_count));
            }
        }
    });
    if (use != CacheUse::none) {
        if (cache_broken.load()) {
            // The kept rays cannot give this picture exactly: this frame is
            // rendered again in full, and so is every later one.
            cache->state_ = RayCache::State::unusable;
            cache->release();
            if (use == CacheUse::check) return render_picture(job, spp, film, pool, progress, nullptr);
        } else if (use == CacheUse::record) {
            cache->state_ = RayCache::State::ready;
            cache->shape_ = job.environment->shape();
            for (const auto& w : workers) cache->deepest_level_ = std::max(cache->deepest_level_, w->stream.deepest_level());
        } else if (use == CacheUse::check) {
            cache->checked_ = true;
            cache->release_checks();
        }
    }
    RenderStats stats;
    if (smooth) {
        const auto rim_start = std::chrono::steady_clock::now();
        std::vector<std::uint32_t> found;
        if (coverage != nullptr) {
            probe_beyond_edges(job, *coverage);
            found = crossed_pixels(job, coverage->rim_pixels(), settings.width, settings.height, pool);
        }
        const std::vector<std::uint32_t>& rim = coverage != nullptr ? found : cache->rim_;
        if (job.store_pixels) {
            const RimStats r = render_rim(job, rim, film, pool);
            stats.rim_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - rim_start).count();
            stats.rim_pixels = r.pixels;
            stats.rim_samples = r.traced_samples;
            stats.parameter_evaluations += r.parameter_evaluations;
        }
        if (use == CacheUse::record && cache->state_ == RayCache::State::ready) cache->rim_ = std::move(found);
    }
    for (const auto& w : workers) {
        stats.traced_samples += w->ctx.traced_samples;
        stats.seen_samples += w->ctx.seen_samples;
        stats.parameter_evaluations += w->ctx.parameter_evaluations;
    }
    stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return stats;
}

} // namespace korvalx::render
