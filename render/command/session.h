// SPDX-License-Identifier: Apache-2.0
// The steps every frame goes through, over what stays the same for the
// whole run: read its environment, render it, write it.
#ifndef KORVALX_RENDER_COMMAND_SESSION_H
#define KORVALX_RENDER_COMMAND_SESSION_H

#include "io/atomic_file.h"
#include "io/colour.h"
#include "env/environment_file.h"
#include "film/film.h"
#include "io/format_module.h"
#include "io/picture_files.h"
#include "command/lens.h"
#include "command/route.h"
#include "io/raw_frames.h"
#include "io/video_module.h"
#include "film/scheduler.h"
#include "film/worker_pool.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvalx::render {

struct FrameEnvironment {
    std::unique_ptr<Environment> environment;
    std::shared_ptr<Texture> texture;
    std::string description = "the calibration sky";
    VideoFrameTime video_time; // a video's frame: when it is shown
};

// --keep-going: the frames that failed, each with its one line, from the
// threads that read and write frames.
class FrameFailures {
  public:
    void add(int frame, const std::string& message) {
        const std::lock_guard<std::mutex> hold(mutex_);
        failed_.emplace(frame, message);
    }
    std::map<int, std::string> taken() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return std::move(failed_);
    }

  private:
    std::mutex mutex_;
    std::map<int, std::string> failed_;
};

// Everything a run needs besides the frame being worked on: set up once by
// run_command, then read by every frame's steps.
struct Session {
    Session(const CommandOptions& o, Route r) : options(o), route(std::move(r)) {}
    const CommandOptions& options;
    Route route;
    Lens lens;
    std::unique_ptr<ParameterRecord> parameters;
    std::unique_ptr<PixelTransform> ocio_out;
    OutputEncoding encoding;
    std::unique_ptr<WorkerPool> pool;
    std::size_t files_ahead = 1; // frames of a sequence of files read ahead
    EnvironmentSettings environment_settings;
    std::unique_ptr<RawFrameReader> raw_reader;
    // --env VIDEO, and -o VIDEO: its file (written whole, then renamed) and
    // the encoder writing into it.
    std::unique_ptr<VideoReader> video_reader;
    VideoInfo video_info;
    std::int64_t video_frames = 0; // what the progress counts: the frames asked for, or the video's
    bool video_noted = false;      // the first frame's notes said
    std::unique_ptr<OutputPath> video_output;
    std::unique_ptr<AtomicFile> video_file;
    std::unique_ptr<VideoWriter> video_writer;
    VideoSettings video_settings;
    VideoPixels video_pixels;
    WriteSettings write_settings;
    // The two maps of --aov remap, checked once before anything is read.
    std::vector<OutputPath> remap_outputs;
    // The faces after the first of --lens cube, checked likewise.
    std::vector<OutputPath> face_outputs;
    // The first frame's rays, for the later frames of a sequence.
    LookupCache lookup_cache{std::size_t{768} << 20};
    bool plan_note_said = false; // why --keep-plan keeps nothing, said once
    // The renderer's own spherical camera's picture, its regions.
    std::optional<PictureGeometry> lens_regions;
    // Totals over the frames.
    RenderStats stats;
    std::atomic<double> read_seconds{0}, write_seconds{0};
    FrameFailures failures; // --keep-going
    std::atomic<bool> streamed_out{false}; // a byte of a frame went to -o -
};

// One line on stderr, "korvalx-render: TEXT", from any thread.
void note(const std::string& text);

// The output file of `frame` (the -o pattern's name for it, or -o itself).
std::string output_name(const Session& session, int frame);
// The environment of `frame`: the calibration sky, a file, or the next raw
// frame (no environment when the raw input has ended). Neither `output`,
// when given, nor the remap maps may be the file read.
FrameEnvironment read_environment(Session& session, int frame, const OutputPath* output);
// How the picture is stored for the destination.
FilmSettings film_settings_for(const Session& session);
// What stays the same for every sample of a frame.
RenderJob job_for(const Session& session, const Environment& environment);
// Writes the rendered picture where the route says.
// `time` is the frame's, for a video written. A picture written in bands
// as it rendered (`bands`) is committed.
void write_frame(Session& session, const Film& film, const OutputPath* output, const VideoFrameTime& time = {},
                 PictureBands* bands = nullptr);
// A band of the picture written as it renders, timed as its write.
void write_band(Session& session, PictureBands& bands, const ImageView& lines);

} // namespace korvalx::render

#endif
