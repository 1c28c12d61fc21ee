#include "command.h"

#include "atomic_file.h"
#include "colour.h"
#include "environment_file.h"
#include "film.h"
#include "frames.h"
#include "lens.h"
#include "messages.h"
#include "modules.h"
#include "options.h"
#include "pgm.h"
#include "picture_files.h"
#include "progress.h"
#include "raw_frames.h"
#include "sampling.h"
#include "scheduler.h"
#include "worker_pool.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#ifndef KORVALX_VERSION
#define KORVALX_VERSION "unknown"
#endif

namespace korvalx::render {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::mutex g_note_mutex;
void note(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_note_mutex);
    std::fprintf(stderr, "korvalx-render: %s\n", text.c_str());
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Panoramas larger than this are refused unless --max-env-pixels says
// otherwise: 32768 x 16384, or what half the machine's memory holds at the
// widest sample type, whichever is less. A header can claim any size; this
// is what keeps a tiny file from asking for the whole machine.
std::uint64_t default_max_env_pixels() {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t limit = std::uint64_t{1} << 29;
    if (pages > 0 && page_size > 0) {
        const std::uint64_t memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
        limit = std::min(limit, std::max<std::uint64_t>(memory / 2 / 16, 1u << 20));
    }
    return limit;
}

ColourSpace colour_space_named(const std::string& flag, const std::string& name) {
    ColourSpace space;
    if (builtin_colour_space(name, space)) return space;
    const char* config = std::getenv("OCIO");
    if (config == nullptr || *config == '\0') {
        fail(flag + " " + shown(name) + ": unknown colour space; built in are " + builtin_colour_space_names() +
             ", and the OCIO environment variable names no OpenColorIO configuration for others");
    }
    try {
        for (const std::string& known : colour_module().colour_spaces()) {
            if (known == name) {
                space.ocio_name = name;
                return space;
            }
        }
    } catch (const std::runtime_error& e) {
        fail(flag + " " + shown(name) + ": " + first_line(e.what()));
    }
    fail(flag + " " + shown(name) + ": not a colour space of " + shown(config) + " nor one of " +
         builtin_colour_space_names());
}

std::unique_ptr<WorkerPool> start_threads(const CommandOptions& options) {
    const unsigned wanted = options.threads > 0 ? options.threads : usable_cores();
    try {
        return std::make_unique<WorkerPool>(wanted);
    } catch (const std::system_error& e) {
        fail("--threads " + std::to_string(wanted) + ": cannot start that many threads: " + first_line(e.what()));
    }
}

// ------------------------------------------------------------------ plan

// Where a run's environments come from and where its pictures go.
struct Plan {
    enum Source { sky, still, pattern, stream } source = sky;
    enum Destination { file, file_pattern, raw_stream, remap_maps } destination = file;
    std::vector<int> frames{0}; // frame numbers; one (unused) for a single picture
    PictureFormat format = PictureFormat::png;
    RawFormat raw_in = RawFormat::rgb24, raw_out = RawFormat::rgb24;
    std::string remap_base; // -o without .pgm, for NAME_x.pgm and NAME_y.pgm
};

bool is_pgm(const std::string& path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".pgm") == 0;
}

