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
#include "command/route.h"
#include "command/session.h"
#include "film/worker_pool.h"
#include "io/video_module.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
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

std::unique_ptr<WorkerPool> start_threads(const ThreadShare& threads) {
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
OutputEncoding output_encoding(const CommandOptions& options, const Route& route,
                               std::unique_ptr<PixelTransform>& ocio_transform) {
    OutputEncoding encoding;
    if (options.aov != Aov::colour) {
        encoding.unpremultiply = false;
        return encoding; // raw
    }
    encoding.exposure = static_cast<float>(std::exp2(options.exposure_ev));
    if (!options.display.empty() || !options.view.empty()) {
        // The view's values are stored as they come out of it.
        std::string display = options.display, view = options.view;
        const std::string flag = !options.view.empty() ? "--view " + shown(options.view) : "--display " + shown(options.display);
        const char* config = std::getenv("OCIO");
        if (config == nullptr || *config == '\0') {
            fail(flag + ": a display and view of an OpenColorIO configuration, and the OCIO environment variable names none");
        }
        if (std::string(config).rfind("ocio://", 0) != 0) (void)open_input_file("OCIO", config);
        try {
            ocio_transform = colour_module().display_view(display, view);
        } catch (const std::runtime_error& e) {
            fail(flag + ": " + first_line(e.what()));
        }
        encoding.space.ocio_name = display + " / " + view;
        encoding.ocio = ocio_transform.get();
        return encoding;
    }
    if (!options.colorspace_out.empty()) {
        encoding.space = colour_space_named("--colorspace-out", options.colorspace_out);
    } else if (route.destination == Route::video_file) {
        // BT.709's curve, as a video's frames are read (io/video_module.cpp):
        // a frame converted keeps the code values the source had.
        encoding.space.curve.kind = TransferCurve::gamma;
        encoding.space.curve.exponent = static_cast<double>(static_cast<float>(kBroadcastVideoGamma));
    } else {
        const bool linear = route.destination != Route::raw_stream && route.format == PictureFormat::exr;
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
    if (session.route.six_faces) {
        for (int f = 1; f < kCubeFaces; ++f) {
            session.face_outputs.push_back(prepare_output(cube_face_file(session.options.output_path, f)));
        }
    }
    // A stream that is closed gives nothing or takes nothing: one line, not
    // an empty run.
    if (session.route.source == Route::stream && closed_at_start(STDIN_FILENO)) fail("--env -: standard input is closed");
    if (session.route.destination == Route::raw_stream && closed_at_start(STDOUT_FILENO)) {
        fail("-o -: standard output is closed");
    }
    // Raw frames on a terminal are pages of noise, and can set its modes.
    if (session.route.destination == Route::raw_stream && isatty(STDOUT_FILENO) == 1) {
        fail("-o -: standard output is a terminal; send the raw frames into a pipe (| ffmpeg ...) or a file (> frames.raw)");
    }
    if (session.route.destination == Route::video_file) {
        session.video_output = std::make_unique<OutputPath>(prepare_output(session.options.output_path));
        return std::make_unique<OutputPath>(*session.video_output);
    }
    if (session.route.destination == Route::file || session.route.destination == Route::file_pattern) {
        int first = session.route.frames.empty() ? 0 : session.route.frames.front();
        if (session.options.skip_existing && session.route.source != Route::stream) {
            // The first frame that will be written: a finished shot has none,
            // and needs nothing of its folder (which may be read-only).
            const auto missing = std::find_if(session.route.frames.begin(), session.route.frames.end(), [&](int f) {
                struct stat status {};
                return !(stat(output_name(session, f).c_str(), &status) == 0 && S_ISREG(status.st_mode));
            });
            if (missing == session.route.frames.end()) return nullptr;
            first = *missing;
        }
        return std::make_unique<OutputPath>(prepare_output(output_name(session, first)));
    }
    if (session.route.destination == Route::remap_maps) {
        session.remap_outputs.push_back(prepare_output(session.route.remap_base + "_x.pgm"));
        session.remap_outputs.push_back(prepare_output(session.route.remap_base + "_y.pgm"));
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

// The AVColorTransferCharacteristic of what the picture is encoded with,
// for a video's tags (2: unspecified).
int video_transfer_tag(const ColourSpace& space) {
    if (!space.ocio_name.empty()) return 2;
    const TransferCurve& c = space.curve;
    switch (c.kind) {
    case TransferCurve::srgb: return 13;  // IEC 61966-2-1
    case TransferCurve::linear: return 8; // linear
    case TransferCurve::gamma:
        if (static_cast<float>(c.exponent) == static_cast<float>(kBroadcastVideoGamma)) return 1; // BT.709
        if (c.exponent == 2.2) return 4;
        if (c.exponent == 2.8) return 5;
        return 2;
    default: return 2;
    }
}

// --env VIDEO: opened, its frames counted when --frames picks some, and
// what it leaves unsaid noted once. The module is loaded only now.
void open_video(Session& session) {
    const CommandOptions& options = session.options;
    const std::string& path = options.env_path;
    (void)open_input_file("--env", path); // a FIFO or a folder is refused before FFmpeg sees it
    VideoModule* module = nullptr;
    try {
        module = &video_module();
        session.video_reader = module->open(path, session.pool->threads());
    } catch (const std::runtime_error& e) {
        fail("--env " + shown(path) + ": " + first_line(e.what()));
    }
    session.video_info = session.video_reader->info();
    const VideoInfo& info = session.video_info;
    const std::uint64_t pixels = static_cast<std::uint64_t>(info.width) * static_cast<std::uint64_t>(info.height);
    if (pixels > session.environment_settings.max_pixels) {
        fail("--env " + shown(path) + ": " + std::to_string(info.width) + "x" + std::to_string(info.height) + ": " +
             std::to_string(pixels) + " pixels a frame, more than --max-env-pixels " +
             std::to_string(session.environment_settings.max_pixels) + "; raise it to read such frames");
    }
    const std::string misfit = options.env_projection->misfit(info.width, info.height);
    if (!misfit.empty()) fail("--env " + shown(path) + ": " + misfit);
    session.video_frames = info.frames;
    // --skip-existing into picture files: the frames to leave are told by
    // name, so the whole video's are counted.
    const bool counts_all = options.frames.empty() && options.skip_existing && session.route.destination == Route::file_pattern;
    if (counts_all) {
        try {
            session.video_frames = session.video_reader->count_frames();
        } catch (const std::runtime_error& e) {
            fail("--env " + shown(path) + ": " + first_line(e.what()));
        }
    }
    if (!options.frames.empty()) {
        std::int64_t count = 0;
        try {
            count = session.video_reader->count_frames();
        } catch (const std::runtime_error& e) {
            fail("--env " + shown(path) + ": " + first_line(e.what()));
        }
        const int last = *std::max_element(options.frames.begin(), options.frames.end());
        const int first = *std::min_element(options.frames.begin(), options.frames.end());
        if (first < 1 || last > count) {
            fail("--frames: " + shown(path) + " holds frames 1 to " + std::to_string(count) + ", not " +
                 std::to_string(first) + (first == last ? "" : " to " + std::to_string(last)));
        }
        session.video_frames = static_cast<std::int64_t>(options.frames.size());
    }
    if (!info.assumed.empty()) {
        note("note: --env " + shown(path) + ": the stream does not say it all; assumed " + info.assumed);
    }
    if (session.route.destination == Route::video_file) {
        session.video_settings.codec = session.route.video_codec;
        session.video_settings.crf = options.crf;
        session.video_settings.transfer = video_transfer_tag(session.encoding.space);
        // Primaries the environment converts to Rec.709 are tagged so; others
        // (--colorspace-in, or none known here) are kept as the source has them.
        const bool converted = !session.environment_settings.colour_in && info.colour.has_chromaticities;
        session.video_settings.primaries = converted || info.primaries == 2 ? 1 : info.primaries;
        session.video_settings.ranged = !options.frames.empty();
        session.video_settings.threads = session.pool->threads();
        try {
            session.video_pixels =
                module->pixels_for(lower_extension(options.output_path), session.video_settings, info.bits);
        } catch (const std::runtime_error& e) {
            fail("-o " + shown(options.output_path) + ": " + first_line(e.what()));
        }
    }
}

// -o VIDEO: its temporary file and the encoder, once everything is checked.
void start_video_output(Session& session) {
    if (session.route.destination != Route::video_file) return;
    const CommandOptions& options = session.options;
    try {
        session.video_file = std::make_unique<AtomicFile>(*session.video_output);
        session.video_writer = video_module().create(lower_extension(options.output_path), session.video_settings,
                                                     options.env_path, session.video_info, options.width,
                                                     options.height, *session.video_file);
    } catch (const std::runtime_error& e) {
        fail("-o " + shown(session.video_output->given) + ": " + first_line(e.what()));
    }
}

// -o VIDEO: the encoder drained, the other streams' rest copied, and the
// file renamed into place only now that it is whole.
void finish_video_output(Session& session, int frames) {
    if (session.route.destination != Route::video_file || session.video_writer == nullptr) return;
    const std::string& given = session.video_output->given;
    if (frames == 0) fail("-o " + shown(given) + ": --env " + shown(session.options.env_path) + " gave no frame");
    try {
        session.video_writer->finish();
        session.video_file->commit();
    } catch (const std::runtime_error& e) {
        fail("-o " + shown(given) + ": " + first_line(e.what()));
    }
    for (const std::string& text : session.video_writer->notes()) note("note: -o " + shown(given) + ": " + text);
}

// How environments are read and pictures stored, and the threads.
void set_up_pictures(Session& session) {
    const CommandOptions& options = session.options;
    session.encoding = output_encoding(options, session.route, session.ocio_out);
    EnvironmentSettings& environment = session.environment_settings;
    environment.max_pixels = options.max_env_pixels > 0 ? options.max_env_pixels : default_max_env_pixels();
    environment.filtering = options.filtering;
    environment.projection.projection = options.env_projection;
    environment.projection.given = options.env_projection_given;
    environment.projection.face_order = options.env_face_order;
    environment.projection.face_rotation = options.env_face_rotation;
    environment.projection.fov_degrees = options.env_fov_degrees.value_or(options.env_projection->fov_default);
    environment.layer = options.env_layer;
    if (!options.colorspace_in.empty()) environment.colour_in = colour_space_named("--colorspace-in", options.colorspace_in);
    if (session.route.source == Route::stream) {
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
                                                              session.route.raw_in);
    }
    session.write_settings.exr_compression = options.exr_compression;
    session.write_settings.page_fov_degrees = lens_fov_degrees(session.lens, options.assignments);
    const bool reads_files_ahead = session.route.source == Route::pattern && session.route.frames.size() > 1;
    const ThreadShare threads = share_threads(options.threads, usable_cores(), reads_files_ahead);
    session.files_ahead = threads.files_ahead;
    session.pool = start_threads(threads);
    if (session.route.source == Route::video) open_video(session);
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
    if (stats.kept_samples > 0 || stats.replayed_samples > 0) {
        say(formatted("stats: lookups kept of %llu samples (%llu of them as rays, looked up in full on every later "
                      "frame); %llu samples replayed",
                      static_cast<unsigned long long>(stats.kept_samples),
                      static_cast<unsigned long long>(stats.kept_rays),
                      static_cast<unsigned long long>(stats.replayed_samples)));
    }
    const FilmSettings film = film_settings_for(session);
    say("stats: picture " + std::to_string(session.options.width) + "x" + std::to_string(session.options.height) + " " +
        sample_type_name(film.type) + ", " + session.encoding.space.name());
}

// --keep-going: each failed frame's line, in frame order, then one that
// ends the run with a non-zero status.
void report_failures(Session& session) {
    const std::map<int, std::string> failed = session.failures.taken();
    if (failed.empty()) return;
    std::string numbers;
    std::size_t named = 0;
    for (const auto& [frame, message] : failed) {
        note(message);
        if (named < 10) numbers += (named++ == 0 ? "" : ", ") + std::to_string(frame);
    }
    if (failed.size() > named) numbers += " and " + std::to_string(failed.size() - named) + " more";
    fail("--keep-going: " + std::to_string(failed.size()) + " of " + std::to_string(session.route.frames.size()) +
         " frames failed: " + numbers);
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

    Session session(options, make_route(options));
    if (!session.route.frames_found.empty()) note(session.route.frames_found);
    const std::unique_ptr<OutputPath> first_output = check_outputs(session);
    set_up_lens(session, first_output.get());
    set_up_pictures(session);
    if (options.check_only) {
        check_frames(session);
        return 0;
    }
    phases.ready = Clock::now();
    start_video_output(session);

    int frames = 0;
    try {
        frames = render_frames(session);
    } catch (const OutputClosed&) {
        // A reader that took frames and stopped (a player quit, `head`) ends
        // the run cleanly; one that never took a byte is an error.
        if (!session.streamed_out) fail("-o -: standard output has no reader (it was closed before the first frame)");
        note("-o -: the reader of the output closed it; stopped");
        return 0;
    }
    if (!(frames == 0 && options.skip_existing)) finish_video_output(session, frames);
    phases.finished = Clock::now();
    // Said once the pictures exist, so that an error stays the only line.
    if (frames > 0 && session.route.format == PictureFormat::jpeg &&
        (session.route.destination == Route::file || session.route.destination == Route::file_pattern)) {
        note("note: -o " + shown(options.output_path) +
             ": JPEG keeps no alpha; the picture is written over black, outside the disc too (use .png, .tif or .exr to keep it)");
    }
    // A picture written where nobody asked, in the working folder: say so.
    if (frames > 0 && !options.output_given && session.route.destination == Route::file) {
        note(argc <= 1 ? "no options given: wrote the calibration sky to " + shown(options.output_path) +
                             " (korvalx-render --help lists the options)"
                       : "no -o given: wrote " + shown(options.output_path));
    }
    if (options.stats) report_stats(session, phases, frames);
    report_failures(session);
    return 0;
}

} // namespace korvalx::render
