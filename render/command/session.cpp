// SPDX-License-Identifier: Apache-2.0
#include "command/session.h"
#include "film/camera.h"

#include "console.h"
#include "command/frames.h"
#include "messages.h"
#include "io/pgm.h"
#include "io/picture_files.h"
#include "film/sampling.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace korvalx::render {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The exchange succeeds only while the total still equals `old`; a failed one loads the current
// total into `old`, and the sum is made again. So when two threads add 0.2 and 0.3 at once, both
// count.
void add_seconds(std::atomic<double>& total, Clock::time_point since) {
    const double s = seconds_between(since, Clock::now());
    double old = total.load();
    while (!total.compare_exchange_weak(old, old + s)) {
    }
}

// Relies on film_settings_for, which gives the remap destination a film of four floats per pixel:
// the first two are the values for the x and y maps, the fourth tells whether there is anything to
// store.
void write_remap_maps(Session& session, const Film& film) {
    const ImageView view = film.view();
    std::vector<std::uint16_t> map_x(static_cast<std::size_t>(view.width) * view.height);
    std::vector<std::uint16_t> map_y(map_x.size());
    for (int y = 0; y < view.height; ++y) {
        const float* row = reinterpret_cast<const float*>(view.row(y));
        for (int x = 0; x < view.width; ++x) {
            // Pixel x starts 4 * x floats into its row: x = 10 reads floats 40 to 43. Another
            // sample type or channel count for this film would break the cast above and this step.
            const float* p = row + 4 * x;
            const bool traced = p[3] > 0.0f;
            // Outside the disc: a pixel outside any frame, which the filter fills.
            map_x[static_cast<std::size_t>(y) * view.width + x] = traced ? static_cast<std::uint16_t>(p[0]) : 65535;
            map_y[static_cast<std::size_t>(y) * view.width + x] = traced ? static_cast<std::uint16_t>(p[1]) : 65535;
        }
    }
    // The two maps are one result: both are written whole before either
    // replaces an old map, so a full disk leaves the old pair as it was.
    AtomicFile file_x(prepare_output(session.route.remap_base + "_x.pgm"));
    AtomicFile file_y(prepare_output(session.route.remap_base + "_y.pgm"));
    write_pgm16(view.width, view.height, map_x, file_x);
    write_pgm16(view.width, view.height, map_y, file_y);
    file_x.finish();
    file_y.finish();
    file_x.rename_over_target();
    file_y.rename_over_target();
}

// The six faces of --lens cube, the first where the frame's output is.
// They are one result, as the remap maps are: all six are written whole
// before any replaces an old face.
void write_faces(Session& session, const Film& film, const OutputPath& first) {
    const ImageView all = film.view();
    std::vector<std::unique_ptr<AtomicFile>> files;
    for (int f = 0; f < kCubeFaces; ++f) {
        // `face_outputs` holds only the faces after the first, so face f is at index f - 1: face 1
        // is element 0 and face 5 is element 4.
        const OutputPath& output = f == 0 ? first : session.face_outputs[static_cast<std::size_t>(f - 1)];
        ImageView face = all;
        face.height = all.width;
        // A face is a window into the stacked film, without a copy. With a film 512 wide, each
        // face is 512 rows high and face 2 starts at row 1024.
        face.data = all.data + all.row_stride * static_cast<std::size_t>(f) * static_cast<std::size_t>(all.width);
        files.push_back(std::make_unique<AtomicFile>(output));
        try {
            encode_picture(session.route.format, face, session.write_settings, *session.pool, *files.back());
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // A message that already starts with the option passes as it is, so that the user does
            // not read the "-o" prefix twice; any other gets the face's own file name and is cut
            // to its first line.
            if (what.rfind("-o ", 0) == 0) throw;
            throw std::runtime_error("-o " + shown(output.given) + ": cannot write the picture: " + first_line(what));
        }
    }
    for (const auto& file : files) file->finish();
    for (const auto& file : files) file->rename_over_target();
}

} // namespace

void note(const std::string& text) {
    say(text);
}

// For six faces this is the name of face 0 alone; write_faces takes the other five from
// `session.face_outputs`.
std::string output_name(const Session& session, int frame) {
    if (session.route.destination == Route::file_pattern) return FramePattern(session.options.output_path).name_of(frame);
    if (session.route.six_faces) return cube_face_file(session.options.output_path, 0);
    return session.options.output_path;
}