// Checks the combination of options; every refusal happens here, before
// anything is read or rendered.
Plan make_plan(const CommandOptions& o) {
    Plan plan;
    const bool env_stream = o.env_path == "-", out_stream = o.output_path == "-";
    const bool env_pattern = !env_stream && FramePattern::holds_pattern(o.env_path);
    const bool out_pattern = !out_stream && FramePattern::holds_pattern(o.output_path);
    plan.source = o.env_path.empty() ? Plan::sky : env_stream ? Plan::stream : env_pattern ? Plan::pattern : Plan::still;

    if (env_stream != (o.raw_in_width > 0)) {
        fail(env_stream ? "--env -: needs --env-raw WxH:FORMAT to say what the frames are"
                        : "--env-raw: only for raw frames on standard input (--env -)");
    }
    if (out_stream != !o.raw_out_format.empty()) {
        fail(out_stream ? "-o -: needs --out-raw FORMAT to say how to write the frames"
                        : "--out-raw: only for raw frames on standard output (-o -)");
    }
    if (env_stream) plan.raw_in = parse_raw_format("--env-raw", o.raw_in_format, true);

    if (o.aov == Aov::remap) {
        if (o.remap_width == 0) fail("--aov remap: needs --remap-source WxH, the size of the frames it maps from");
        if (out_stream || out_pattern) fail("-o " + shown(o.output_path) + ": --aov remap writes two files, NAME_x.pgm and NAME_y.pgm; name them with -o NAME.pgm");
        plan.destination = Plan::remap_maps;
        plan.remap_base = is_pgm(o.output_path) ? o.output_path.substr(0, o.output_path.size() - 4) : o.output_path;
    } else if (o.remap_width > 0) {
        fail("--remap-source: only for --aov remap");
    }
    if (o.aov == Aov::stmap && o.spp > 1) {
        fail("--aov stmap: needs --spp 1: averaging coordinates across the seam would be wrong");
    }
    if (out_stream) {
        if (o.aov != Aov::colour) fail("-o -: raw frames carry colour; write an AOV to a file");
        plan.destination = Plan::raw_stream;
        plan.raw_out = parse_raw_format("--out-raw", o.raw_out_format, false);
    } else if (plan.destination != Plan::remap_maps) {
        refuse_unnamed_output(o.output_path);
        try {
            plan.format = output_format(o.output_path);
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
        plan.destination = out_pattern ? Plan::file_pattern : Plan::file;
        if (o.aov != Aov::colour && plan.format != PictureFormat::exr) {
            fail("-o " + shown(o.output_path) + ": --aov " + (o.aov == Aov::direction ? "direction" : "stmap") +
                 " needs a float picture (.exr)");
        }
    }

    const bool sequence = env_pattern || env_stream || out_pattern;
    if (env_pattern && !(out_pattern || out_stream)) {
        fail("-o " + shown(o.output_path) + ": --env is a frame pattern, so -o must be one too (e.g. dome.%04d.png) or -");
    }
    if (out_pattern && !(env_pattern || env_stream)) {
        fail("-o " + shown(o.output_path) + ": a frame pattern needs frames to come from --env (a pattern, or -)");
    }
    if (env_pattern && o.frames.empty()) fail("--env " + shown(o.env_path) + ": a frame pattern needs --frames FIRST-LAST");
    if (!o.frames.empty() && !sequence) fail("--frames: needs a frame pattern in --env or -o, or --env -");
    if (!o.frames.empty()) plan.frames = o.frames;
    return plan;
}

// ------------------------------------------------------------ one frame

struct FrameEnvironment {
    std::unique_ptr<Environment> environment;
    std::shared_ptr<Texture> texture;
    std::string description = "the calibration sky";
};

// Everything a run needs besides the frame being worked on.
struct Run {
    Run(const CommandOptions& o, Plan p) : options(o), plan(std::move(p)) {}
    const CommandOptions& options;
    Plan plan;
    Lens lens;
    std::unique_ptr<ParameterRecord> parameters;
    std::unique_ptr<PixelTransform> ocio_out;
    OutputEncoding encoding;
    std::unique_ptr<WorkerPool> pool;
    EnvironmentSettings environment_settings;
    std::unique_ptr<RawFrameReader> raw_reader;
    WriteSettings write_settings;
    // Totals over the frames.
    RenderStats stats;
    std::atomic<double> read_seconds{0}, write_seconds{0};
};

void add_seconds(std::atomic<double>& total, Clock::time_point since) {
    const double s = seconds_between(since, Clock::now());
    double old = total.load();
    while (!total.compare_exchange_weak(old, old + s)) {
    }
}

std::string output_name(const Run& run, int frame) {
    if (run.plan.destination == Plan::file_pattern) return FramePattern(run.options.output_path).name_of(frame);
    return run.options.output_path;
}

// Reads the environment of `frame`; the calibration sky needs nothing.
FrameEnvironment read_environment(Run& run, int frame, const OutputPath* output) {
    FrameEnvironment out;
    const Clock::time_point start = Clock::now();
    if (run.plan.source == Plan::sky) {
        out.environment = calibration_sky();
        return out;
    }
    LoadedEnvironment loaded;
    if (run.plan.source == Plan::stream) {
        RgbaImage image;
        try {
            if (!run.raw_reader->read(image)) return out; // the input has ended
        } catch (const std::runtime_error& e) {
            fail("--env -: " + std::string(e.what()));
        }
        loaded = load_environment_image(std::move(image), "--env - frame " + std::to_string(run.raw_reader->frames_read()),
                                        run.environment_settings, *run.pool);
    } else {
        const std::string path = run.plan.source == Plan::pattern ? FramePattern(run.options.env_path).name_of(frame)
                                                                  : run.options.env_path;
        const InputFile file = open_input_file("--env", path);
        if (output != nullptr) refuse_same_file(*output, file, "--env");
        loaded = load_environment(file, run.environment_settings, *run.pool);
    }
    for (const std::string& text : loaded.notes) note("note: " + text);
    out.environment = std::move(loaded.environment);
    out.texture = std::move(loaded.texture);
    out.description = loaded.description;
    add_seconds(run.read_seconds, start);
    return out;
}

FilmSettings film_settings_for(const Run& run) {
    FilmSettings s;
    s.width = run.options.width;
    s.height = run.options.height;
    s.encoding = run.encoding;
    switch (run.plan.destination) {
    case Plan::raw_stream:
        s.type = run.plan.raw_out == RawFormat::rgb48le ? SampleType::u16 : SampleType::u8;
        s.channels = run.plan.raw_out == RawFormat::rgba ? 4 : 3;
        break;
    case Plan::remap_maps:
        s.type = SampleType::f32;
        s.channels = 4;
        break;
    default:
        s.type = stored_type(run.plan.format);
        s.channels = stored_channels(run.plan.format);
    }
    return s;
}

void write_remap_maps(Run& run, const Film& film) {
    const ImageView view = film.view();
    std::vector<std::uint16_t> map_x(static_cast<std::size_t>(view.width) * view.height);
    std::vector<std::uint16_t> map_y(map_x.size());
    for (int y = 0; y < view.height; ++y) {
        const float* row = reinterpret_cast<const float*>(view.row(y));
        for (int x = 0; x < view.width; ++x) {
            const float* p = row + 4 * x;
            const bool traced = p[3] > 0.0f;
            // Outside the disc: a pixel outside any frame, which the filter fills.
            map_x[static_cast<std::size_t>(y) * view.width + x] = traced ? static_cast<std::uint16_t>(p[0]) : 65535;
            map_y[static_cast<std::size_t>(y) * view.width + x] = traced ? static_cast<std::uint16_t>(p[1]) : 65535;
        }
    }
    for (const auto& [suffix, values] : {std::pair{"_x.pgm", &map_x}, std::pair{"_y.pgm", &map_y}}) {
        const OutputPath path = prepare_output(run.plan.remap_base + suffix);
        AtomicFile file(path);
        write_pgm16(view.width, view.height, *values, file);
        file.commit();
    }
}

void write_frame(Run& run, const Film& film, const OutputPath* output) {
    const Clock::time_point start = Clock::now();
    switch (run.plan.destination) {
    case Plan::raw_stream: {
        DescriptorSink sink(STDOUT_FILENO);
        const ImageView view = film.view();
        sink.write(view.data, view.row_stride * static_cast<std::size_t>(view.height));
        break;
    }
    case Plan::remap_maps: write_remap_maps(run, film); break;
    default: write_picture(*output, run.plan.format, film.view(), run.write_settings, *run.pool);
    }
    add_seconds(run.write_seconds, start);
}

RenderJob job_for(const Run& run, const Environment& environment) {
    RenderJob job;
    job.shader = run.lens.shader;
    job.parameters = run.parameters.get();
    job.environment = &environment;
    job.rotation = camera_to_world(run.options.rotate_degrees);
    job.aov = run.options.aov;
    job.footprints = run.options.aov == Aov::colour && environment.wants_footprint();
    const StrataGrid strata = strata_for(run.options.spp);
    job.sample_spacing_x = run.options.spp == 1 ? 1.0f : 1.0f / static_cast<float>(strata.across);
    job.sample_spacing_y = run.options.spp == 1 ? 1.0f : 1.0f / static_cast<float>(strata.down);
    job.remap_width = run.options.remap_width;
    job.remap_height = run.options.remap_height;
    return job;
}

// How the picture's values are stored: what --colorspace-out names, else
// what the format expects. AOVs are data, never encoded.
OutputEncoding output_encoding(const CommandOptions& options, const Plan& plan,
                               std::unique_ptr<PixelTransform>& ocio_transform) {
    OutputEncoding encoding;
    if (options.aov != Aov::colour) {
        encoding.unpremultiply = false;
        return encoding; // raw
    }
    if (!options.colorspace_out.empty()) {
        encoding.space = colour_space_named("--colorspace-out", options.colorspace_out);
    } else {
        const bool linear = plan.destination != Plan::raw_stream && plan.format == PictureFormat::exr;
        encoding.space.curve.kind = linear ? TransferCurve::linear : TransferCurve::srgb;
    }
    if (!encoding.space.ocio_name.empty()) {
        ColourConfigModule& ocio = colour_module();
        ocio_transform = ocio.transform(ocio.scene_linear(), encoding.space.ocio_name);
        encoding.ocio = ocio_transform.get();
    }
    return encoding;
}

// ---------------------------------------------------------- the frames

bool output_exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

struct Prepared {
    FrameEnvironment environment;
    std::unique_ptr<OutputPath> output; // files only
    bool end = false;                   // the raw input has ended
};

// Renders every frame: the next frame's environment is read and the last
// one's picture written while a frame renders, so on many cores a sequence
// costs about the render alone per frame.
int render_frames(Run& run) {
    const CommandOptions& o = run.options;
    std::vector<int> frames = run.plan.frames;
    const bool streaming_in = run.plan.source == Plan::stream;
    if (streaming_in && o.frames.empty()) frames.clear(); // until the input ends
    int skipped = 0;
    if (o.skip_existing && run.plan.destination == Plan::file_pattern && !streaming_in) {
        std::vector<int> missing;
        for (int f : frames) {
            if (output_exists(output_name(run, f))) ++skipped;
            else missing.push_back(f);
        }
        frames = std::move(missing);
    } else if (o.skip_existing && run.plan.destination == Plan::file && output_exists(o.output_path)) {
        return 0;
    }

    const bool files_out = run.plan.destination == Plan::file || run.plan.destination == Plan::file_pattern;
    const int first_number = streaming_in ? (o.frames.empty() ? 1 : o.frames.front()) : 0;
    auto frame_number = [&](std::size_t i) { return streaming_in ? first_number + static_cast<int>(i) : frames[i]; };
    auto has_frame = [&](std::size_t i) { return streaming_in ? (o.frames.empty() || i < frames.size()) : i < frames.size(); };

    auto prepare = [&](std::size_t i) -> Prepared {
        Prepared p;
        const int number = frame_number(i);
        try {
            if (files_out) p.output = std::make_unique<OutputPath>(prepare_output(output_name(run, number)));
            p.environment = read_environment(run, number, p.output.get());
        } catch (const std::runtime_error& e) {
            if (run.plan.source == Plan::pattern || run.plan.destination == Plan::file_pattern) {
                fail("frame " + std::to_string(number) + ": " + e.what());
            }
            throw;
        }
        p.end = streaming_in && p.environment.environment == nullptr;
        return p;
    };

    ProgressBar bar(!o.quiet);
    const std::size_t total = frames.size();
    const Clock::time_point start = Clock::now();
    std::unique_ptr<Film> films[2];
    std::future<void> writing[2];
    auto finish_writes = [&] {
        for (auto& w : writing) {
            if (w.valid()) w.get();
        }
    };
    std::future<Prepared> next;
    if (has_frame(0)) next = std::async(std::launch::async, prepare, 0);
    std::size_t done = 0;
    try {
        for (std::size_t i = 0; next.valid(); ++i) {
            Prepared current = next.get();
            if (current.end) break;
            if (has_frame(i + 1)) next = std::async(std::launch::async, prepare, i + 1);
            std::future<void>& slot = writing[i % 2];
            if (slot.valid()) slot.get(); // its film is free again
            std::unique_ptr<Film>& film = films[i % 2];
            if (!film) {
                try {
                    film = std::make_unique<Film>(film_settings_for(run));
                } catch (const std::bad_alloc&) {
                    fail("--size " + std::to_string(o.width) + "x" + std::to_string(o.height) +
                         ": not enough memory for the picture");
                }
            }
            const RenderJob job = job_for(run, *current.environment.environment);
            const double frames_total = total > 0 ? static_cast<double>(total) : 0.0;
            const RenderStats stats = render_picture(job, o.spp, *film, *run.pool, [&](double fraction) {
                if (frames_total > 1) {
                    const double elapsed = seconds_between(start, Clock::now());
                    const double fps = done > 0 ? static_cast<double>(done) / elapsed : 0.0;
                    char detail[96];
                    std::snprintf(detail, sizeof detail, "frame %zu/%zu, %.2f frames/s, %.0f s left", done + 1, total,
                                  fps, fps > 0 ? (frames_total - static_cast<double>(done)) / fps : 0.0);
                    bar.show((static_cast<double>(done) + fraction) / frames_total, detail);
                } else {
                    bar.show(fraction);
                }
            });
            run.stats.traced_samples += stats.traced_samples;
            run.stats.seen_samples += stats.seen_samples;
            run.stats.parameter_evaluations += stats.parameter_evaluations;
            run.stats.seconds += stats.seconds;
            if (stats.seen_samples == 0 && i == 0) {
                note("warning: not a single sample was traced: every ray was outside the lens or had no direction "
                     "(check the shader's parameters)");
            }
            if (i == 0 && o.stats) note("stats: environment " + current.environment.description);
            const int number = frame_number(i);
            std::shared_ptr<OutputPath> output(current.output.release());
            Film* picture = film.get();
            // The environment stays alive with the write, not with the next
            // frame's render.
            auto environment = std::make_shared<FrameEnvironment>(std::move(current.environment));
            // Frames on a pipe go out in order, one after the other.
            if (run.plan.destination == Plan::raw_stream && writing[(i + 1) % 2].valid()) writing[(i + 1) % 2].get();
            slot = std::async(std::launch::async, [&run, picture, output, number, environment] {
                try {
                    write_frame(run, *picture, output.get());
                } catch (const OutputClosed&) {
                    throw;
                } catch (const std::runtime_error& e) {
                    if (run.plan.destination == Plan::file_pattern || run.plan.source == Plan::stream) {
                        fail("frame " + std::to_string(number) + ": " + e.what());
                    }
                    throw;
                }
            });
            ++done;
        }
        finish_writes();
    } catch (...) {
        // Every frame finished before the failure stays: its write completes.
        try {
            if (next.valid()) next.wait();
            for (auto& w : writing) {
                if (w.valid()) w.wait();
            }
        } catch (...) {
        }
        bar.finish();
        throw;
    }
    if (bar.active()) bar.show(1.0);
    bar.finish();
    if (skipped > 0) note(std::to_string(skipped) + " frames already existed and were skipped");
    return static_cast<int>(done);
}

} // namespace

