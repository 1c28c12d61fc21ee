#include "command.h"

#include "atomic_file.h"
#include "colour.h"
#include "environment_file.h"
#include "film.h"
#include "lens.h"
#include "messages.h"
#include "modules.h"
#include "options.h"
#include "picture_files.h"
#include "progress.h"
#include "sampling.h"
#include "scheduler.h"
#include "worker_pool.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

void note(const std::string& text) { std::fprintf(stderr, "korvalx-render: %s\n", text.c_str()); }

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
        throw std::runtime_error(flag + " " + shown(name) + ": unknown colour space; built in are " +
                                 builtin_colour_space_names() +
                                 ", and the OCIO environment variable names no OpenColorIO configuration for others");
    }
    try {
        ColourConfigModule& ocio = colour_module();
        for (const std::string& known : ocio.colour_spaces()) {
            if (known == name) {
                space.ocio_name = name;
                return space;
            }
        }
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(flag + " " + shown(name) + ": " + first_line(e.what()));
    }
    throw std::runtime_error(flag + " " + shown(name) + ": not a colour space of " + shown(config) + " nor one of " +
                             builtin_colour_space_names());
}

std::unique_ptr<WorkerPool> start_threads(const CommandOptions& options) {
    const unsigned wanted = options.threads > 0 ? options.threads : usable_cores();
    try {
        return std::make_unique<WorkerPool>(wanted);
    } catch (const std::system_error& e) {
        throw std::runtime_error("--threads " + std::to_string(wanted) + ": cannot start that many threads: " +
                                 first_line(e.what()));
    }
}

struct Output {
    PictureFormat format;
    OutputPath path;
};

Output check_output(const CommandOptions& options) {
    Output out{};
    try {
        out.format = output_format(options.output_path);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(e.what());
    }
    if (options.aov != Aov::colour && out.format != PictureFormat::exr) {
        throw std::runtime_error("-o " + shown(options.output_path) + ": --aov " +
                                 (options.aov == Aov::direction ? "direction" : "stmap") +
                                 " needs a float picture (.exr)");
    }
    out.path = prepare_output(options.output_path);
    return out;
}

struct OpenedEnvironment {
    std::unique_ptr<Environment> environment;
    std::shared_ptr<Texture> texture;
    std::string description = "the calibration sky";
};

OpenedEnvironment open_environment(const CommandOptions& options, const OutputPath& output, TaskRunner& tasks) {
    OpenedEnvironment out;
    if (options.env_path.empty()) {
        out.environment = calibration_sky();
        return out;
    }
    const InputFile file = open_input_file("--env", options.env_path);
    refuse_same_file(output, file, "--env");
    EnvironmentSettings settings;
    settings.max_pixels = options.max_env_pixels > 0 ? options.max_env_pixels : default_max_env_pixels();
    settings.filtering = options.filtering;
    if (!options.colorspace_in.empty()) settings.colour_in = colour_space_named("--colorspace-in", options.colorspace_in);
    LoadedEnvironment loaded = load_environment(file, settings, tasks);
    for (const std::string& text : loaded.notes) note("note: " + text);
    out.environment = std::move(loaded.environment);
    out.texture = std::move(loaded.texture);
    out.description = loaded.description;
    return out;
}