// Reads the environment of `frame`; the calibration sky needs nothing.
FrameEnvironment read_environment(Session& session, int frame, const OutputPath* output) {
    // An `environment` left null is how the caller learns that a video or raw stream has ended, so
    // the early returns below hand `out` back unfilled.
    FrameEnvironment out;
    const Clock::time_point start = Clock::now();
    if (session.route.source == Route::sky) {
        out.environment = calibration_sky();
        return out;
    }
    LoadedEnvironment loaded;
    if (session.route.source == Route::video) {
        const std::string& path = session.options.env_path;
        RgbaImage image;
        VideoFrameTime time;
        bool got = false;
        try {
            // The reader calls back with the frame's header and gets the memory to decode into, so
            // `image` owns the pixels by the time read returns. `time` is filled by the same call.
            got = session.video_reader->read(frame, [&](const ImageHeader& header) {
                // Both sides are widened before the product: 65536 by 65536 is 4294967296, one
                // more than 32 bits can hold.
                const std::uint64_t pixels = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
                // Checked before the allocation below, so an oversized frame is refused without
                // its memory being asked for.
                if (pixels > session.environment_settings.max_pixels) {
                    throw std::runtime_error("frame " + std::to_string(frame) + ": " + std::to_string(header.width) + "x" +
                                             std::to_string(header.height) + ", more than --max-env-pixels " +
                                             std::to_string(session.environment_settings.max_pixels));
                }
                image.header = header;
                // The stream's primaries, told once for the stream: converted
                // to Rec.709 with the frame's curve.
                image.header.colour.has_chromaticities = session.video_info.colour.has_chromaticities;
                image.header.colour.chromaticities = session.video_info.colour.chromaticities;
                image.memory = PixelMemory(image.row_bytes() * static_cast<std::size_t>(header.height),
                                           decoded_access(header.type));
                return image.memory.data();
            }, time);
        } catch (const std::runtime_error& e) {
            fail("--env " + shown(path) + ": " + e.what());
        }
        if (!got) {
            // A missing frame is an error only when --frames asked for it; without --frames,
            // running past the last frame is how the run finds the end.
            if (!session.options.frames.empty()) {
                fail("--env " + shown(path) + ": frame " + std::to_string(frame) + ": the video has no such frame");
            }
            return out; // the video has ended
        }
        loaded = load_environment_image(std::move(image), "--env " + shown(path) + " frame " + std::to_string(frame),
                                        session.environment_settings, *session.pool);
        // Said once: every frame of a video is read alike.
        if (session.video_noted) loaded.notes.clear();
        session.video_noted = true;
        out.video_time = time;
    } else if (session.route.source == Route::stream) {
        RgbaImage image;
        bool more = false;
        try {
            more = session.raw_reader->read(image);
        } catch (const std::runtime_error& e) {
            fail("--env -: " + std::string(e.what()));
        }
        if (!more) {
            // An empty input (a producer that failed or gave nothing) is no
            // run of no frames.
            if (session.raw_reader->frames_read() == 0) fail("--env -: nothing on standard input: no byte of a first frame came");
            return out; // the input has ended
        }
        loaded = load_environment_image(std::move(image), "--env - frame " + std::to_string(session.raw_reader->frames_read()),
                                        session.environment_settings, *session.pool);
    } else {
        // Only a pattern makes the path depend on `frame`; a still gives the same file for every
        // frame.
        const std::string path = session.route.source == Route::pattern ? FramePattern(session.options.env_path).name_of(frame)
                                                                  : session.options.env_path;
        // Each input goes through here, the six faces of a cube included, so none can be a file
        // this run is about to replace. The comparison takes the opened file, not only its name.
        auto open_env = [&](const std::string& name) {
            InputFile file = open_input_file("--env", name);
            if (output != nullptr) refuse_same_file(*output, file, "--env");
            for (const OutputPath& map : session.remap_outputs) refuse_same_file(map, file, "--env");
            for (const OutputPath& face : session.face_outputs) refuse_same_file(face, file, "--env");
            return file;
        };
        // A projection kept in six files opens all of them before the first is decoded, so a
        // missing or refused face is found early.
        if (session.environment_settings.projection.projection->six_files) {
            std::vector<InputFile> faces;
            for (int f = 0; f < kCubeFaces; ++f) faces.push_back(open_env(cube_face_file(path, f)));
            loaded = load_cube_faces(faces, "--env " + shown(path), session.environment_settings, *session.pool);
        } else {
            loaded = load_environment(open_env(path), session.environment_settings, *session.pool);
        }
    }
    // The three sources meet here with `loaded` filled. For a video the list is already empty
    // after the first frame.
    for (const std::string& text : loaded.notes) note("note: " + text);
    out.environment = std::move(loaded.environment);
    out.texture = std::move(loaded.texture);
    out.description = loaded.description;
    // Reached only when an environment was loaded: the calibration sky, an ended input and a
    // failed read add nothing to the total.
    add_seconds(session.read_seconds, start);
    return out;
}

