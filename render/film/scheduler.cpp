#include "scheduler.h"

#include "equirect.h"
#include "sampling.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace korvalx::render {
namespace {

constexpr int kTile = 32;

// Everything one render thread keeps between its tiles.
struct Worker {
    TraceContext ctx;
    // spp 1: the unit world directions of the tile's previous and current
    // raster rows, which give each sample its footprint for free.
    Dir rows[2][kTile];
    bool valid[2][kTile];
    Rgba pixels[kTile * kTile];
};

struct Picture {
    int width, height, spp;
    const RenderJob* job;
    const CameraRecord* camera;
    const ShaderRecord* shader_record;
};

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
    ColorRgba colour{0, 0, 0, 0};
    picture.job->shader(&colour, &state, picture.job->parameters->block());
    return aov_value(*picture.job, w.ctx, Rgba{colour.r, colour.g, colour.b, colour.a});
}

void render_tile(const Picture& picture, Worker& w, int tile_x, int tile_y, Film& film) {
    const int x0 = tile_x * kTile, y0 = tile_y * kTile;
    const int columns = std::min(kTile, picture.width - x0), rows = std::min(kTile, picture.height - y0);
    const int spp = picture.spp;
    const bool reuse_neighbours = spp == 1 && picture.job->footprints;
    for (int ty = 0; ty < rows; ++ty) {
        Dir* current = w.rows[ty & 1];
        bool* current_valid = w.valid[ty & 1];
        const Dir* below = w.rows[(ty + 1) & 1];
        const bool* below_valid = w.valid[(ty + 1) & 1];
        for (int tx = 0; tx < columns; ++tx) {
            const int column = x0 + tx, raster_row = y0 + ty;
            Rgba sum{0, 0, 0, 0};
            if (reuse_neighbours) {
                w.ctx.across_neighbour = tx > 0 && current_valid[tx - 1] ? &current[tx - 1] : nullptr;
                w.ctx.below_neighbour = ty > 0 && below_valid[tx] ? &below[tx] : nullptr;
            }
            w.ctx.pixel_footprint_found = false;
            for (int s = 0; s < spp; ++s) {
                const Rgba c = shade(picture, w, sample_position(column, raster_row, picture.width, s, spp));
                sum.r += c.r;
                sum.g += c.g;
                sum.b += c.b;
                sum.a += c.a;
            }
            if (reuse_neighbours) {
                current[tx] = w.ctx.dir_world;
                current_valid[tx] = w.ctx.saw;
            }
            if (spp > 1) {
                const float k = static_cast<float>(spp);
                sum = Rgba{sum.r / k, sum.g / k, sum.b / k, sum.a / k};
            }
            w.pixels[ty * columns + tx] = sum;
        }
    }
    film.store_tile(x0, y0, columns, rows, w.pixels);
}

} // namespace

RenderStats render_picture(const RenderJob& job, int spp, Film& film, WorkerPool& pool, const ProgressFn& progress) {
    const FilmSettings& settings = film.settings();
    const ShaderRecord shader_record{job.parameters->connection_offset()};
    const CameraRecord camera{settings.width, settings.height};
    const Picture picture{settings.width, settings.height, spp, &job, &camera, &shader_record};
    const int tiles_x = (settings.width + kTile - 1) / kTile, tiles_y = (settings.height + kTile - 1) / kTile;
    const std::size_t tile_count = static_cast<std::size_t>(tiles_x) * static_cast<std::size_t>(tiles_y);

    std::vector<std::unique_ptr<Worker>> workers(pool.threads());
    for (auto& w : workers) {
        w = std::make_unique<Worker>();
        w->ctx.job = &job;
        w->ctx.footprint_per_pixel = spp > 1;
    }
    std::atomic<std::size_t> tiles_done{0};
    const auto start = std::chrono::steady_clock::now();
    auto last_shown = start;
    pool.run_indexed(tile_count, [&](std::size_t tile, unsigned worker) {
        render_tile(picture, *workers[worker], static_cast<int>(tile % tiles_x), static_cast<int>(tile / tiles_x), film);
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
    for (const auto& w : workers) {
        stats.traced_samples += w->ctx.traced_samples;
        stats.seen_samples += w->ctx.seen_samples;
        stats.parameter_evaluations += w->ctx.parameter_evaluations;
    }
    stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return stats;
}

} // namespace korvalx::render
