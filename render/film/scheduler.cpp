// SPDX-License-Identifier: Apache-2.0
#include "film/scheduler.h"

#include "env/equirect.h"
#include "film/camera.h"
#include "film/rim_pass.h"
#include "film/sampling.h"
#include "projection/projection.h"
#include "host/trace_ray.h"
#include "replay/tiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace korvalx::render {
namespace {

constexpr int kTile = kTileSide;
// Samples a replay looks up at once: at least a pixel's.
constexpr int kRun = 1024;
// The most samples a pixel whose lookups are deferred (PictureSettings).
constexpr int kMostDeferredSpp = 64;

// One sample whose shader has run with its trace deferred.
struct DeferredSample {
    RenderState state;      // as the shader had it; its footprint's probes start from it
    ColorRgba colour;       // what the shader returned
    DeferredTrace trace;    // what its trace kept
};

// Everything one render thread keeps between its tiles. Aligned to a cache
// line and padded to whole ones, so that no two threads' workers share a
// line: each writes its own on every sample.
struct alignas(64) Worker {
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
    // Deferring: a tile row's samples as their shaders left them.
    std::vector<DeferredSample> deferred;
    std::uint64_t replayed = 0; // samples made again from kept lookups
};

// What stays the same for every tile of one picture.
struct PictureSettings {
    int width = 0, height = 0, spp = 1;
    const RenderJob* job = nullptr;
    const CameraRecord* camera = nullptr;
    const ShaderRecord* shader_record = nullptr;
    // spp 1 with footprints: from the neighbours' directions.
    bool reuse_neighbours = false;
    CacheUse cache_use = CacheUse::none;
    LookupCache* cache = nullptr; // when cache_use != none
    CoverageMap* coverage = nullptr; // which samples were traced, when the rim is smoothed
    // The colour of each ray: the shaders of a tile row run before its
    // lookups (TraceContext::deferred).
    bool deferred_lookups = false;
};

Rgba aov_value(const RenderJob& job, const TraceContext& ctx, const Rgba& colour) {
    switch (job.aov) {
    case Aov::direction:
        return ctx.sample.traced ? Rgba{ctx.dir_camera.x, ctx.dir_camera.y, ctx.dir_camera.z, 1.0f} : Rgba{0, 0, 0, 0};
    case Aov::stmap: {
        if (!ctx.sample.ray_followed) return Rgba{0, 0, 0, 0};
        const EquirectPoint p = equirect_from_direction(ctx.sample.dir_world);
        return Rgba{p.s, 1.0f - p.t_down, 0.0f, 1.0f};
    }
    case Aov::remap: {
        if (!ctx.sample.ray_followed) return Rgba{0, 0, 0, 0};
        // Stored as whole numbers: the source pixel a nearest-pixel lookup reads.
        const PixelIndex i = nearest_pixel(equirect_from_direction(ctx.sample.dir_world), job.remap_width, job.remap_height);
        return Rgba{static_cast<float>(i.column), static_cast<float>(i.row), 0.0f, 1.0f};
    }
    default: return colour;
    }
}

// One sample: the shader runs as the renderer would run it, and the trace
// leaves what it followed and looked up in the context.
Rgba shade(const PictureSettings& picture, Worker& w, RasterPoint at) {
    RenderState state{picture.shader_record, picture.camera, at.x, at.y, {0, 0, 0}, &w.ctx};
    w.ctx.sample.begin();
    ColorRgba colour{0, 0, 0, 0};
    picture.job->shader(&colour, &state, picture.job->parameters->block());
    return aov_value(*picture.job, w.ctx, Rgba{colour.r, colour.g, colour.b, colour.a});
}

// The shaders of one tile row's samples, each trace deferred, in the order
// the row's lookups then follow.
void shade_row_deferred(const PictureSettings& picture, Worker& w, int x0, int raster_row, int columns) {
    const int spp = picture.spp;
    for (int tx = 0; tx < columns; ++tx) {
        for (int s = 0; s < spp; ++s) {
            DeferredSample& d = w.deferred[static_cast<std::size_t>(tx * spp + s)];
            const RasterPoint at = sample_position(x0 + tx, raster_row, picture.width, s, spp);
            d.state = RenderState{picture.shader_record, picture.camera, at.x, at.y, {0, 0, 0}, &w.ctx};
            d.colour = ColorRgba{0, 0, 0, 0};
            // Field by field, as mi_trace_eye writes the record and as it is
            // read back: a record copied whole would be read wider than its
            // fields were written, a read that waits for every write.
            d.trace.traces = 0;
            d.trace.has_direction = false;
            w.ctx.deferred = &d.trace;
            picture.job->shader(&d.colour, &d.state, picture.job->parameters->block());
        }
    }
    w.ctx.deferred = nullptr;
}

// A deferred sample finished as shade() would have left it: its trace made
// now, or the whole sample shaded again when its lens did more with its
// trace than hand its colour back.
Rgba finish_deferred(const PictureSettings& picture, Worker& w, DeferredSample& d) {
    const int traces = d.trace.traces;
    if (traces > 1 || (traces == 1 && !is_deferred_colour(d.colour))) {
        return shade(picture, w, RasterPoint{d.state.raster_x, d.state.raster_y});
    }
    w.ctx.sample.begin();
    // Without a trace the shader's colour stands.
    ColorRgba colour = d.colour;
    if (traces == 1) (void)trace_ray(w.ctx, &d.state, d.trace.has_direction, d.trace.dir, &colour);
    // Only the colour's lookups are deferred: the AOV's value is the colour.
    return Rgba{colour.r, colour.g, colour.b, colour.a};
}

// The renderer's own spherical camera's neighbours in another region of
// its picture (across a cube face's edge) are none: the footprint is then
// probed within the sample's own region.
void drop_neighbours_apart(const RenderJob& job, TraceContext& ctx, int column, int raster_row) {
    const PictureGeometry* regions = job.lens_regions;
    if (regions == nullptr) return;
    const float x = static_cast<float>(column) + 0.5f, y = static_cast<float>(raster_row) + 0.5f;
    const int here = lens_region(*regions, x, y);
    if (lens_region(*regions, x - 1.0f, y) != here) ctx.across_neighbour = nullptr;
    if (lens_region(*regions, x, y - 1.0f) != here) ctx.below_neighbour = nullptr;
}

int tile_index(const PictureSettings& picture, int tile_x, int tile_y) {
    return tile_y * ((picture.width + kTile - 1) / kTile) + tile_x;
}

std::size_t sample_index(const PictureSettings& picture, int column, int raster_row, int sample) {
    return (static_cast<std::size_t>(raster_row) * static_cast<std::size_t>(picture.width) +
            static_cast<std::size_t>(column)) * static_cast<std::size_t>(picture.spp) + static_cast<std::size_t>(sample);
}

void render_tile(const PictureSettings& picture, Worker& w, int tile_x, int tile_y, Film& film) {
    const int x0 = tile_x * kTile, y0 = tile_y * kTile;
    const int columns = std::min(kTile, picture.width - x0), rows = std::min(kTile, picture.height - y0);
    const int spp = picture.spp;
    LookupCache* const recording = picture.cache_use == CacheUse::record ? picture.cache : nullptr;
    w.stream.restart();
    static_assert(kTile == CoverageMap::kWordPixels, "a tile row fills one word of the coverage map");
    for (int ty = 0; ty < rows; ++ty) {
        std::uint32_t covered = 0, mixed = 0;
        Dir* current = w.rows[ty & 1];
        bool* current_valid = w.valid[ty & 1];
        const Dir* below = w.rows[(ty + 1) & 1];
        const bool* below_valid = w.valid[(ty + 1) & 1];
        if (picture.deferred_lookups) shade_row_deferred(picture, w, x0, y0 + ty, columns);
        for (int tx = 0; tx < columns; ++tx) {
            const int column = x0 + tx, raster_row = y0 + ty;
            Rgba sum{0, 0, 0, 0};
            if (picture.reuse_neighbours) {
                w.ctx.across_neighbour = tx > 0 && current_valid[tx - 1] ? &current[tx - 1] : nullptr;
                w.ctx.below_neighbour = ty > 0 && below_valid[tx] ? &below[tx] : nullptr;
                drop_neighbours_apart(*picture.job, w.ctx, column, raster_row);
            }
            w.ctx.pixel_footprint_found = false;
            bool any_followed = false, all_followed = true;
            for (int s = 0; s < spp; ++s) {
                const Rgba c = picture.deferred_lookups
                                   ? finish_deferred(picture, w, w.deferred[static_cast<std::size_t>(tx * spp + s)])
                                   : shade(picture, w, sample_position(column, raster_row, picture.width, s, spp));
                if (recording != nullptr) recording->record(sample_index(picture, column, raster_row, s), w.ctx.sample, c, w.stream);
                add_sample(sum, c);
                any_followed = any_followed || w.ctx.sample.ray_followed;
                all_followed = all_followed && w.ctx.sample.ray_followed;
            }
            if (picture.reuse_neighbours) {
                current[tx] = w.ctx.sample.dir_world;
                current_valid[tx] = w.ctx.sample.ray_followed;
            }
            w.pixels[ty * columns + tx] = pixel_mean(sum, spp);
            if (any_followed) covered |= 1u << tx;
            if (any_followed && !all_followed) mixed |= 1u << tx;
        }
        if (picture.coverage != nullptr) picture.coverage->set_word(x0, y0 + ty, covered, mixed);
    }
    if (recording != nullptr) recording->keep_tile(static_cast<std::size_t>(tile_index(picture, tile_x, tile_y)), w.stream);
    if (picture.job->store_pixels) film.store_tile(x0, y0, columns, rows, w.pixels);
}

// The first frame a cache serves: the tile's kept samples one in
// LookupCache::kCheckEvery rendered again, with the neighbours a render
// gives them, and compared with what was kept.
void check_tile(const PictureSettings& picture, Worker& w, int tile_x, int tile_y) {
    const int x0 = tile_x * kTile, y0 = tile_y * kTile;
    const int columns = std::min(kTile, picture.width - x0), rows = std::min(kTile, picture.height - y0);
    LookupCache& cache = *picture.cache;
    for (int ty = 0; ty < rows; ++ty) {
        for (int tx = 0; tx < columns; ++tx) {
            const int column = x0 + tx, raster_row = y0 + ty;
            const std::size_t first = sample_index(picture, column, raster_row, 0);
            if (!LookupCache::checks_pixel(first, picture.spp)) continue;
            if (picture.reuse_neighbours) {
                cache.neighbours_of(first, tx > 0, ty > 0, w.ctx.across_neighbour, w.ctx.below_neighbour);
                drop_neighbours_apart(*picture.job, w.ctx, column, raster_row);
            }
            w.ctx.pixel_footprint_found = false;
            // A pixel's samples share the footprint its first lookup finds:
            // the samples before a checked one are rendered too, in order,
            // so that the checked one meets the footprint it was kept with.
            int last_checked = 0;
            for (int s = 0; s < picture.spp; ++s) {
                if (LookupCache::is_checked(first + static_cast<std::size_t>(s))) last_checked = s;
            }
            for (int s = 0; s <= last_checked; ++s) {
                const std::size_t index = first + static_cast<std::size_t>(s);
                const Rgba c = shade(picture, w, sample_position(column, raster_row, picture.width, s, picture.spp));
                if (LookupCache::is_checked(index)) cache.check(index, w.ctx.sample, c);
            }
        }
    }
}

// A tile whose samples are all served by its kept lookups: the same sums,
// in the same order, as render_tile makes of them.
void replay_tile(const PictureSettings& picture, Worker& w, int tile_x, int tile_y, Film& film) {
    const int x0 = tile_x * kTile, y0 = tile_y * kTile;
    const int columns = std::min(kTile, picture.width - x0), rows = std::min(kTile, picture.height - y0);
    const int spp = picture.spp;
    const LookupCache& cache = *picture.cache;
    const std::size_t tile = static_cast<std::size_t>(tile_index(picture, tile_x, tile_y));
    const int pixels_a_run = std::max(1, kRun / spp), tile_pixels = columns * rows;
    w.replayed += static_cast<std::uint64_t>(tile_pixels) * static_cast<std::uint64_t>(spp);
    // Beyond the lens's disc (a fifth of a dome master's tiles): transparent
    // black, summed as any pixel of clear samples would be, encoded once.
    if (cache.all_clear(tile, static_cast<std::size_t>(tile_pixels) * static_cast<std::size_t>(spp))) {
        Rgba sum{0, 0, 0, 0};
        for (int s = 0; s < spp; ++s) add_sample(sum, Rgba{0, 0, 0, 0});
        film.store_uniform_tile(x0, y0, columns, rows, pixel_mean(sum, spp), w.pixels);
        return;
    }
    ReplayReader replay = cache.reader(tile);
    Rgba* const samples = w.samples.data();
    for (int first = 0; first < tile_pixels; first += pixels_a_run) {
        const int pixels = std::min(pixels_a_run, tile_pixels - first);
        cache.replay(replay, samples, static_cast<std::size_t>(pixels) * static_cast<std::size_t>(spp));
        const Rgba* sample = samples;
        for (int p = first; p < first + pixels; ++p) {
            Rgba sum{0, 0, 0, 0};
            for (int s = 0; s < spp; ++s) add_sample(sum, *sample++);
            w.pixels[p] = pixel_mean(sum, spp);
        }
    }
    film.store_tile(x0, y0, columns, rows, w.pixels);
}

// One pass over `tile_count` of the picture's tiles from `first_tile`;
// `reach` is set to what its kept steps read.
RenderStats render_tiles(const PictureSettings& picture, std::size_t first_tile, std::size_t tile_count, int tiles_x,
                         Film& film, WorkerPool& pool, const ProgressFn& progress, KeptReach& reach) {
    const CacheUse use = picture.cache_use;
    const ReplaySource* const stepped = replay_source_of(*picture.job->environment);
    std::vector<std::unique_ptr<Worker>> workers(pool.threads());
    for (auto& w : workers) {
        w = std::make_unique<Worker>();
        w->ctx.job = picture.job;
        w->ctx.find_footprint = find_footprint;
        w->ctx.stepped_lookup = stepped;
        w->ctx.footprint_per_pixel = picture.spp > 1;
        if (picture.deferred_lookups) w->deferred.resize(static_cast<std::size_t>(kTile * picture.spp));
        if (use == CacheUse::replay || use == CacheUse::check) {
            w->samples.resize(static_cast<std::size_t>(std::max(kRun, picture.spp)));
        }
    }
    std::atomic<std::size_t> tiles_done{0};
    const auto start = std::chrono::steady_clock::now();
    auto last_shown = start;
    pool.run_indexed(tile_count, [&](std::size_t task, unsigned worker) {
        const std::size_t tile = first_tile + task;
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
    RenderStats stats;
    reach = KeptReach{};
    for (const auto& w : workers) {
        stats.traced_samples += w->ctx.traced_samples;
        stats.followed_samples += w->ctx.followed_samples;
        stats.parameter_evaluations += w->ctx.parameter_evaluations;
        stats.replayed_samples += w->replayed;
        stats.kept_rays += w->stream.rays();
        reach.merge(w->stream.reach());
    }
    if (use == CacheUse::record) {
        stats.kept_samples = static_cast<std::uint64_t>(picture.width) * static_cast<std::uint64_t>(picture.height) *
                             static_cast<std::uint64_t>(picture.spp);
    }
    stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return stats;
}

// A band's rows handed on (written) on a thread of their own while the
// next band renders, when one can be started and the pool has more than
// one; else here and now.
class BandHandover {
  public:
    BandHandover(Film& film, bool one_thread) : film_(film), one_thread_(one_thread) {}
    ~BandHandover() {
        if (handing_.valid()) handing_.wait();
    }
    // After the band before it is done with.
    void hand_on(int k) {
        wait();
        if (!one_thread_) {
            try {
                handing_ = std::async(std::launch::async, [this, k] { film_.band_done(k); });
                return;
            } catch (const std::system_error&) {
            }
        }
        film_.band_done(k);
    }
    void wait() {
        if (handing_.valid()) handing_.get();
    }

  private:
    Film& film_;
    bool one_thread_;
    std::future<void> handing_;
};

// A film in bands (a still, nothing kept): the bands' tiles top band
// first, and each band's rim once the band below it is rendered too (the
// neighbours of its bottom row's pixels), then the band handed on while
// the next renders, done with before the band three on takes its memory.
// A pixel's value depends on its samples alone, so the film's rows are
// those of the whole picture's render.
RenderStats render_in_bands(const RenderJob& job, PictureSettings& picture, int tiles_x, Film& film, WorkerPool& pool,
                            const ProgressFn& progress) {
    static_assert(Film::kBandsHeld >= 3, "a band is rendered while the one above waits for its rim and the one "
                                         "above that is handed on");
    const bool smooth = smooths_rim(job, picture.spp);
    std::unique_ptr<CoverageMap> coverage;
    if (smooth) {
        coverage = std::make_unique<CoverageMap>(picture.width, picture.height);
        probe_beyond_edges(job, *coverage);
    }
    picture.coverage = coverage.get();
    RenderStats stats;
    const int bands = film.bands();
    BandHandover handover(film, pool.threads() == 1);
    const auto finish_band = [&](int k) {
        if (smooth) {
            const auto rim_start = std::chrono::steady_clock::now();
            int first = 0, end = 0;
            film.band_rows(k, first, end);
            const std::vector<std::uint32_t> rim =
                crossed_pixels(job, coverage->rim_pixels(first, end), picture.width, picture.height, pool);
            if (job.store_pixels) {
                const RimStats r = render_rim(job, rim, film, pool);
                stats.rim_pixels += r.pixels;
                stats.rim_samples += r.traced_samples;
                stats.parameter_evaluations += r.parameter_evaluations;
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - rim_start).count();
            stats.rim_seconds += seconds;
            stats.seconds += seconds;
        }
        handover.hand_on(k);
    };
    for (int k = 0; k < bands; ++k) {
        int first = 0, end = 0;
        film.band_rows(k, first, end);
        const std::size_t tile_rows = static_cast<std::size_t>((end - first + kTile - 1) / kTile);
        const std::size_t first_tile = static_cast<std::size_t>(first / kTile) * static_cast<std::size_t>(tiles_x);
        ProgressFn band_progress;
        if (progress) {
            band_progress = [&progress, k, bands](double fraction) { progress((k + fraction) / bands); };
        }
        KeptReach reach;
        const RenderStats band = render_tiles(picture, first_tile, tile_rows * static_cast<std::size_t>(tiles_x),
                                              tiles_x, film, pool, band_progress, reach);
        stats.traced_samples += band.traced_samples;
        stats.followed_samples += band.followed_samples;
        stats.parameter_evaluations += band.parameter_evaluations;
        stats.seconds += band.seconds;
        if (k > 0) finish_band(k - 1);
    }
    if (bands > 0) finish_band(bands - 1);
    handover.wait();
    return stats;
}

} // namespace

RenderStats render_picture(const RenderJob& job, int spp, Film& film, WorkerPool& pool, const ProgressFn& progress,
                           LookupCache* cache) {
    const FilmSettings& settings = film.settings();
    const ShaderRecord shader_record{job.parameters->connection_offset()};
    const CameraRecord camera{settings.width, settings.height};
    const int tiles_x = (settings.width + kTile - 1) / kTile, tiles_y = (settings.height + kTile - 1) / kTile;
    const std::size_t tile_count = static_cast<std::size_t>(tiles_x) * static_cast<std::size_t>(tiles_y);
    PictureSettings picture;
    picture.width = settings.width;
    picture.height = settings.height;
    picture.spp = spp;
    picture.job = &job;
    picture.camera = &camera;
    picture.shader_record = &shader_record;
    picture.reuse_neighbours = spp == 1 && job.footprints;
    // Other AOVs take their values from the shader's own calls, and look
    // nothing up. A row's deferred samples are kept per thread: up to
    // kMostDeferredSpp a pixel, about 200 KiB.
    picture.deferred_lookups = job.aov == Aov::colour && spp <= kMostDeferredSpp;
    if (film.banded()) {
        // Kept lookups are kept and replayed for the whole picture.
        if (cache != nullptr) throw std::logic_error("a film in bands is rendered without a lookup cache");
        return render_in_bands(job, picture, tiles_x, film, pool, progress);
    }
    if (cache != nullptr && job.aov == Aov::colour) {
        CachedPicture cached;
        cached.width = settings.width;
        cached.height = settings.height;
        cached.spp = spp;
        cached.tiles = tile_count;
        cached.reuse_neighbours = picture.reuse_neighbours;
        picture.cache_use = cache->begin(cached, *job.environment);
        if (picture.cache_use != CacheUse::none) picture.cache = cache;
    }
    // Renders that shade their samples find the crossed pixels; replays
    // take those their recording found.
    const bool smooth = smooths_rim(job, spp);
    std::unique_ptr<CoverageMap> coverage;
    if (smooth) coverage = std::make_unique<CoverageMap>(settings.width, settings.height);
    auto shaded = [&] { return picture.cache_use == CacheUse::none || picture.cache_use == CacheUse::record; };
    if (shaded()) picture.coverage = coverage.get();
    KeptReach reach;
    RenderStats stats = render_tiles(picture, 0, tile_count, tiles_x, film, pool, progress, reach);
    const CacheUse used = picture.cache_use;
    if (picture.cache != nullptr && picture.cache->end(reach)) {
        picture.cache_use = CacheUse::none;
        picture.cache = nullptr;
        picture.coverage = coverage.get();
        stats = render_tiles(picture, 0, tile_count, tiles_x, film, pool, progress, reach);
    }
    // A recording the cache could not keep kept nothing.
    if (used == CacheUse::record && (picture.cache == nullptr || picture.cache->state() != LookupCache::State::ready)) {
        stats.kept_samples = stats.kept_rays = 0;
    }
    if (!smooth) return stats;
    const auto rim_start = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> found;
    if (shaded()) {
        probe_beyond_edges(job, *coverage);
        found = crossed_pixels(job, coverage->rim_pixels(), settings.width, settings.height, pool);
    }
    const std::vector<std::uint32_t>& rim = shaded() ? found : picture.cache->rim();
    if (job.store_pixels) {
        // A frame the cache recorded (its check, if any, passed: else the
        // cache is no longer the picture's) keeps the rim's samples, or
        // replays those an earlier frame kept.
        LookupCache* const serving = used != CacheUse::none && picture.cache != nullptr &&
                                             picture.cache->state() == LookupCache::State::ready
                                         ? picture.cache
                                         : nullptr;
        const RimStats r = serving != nullptr && serving->rim_samples() != nullptr
                               ? replay_rim(job, *serving, rim, film, pool)
                               : render_rim(job, rim, film, pool, serving);
        stats.rim_pixels = r.pixels;
        stats.rim_samples = r.traced_samples;
        stats.parameter_evaluations += r.parameter_evaluations;
        stats.kept_samples += r.kept_samples;
        stats.kept_rays += r.kept_rays;
        stats.replayed_samples += r.replayed_samples;
    }
    if (used == CacheUse::record && picture.cache != nullptr) picture.cache->keep_rim(std::move(found));
    stats.rim_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - rim_start).count();
    stats.seconds += stats.rim_seconds;
    return stats;
}

} // namespace korvalx::render