int run_command(int argc, const char* const* argv) {
    const Clock::time_point started = Clock::now();
    timespec cpu_before_main{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before_main);

    const CommandOptions options = parse_options(argc, argv);
    if (options.help) {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("korvalx-render %s\n", KORVALX_VERSION);
        return 0;
    }
    install_signal_cleanup();

    // Everything that can be checked is checked before any work: a render
    // must not be lost to a folder that turns out to be missing.
    Run run(options, make_plan(options));
    std::unique_ptr<OutputPath> first_output;
    if (run.plan.destination == Plan::file || run.plan.destination == Plan::file_pattern) {
        const int first = run.plan.frames.empty() ? 0 : run.plan.frames.front();
        first_output = std::make_unique<OutputPath>(prepare_output(output_name(run, first)));
    } else if (run.plan.destination == Plan::remap_maps) {
        (void)prepare_output(run.plan.remap_base + "_x.pgm");
        (void)prepare_output(run.plan.remap_base + "_y.pgm");
    }
    run.lens = load_lens(options.shader_path, options.declaration_path);
    if (first_output) {
        refuse_same_file(*first_output, run.lens.library->path(), "--shader");
        refuse_same_file(*first_output, run.lens.declaration_path, "--declare");
    }
    run.parameters = assign_parameters(run.lens, options.assignments);
    run.encoding = output_encoding(options, run.plan, run.ocio_out);
    run.environment_settings.max_pixels =
        options.max_env_pixels > 0 ? options.max_env_pixels : default_max_env_pixels();
    run.environment_settings.filtering = options.filtering;
    if (!options.colorspace_in.empty()) {
        run.environment_settings.colour_in = colour_space_named("--colorspace-in", options.colorspace_in);
    }
    if (run.plan.source == Plan::stream) {
        run.raw_reader = std::make_unique<RawFrameReader>(STDIN_FILENO, options.raw_in_width, options.raw_in_height,
                                                          run.plan.raw_in);
    }
    run.write_settings.exr_compression = options.exr_compression;
    run.pool = start_threads(options);
    const Clock::time_point ready = Clock::now();

    int frames = 0;
    try {
        frames = render_frames(run);
    } catch (const OutputClosed&) {
        note("-o -: the reader of the output closed it; stopped");
        return 0;
    }
    const Clock::time_point finished = Clock::now();

    if (options.stats) {
        const double before_main = static_cast<double>(cpu_before_main.tv_sec) + cpu_before_main.tv_nsec * 1e-9;
        const RenderStats& stats = run.stats;
        std::fprintf(stderr,
                     "korvalx-render: stats: start-up %.3f s (%.3f s of CPU before main), read %.3f s, render %.3f s, "
                     "write %.3f s, %.3f s in all for %d frame%s\n",
                     seconds_between(started, ready), before_main, run.read_seconds.load(), stats.seconds,
                     run.write_seconds.load(), seconds_between(started, finished), frames, frames == 1 ? "" : "s");
        std::fprintf(stderr,
                     "korvalx-render: stats: traced %llu samples (%llu with a ray) on %u threads: %.0f samples/s; "
                     "%llu parameter evaluations\n",
                     static_cast<unsigned long long>(stats.traced_samples),
                     static_cast<unsigned long long>(stats.seen_samples), run.pool->threads(),
                     stats.seconds > 0 ? static_cast<double>(stats.traced_samples) / stats.seconds : 0.0,
                     static_cast<unsigned long long>(stats.parameter_evaluations));
        const FilmSettings film = film_settings_for(run);
        std::fprintf(stderr, "korvalx-render: stats: picture %dx%d %s, %s\n", options.width, options.height,
                     sample_type_name(film.type), run.encoding.space.name().c_str());
    }
    return 0;
}

} // namespace korvalx::render