// How the picture's values are stored: what --colorspace-out names, else
// what the format expects. Direction and ST maps are data, never encoded.
OutputEncoding output_encoding(const CommandOptions& options, PictureFormat format,
                               std::unique_ptr<PixelTransform>& ocio_transform) {
    OutputEncoding encoding;
    if (options.aov != Aov::colour) {
        encoding.unpremultiply = false;
        return encoding; // raw
    }
    if (!options.colorspace_out.empty()) {
        encoding.space = colour_space_named("--colorspace-out", options.colorspace_out);
    } else {
        encoding.space.curve.kind = format == PictureFormat::exr ? TransferCurve::linear : TransferCurve::srgb;
    }
    if (!encoding.space.ocio_name.empty()) {
        ColourConfigModule& ocio = colour_module();
        ocio_transform = ocio.transform(ocio.scene_linear(), encoding.space.ocio_name);
        encoding.ocio = ocio_transform.get();
    }
    return encoding;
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
    const Output output = check_output(options);
    Lens lens = load_lens(options.shader_path, options.declaration_path);
    refuse_same_file(output.path, lens.library->path(), "--shader");
    refuse_same_file(output.path, lens.declaration_path, "--declare");
    const std::unique_ptr<ParameterRecord> parameters = assign_parameters(lens, options.assignments);
    std::unique_ptr<PixelTransform> ocio_out;
    const OutputEncoding encoding = output_encoding(options, output.format, ocio_out);
    const std::unique_ptr<WorkerPool> pool = start_threads(options);
    const Clock::time_point ready = Clock::now();

    const OpenedEnvironment environment = open_environment(options, output.path, *pool);
    const Clock::time_point read = Clock::now();

    RenderJob job;
    job.shader = lens.shader;
    job.parameters = parameters.get();
    job.environment = environment.environment.get();
    job.rotation = camera_to_world(options.rotate_degrees);
    job.aov = options.aov;
    job.footprints = options.aov == Aov::colour && environment.environment->wants_footprint();
    const StrataGrid strata = strata_for(options.spp);
    job.sample_spacing_x = options.spp == 1 ? 1.0f : 1.0f / static_cast<float>(strata.across);
    job.sample_spacing_y = options.spp == 1 ? 1.0f : 1.0f / static_cast<float>(strata.down);

    FilmSettings film_settings;
    film_settings.width = options.width;
    film_settings.height = options.height;
    film_settings.type = stored_type(output.format);
    film_settings.channels = stored_channels(output.format);
    film_settings.encoding = encoding;
    std::unique_ptr<Film> film;
    try {
        film = std::make_unique<Film>(film_settings);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("--size " + std::to_string(options.width) + "x" + std::to_string(options.height) +
                                 ": not enough memory for the picture");
    }
    ProgressBar bar(!options.quiet);
    const RenderStats stats = render_picture(job, options.spp, *film, *pool, [&](double f) { bar.show(f); });
    if (bar.active()) bar.show(1.0);
    bar.finish();
    const Clock::time_point rendered = Clock::now();
    if (stats.seen_samples == 0) {
        note("warning: not a single sample was traced: every ray was outside the lens or had no direction "
             "(check the shader's parameters)");
    }

    WriteSettings write_settings;
    write_settings.exr_compression = options.exr_compression;
    write_picture(output.path, output.format, film->view(), write_settings, *pool);
    const Clock::time_point written = Clock::now();

    if (options.stats) {
        const double before_main = static_cast<double>(cpu_before_main.tv_sec) + cpu_before_main.tv_nsec * 1e-9;
        std::fprintf(stderr,
                     "korvalx-render: stats: start-up %.3f s (%.3f s of CPU before main), read %.3f s, render %.3f s, "
                     "write %.3f s\n",
                     seconds_between(started, ready), before_main, seconds_between(ready, read),
                     seconds_between(read, rendered), seconds_between(rendered, written));
        std::fprintf(stderr,
                     "korvalx-render: stats: traced %llu samples (%llu with a ray) in %.3f s on %u threads: %.0f "
                     "samples/s; %llu parameter evaluations\n",
                     static_cast<unsigned long long>(stats.traced_samples),
                     static_cast<unsigned long long>(stats.seen_samples), stats.seconds, pool->threads(),
                     stats.seconds > 0 ? static_cast<double>(stats.traced_samples) / stats.seconds : 0.0,
                     static_cast<unsigned long long>(stats.parameter_evaluations));
        std::fprintf(stderr, "korvalx-render: stats: environment %s\n", environment.description.c_str());
        std::fprintf(stderr, "korvalx-render: stats: picture %dx%d %s, %s\n", options.width, options.height,
                     sample_type_name(film_settings.type), encoding.space.name().c_str());
    }
    return 0;
}

} // namespace korvalx::render