// The film is laid out as its destination stores it, and write_frame depends on that: the raw
// stream sends the film's bytes as they lie, and the remap maps read them as floats.
FilmSettings film_settings_for(const Session& session) {
    FilmSettings s;
    s.width = session.options.width;
    s.height = session.options.height;
    s.encoding = session.encoding;
    switch (session.route.destination) {
    case Route::raw_stream:
        // The film must match the raw format byte for byte: rgb48le is three 16-bit samples, 6
        // bytes a pixel; rgba is 4 bytes and rgb24 is 3.
        s.type = session.route.raw_out == RawFormat::rgb48le ? SampleType::u16 : SampleType::u8;
        s.channels = session.route.raw_out == RawFormat::rgba ? 4 : 3;
        break;
    case Route::remap_maps:
        s.type = SampleType::f32;
        s.channels = 4;
        break;
    case Route::video_file:
        s.type = session.video_pixels.type;
        s.channels = session.video_pixels.channels;
        break;
    // A single file and a numbered pattern share this case, six faces included.
    default:
        s.type = session.route.picture_type;
        s.channels = stored_channels(session.route.format);
    }
    return s;
}

// `output` is read only for picture files and faces, where it must not be null; the video, raw
// stream and remap maps find their targets in the session. A write that throws leaves
// `write_seconds` unchanged.
void write_frame(Session& session, const Film& film, const OutputPath* output, const VideoFrameTime& time) {
    const Clock::time_point start = Clock::now();
    switch (session.route.destination) {
    case Route::video_file:
        try {
            session.video_writer->write(film.view(), time);
        } catch (const std::runtime_error& e) {
            fail("-o " + shown(session.video_output->given) + ": " + e.what());
        }
        break;
    case Route::raw_stream: {
        DescriptorSink sink(STDOUT_FILENO);
        const ImageView view = film.view();
        try {
            sink.write(view.data, view.row_stride * static_cast<std::size_t>(view.height));
        } catch (const OutputClosed&) {
            // The reader may have gone after part of a frame, so the flag follows what was really
            // sent: it stays as it was if this frame got no byte out.
            if (sink.tell() > 0) session.streamed_out = true;
            throw;
        }
        session.streamed_out = true;
        break;
    }
    case Route::remap_maps: write_remap_maps(session, film); break;
    default:
        if (session.route.six_faces) {
            write_faces(session, film, *output);
            break;
        }
        write_picture(*output, session.route.format, film.view(), session.write_settings, *session.pool);
    }
    add_seconds(session.write_seconds, start);
}

// The job borrows and owns nothing here: `parameters`, `environment` and `lens_regions` point into
// the session and the caller's environment, so both must outlive the render.
RenderJob job_for(const Session& session, const Environment& environment) {
    RenderJob job;
    job.shader = session.lens.shader;
    job.parameters = session.parameters.get();
    job.environment = &environment;
    job.rotation = camera_to_world(session.options.rotate_degrees);
    job.aov = session.options.aov;
    // Footprints are found only for a colour picture whose environment uses them; the calibration
    // sky answers false and spares that work.
    job.footprints = session.options.aov == Aov::colour && environment.wants_footprint();
    const StrataGrid strata = strata_for(session.options.spp);
    // The distance between neighbouring samples, in pixels: a grid 4 across and 2 down gives 0.25
    // and 0.5, while a single sample stands for the whole pixel, 1.
    job.sample_spacing_x = session.options.spp == 1 ? 1.0f : 1.0f / static_cast<float>(strata.across);
    job.sample_spacing_y = session.options.spp == 1 ? 1.0f : 1.0f / static_cast<float>(strata.down);
    // A nearest-pixel lookup keeps each pixel one panorama pixel's value
    // (IDs, labels), also at the rim.
    job.rim_samples = session.options.filtering == Filtering::nearest ? 1 : session.options.rim_samples;
    job.remap_width = session.options.remap_width;
    job.remap_height = session.options.remap_height;
    if (session.lens_regions) job.lens_regions = &*session.lens_regions;
    return job;
}

} // namespace korvalx::render
