// SPDX-License-Identifier: Apache-2.0
#include "command/command.h"

#include "io/colour.h"
#include "io/image.h"
#include "console.h"
#include "command/frames.h"
#include "io/input_file.h"
#include "messages.h"
#include "io/modules.h"
#include "command/options.h"
#include "command/pipeline.h"
#include "command/plan.h"
#include "command/session.h"
#include "film/worker_pool.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    // OpenColorIO would block on a FIFO or read a device forever; its own
    // built-in configurations ("ocio://...") are no file.
    if (std::string(config).rfind("ocio://", 0) != 0) (void)open_input_file("OCIO", config);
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

std::unique_ptr<WorkerPool> start_threads(const ThreadPlan& threads) {
    const unsigned wanted = threads.workers;
    // On one or two threads memory read in order costs least in small
    // pages (io/image.cpp says why); from three on, huge pages pay.
    PixelMemory::huge_pages_in_order(wanted > 2);
    std::unique_ptr<WorkerPool> pool;
    try {
        pool = std::make_unique<WorkerPool>(wanted);
    } catch (const std::system_error& e) {
        fail("--threads " + std::to_string(wanted) + ": cannot start that many threads: " + first_line(e.what()));
    }
    // The OpenImageIO module's libraries start threads of their own: a
    // logging library four as it loads, OpenImageIO a pool sized by this
    // variable. One they cannot start (a process limit) ends the process or
    // stalls it forever. Under a tight limit they get as many as ours only
    // when that many can be started now with a margin for our read-ahead
    // and write-behind; else the module is not loaded at all (the probe
    // costs 2 ms, so only then). Set before any thread but the waiting
    // workers runs.
    struct rlimit processes {};
    const bool tight = getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY &&
                       processes.rlim_cur < 16384;
    if (tight && !can_start_threads(wanted + 8)) {
        refuse_threaded_module("too few threads may be started under the process limit (ulimit -u " +
                               std::to_string(processes.rlim_cur) + ") for it and --threads " +
                               std::to_string(wanted));
    } else if (tight && std::getenv("OPENIMAGEIO_THREADS") == nullptr) {
        setenv("OPENIMAGEIO_THREADS", std::to_string(wanted).c_str(), 1);
    }
    return pool;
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

// The first output is checked before anything else: a render must not be
// lost to a folder that turns out to be missing. Returns it for files.
std::unique_ptr<OutputPath> check_outputs(Session& session) {
    if (session.plan.six_faces) {
        for (int f = 1; f < kCubeFaces; ++f) {
            session.face_outputs.push_back(prepare_output(cube_face_file(session.options.output_path, f)));
        }
    }
    if (session.plan.destination == Plan::file || session.plan.destination == Plan::file_pattern) {
        const int first = session.plan.frames.empty() ? 0 : session.plan.frames.front();
        return std::make_unique<OutputPath>(prepare_output(output_name(session, first)));
    }
    if (session.plan.destination == Plan::remap_maps) {
        session.remap_outputs.push_back(prepare_output(session.plan.remap_base + "_x.pgm"));
        session.remap_outputs.push_back(prepare_output(session.plan.remap_base + "_y.pgm"));
    }
    return nullptr;
}

// The library, its declaration and the parameter block with the command
// line's values.
void set_up_lens(Session& session, const OutputPath* first_output) {
    const CommandOptions& options = session.options;
    if (options.lens_projection != nullptr) {
        session.lens = projection_camera_lens();
        session.parameters = assign_parameters(
            session.lens, {Assignment{false, "projection", std::to_string(projection_index(*options.lens_projection)), "--lens"}});
        const Projection& p = *options.lens_projection;
        session.lens_regions = p.geometry(options.width, options.height, p.fov_default);
        const std::string misfit = p.misfit(options.width, options.height);
        if (!misfit.empty()) fail(std::string("--size: ") + misfit + " (--lens " + p.name + ")");
        return;
    }
    if (options.lens_none) {
        session.lens = pinhole_camera_lens();
        char fov[32];
        std::snprintf(fov, sizeof fov, "%.17g", options.pinhole_fov_degrees.value_or(90.0));
        session.parameters = assign_parameters(session.lens, {Assignment{false, "fov", fov, "--pinhole-fov"}});
        return;
    }
    session.lens = load_lens(options.shader_path, options.declaration_path);
    std::vector<const OutputPath*> outputs;
    if (first_output != nullptr) outputs.push_back(first_output);
    for (const OutputPath& map : session.remap_outputs) outputs.push_back(&map);
    for (const OutputPath& face : session.face_outputs) outputs.push_back(&face);
    for (const OutputPath* output : outputs) {
        refuse_same_file(*output, session.lens.library->path(), "--shader");
        refuse_same_file(*output, session.lens.declaration_path, "--declare");
    }
    session.parameters = assign_parameters(session.lens, options.assignments);
}

// How environments are read and pictures stored, and the threads.
void set_up_pictures(Session& session) {
    const CommandOptions& options = session.options;
    session.encoding = output_encoding(options, session.plan, session.ocio_out);
    EnvironmentSettings& environment = session.environment_settings;
    environment.max_pixels = options.max_env_pixels > 0 ? options.max_env_pixels : default_max_env_pixels();
    environment.filtering = options.filtering;
    environment.projection.projection = options.env_projection;
    environment.projection.given = options.env_projection_given;
    environment.projection.face_order = options.env_face_order;
    environment.projection.face_rotation = options.env_face_rotation;
    environment.projection.fov_degrees = options.env_fov_degrees.value_or(options.env_projection->fov_default);
    if (!options.colorspace_in.empty()) environment.colour_in = colour_space_named("--colorspace-in", options.colorspace_in);
    if (session.plan.source == Plan::stream) {
        const std::uint64_t pixels = static_cast<std::uint64_t>(options.raw_in_width) * options.raw_in_height;
        if (pixels > environment.max_pixels) {
            fail("--env-raw " + std::to_string(options.raw_in_width) + "x" + std::to_string(options.raw_in_height) +
                 ": " + std::to_string(pixels) + " pixels a frame, more than --max-env-pixels " +
                 std::to_string(environment.max_pixels) + "; raise it to read such frames");
        }
        const std::string misfit = options.env_projection->misfit(options.raw_in_width, options.raw_in_height);
        if (!misfit.empty()) {
            fail("--env-raw " + std::to_string(options.raw_in_width) + "x" + std::to_string(options.raw_in_height) + ": " +
                 misfit);
        }
        session.raw_reader = std::make_unique<RawFrameReader>(STDIN_FILENO, options.raw_in_width, options.raw_in_height,
                                                              session.plan.raw_in);
    }
    session.write_settings.exr_compression = options.exr_compression;
    const bool reads_files_ahead = session.plan.source == Plan::pattern && session.plan.frames.size() > 1;
    const ThreadPlan threads = plan_threads(options.threads, usable_cores(), reads_files_ahead);
    session.files_ahead = threads.files_ahead;
    session.pool = start_threads(threads);
}

// For --check: the inputs a run would read first and last can be opened,
// and no output would replace them. Raw frames on standard input are
// checked as they come.
void check_inputs(const Session& session, const OutputPath* first_output) {
    std::vector<std::string> paths;
    if (session.plan.source == Plan::still) paths.push_back(session.options.env_path);
    if (session.plan.source == Plan::pattern) {
        const FramePattern pattern(session.options.env_path);
        paths.push_back(pattern.name_of(session.plan.frames.front()));
        if (session.plan.frames.size() > 1) paths.push_back(pattern.name_of(session.plan.frames.back()));
    }
    for (const std::string& path : paths) {
        const InputFile file = open_input_file("--env", path);
        if (first_output != nullptr) refuse_same_file(*first_output, file, "--env");
        for (const OutputPath& map : session.remap_outputs) refuse_same_file(map, file, "--env");
        for (const OutputPath& face : session.face_outputs) refuse_same_file(face, file, "--env");
    }
}

struct Phases {
    Clock::time_point started, ready, finished;
    double cpu_before_main = 0.0;
};

// printf into a std::string, for the stats lines.
template <typename... Values> std::string formatted(const char* format, Values... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

void report_stats(const Session& session, const Phases& phases, int frames) {
    const RenderStats& stats = session.stats;
    say(formatted("stats: start-up %.3f s (%.3f s of CPU before main), read %.3f s, render %.3f s, "
                  "write %.3f s, %.3f s in all for %d frame%s",
                  seconds_between(phases.started, phases.ready), phases.cpu_before_main, session.read_seconds.load(),
                  stats.seconds, session.write_seconds.load(), seconds_between(phases.started, phases.finished), frames,
                  frames == 1 ? "" : "s"));
    say(formatted("stats: traced %llu samples (%llu with a ray) on %u threads: %.0f samples/s; "
                  "%llu parameter evaluations",
                  static_cast<unsigned long long>(stats.traced_samples),
                  static_cast<unsigned long long>(stats.followed_samples), session.pool->threads(),
                  stats.seconds > 0 ? static_cast<double>(stats.traced_samples) / stats.seconds : 0.0,
                  static_cast<unsigned long long>(stats.parameter_evaluations)));
    if (stats.rim_pixels > 0) {
        say(formatted("stats: the lens's rim: %llu pixels crossed, rendered again with %d samples each (%llu traced) in %.3f s",
                      static_cast<unsigned long long>(stats.rim_pixels), session.options.rim_samples,
                      static_cast<unsigned long long>(stats.rim_samples), stats.rim_seconds));
    }
    const FilmSettings film = film_settings_for(session);
    say("stats: picture " + std::to_string(session.options.width) + "x" + std::to_string(session.options.height) + " " +
        sample_type_name(film.type) + ", " + session.encoding.space.name());
}

} // namespace

int run_command(int argc, const char* const* argv) {
    Phases phases;
    phases.started = Clock::now();
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    phases.cpu_before_main = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;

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

    Session session(options, make_plan(options));
    const std::unique_ptr<OutputPath> first_output = check_outputs(session);
    set_up_lens(session, first_output.get());
    set_up_pictures(session);
    if (options.check_only) {
        check_inputs(session, first_output.get());
        return 0;
    }
    phases.ready = Clock::now();

    int frames = 0;
    try {
        frames = render_frames(session);
    } catch (const OutputClosed&) {
        note("-o -: the reader of the output closed it; stopped");
        return 0;
    }
    phases.finished = Clock::now();
    // Said once the pictures exist, so that an error stays the only line.
    if (frames > 0 && session.plan.format == PictureFormat::jpeg &&
        (session.plan.destination == Plan::file || session.plan.destination == Plan::file_pattern)) {
        note("note: -o " + shown(options.output_path) +
             ": JPEG keeps no alpha; the picture is written over black, outside the disc too (use .png, .tif or .exr to keep it)");
    }
    if (options.stats) report_stats(session, phases, frames);
    return 0;
}

} // namespace korvalx::render
