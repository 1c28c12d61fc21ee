// SPDX-License-Identifier: Apache-2.0
#include "pipeline.h"

#include "frames.h"
#include "image_environment.h"
#include "input_file.h"
#include "messages.h"
#include "picture_files.h"
#include "progress.h"

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>

namespace korvalx::render {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool output_exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// On a thread of its own when one can be started (a process limit may
// forbid it), else when its result is asked for.
template <typename Work> auto launch(Work work) -> std::future<decltype(work())> {
    try {
        // A copy: a failed start may already have moved from what it was given.
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

// Frames read ahead of the one being rendered, when the frames are files:
// one decode (a PNG's inflate is serial) is slower than a render on many
// cores. Only one while the frames' size is unknown or they are large.
constexpr std::size_t kFilesAhead = 5;
constexpr std::size_t kLargeFrameBytes = std::size_t{256} << 20;

struct Prepared {
    FrameEnvironment environment;
    std::unique_ptr<OutputPath> output; // files only
    bool end = false;                   // the raw input has ended
};

// The size frame `number` of the --env pattern says it has, where its
// format tells from its first bytes. The frame's own read names whatever
// is wrong with it, so any doubt here is only a size not known yet.
bool frame_size(const Session& session, int number, int& width, int& height) {
    try {
        const InputFile file = open_input_file("--env", FramePattern(session.options.env_path).name_of(number));
        if (!peek_picture_size(file, width, height)) return false;
    } catch (const std::runtime_error&) {
        return false;
    }
    // Texel coordinates are floats: sides beyond 2^24 are left to the
    // frame's own read to refuse or to take.
    constexpr int kMostSide = 1 << 24;
    return width <= kMostSide && height <= kMostSide &&
           static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <=
               session.environment_settings.max_pixels;
}

// A sequence's rays depend on the size of its frames, not on their pixels:
// they are kept from a picture of the first frame's size while that frame
// is still being read, and the first frame then only looks them up.
// Returns the samples that saw a ray.
std::uint64_t plan_rays(Session& session, int width, int height, Film& film) {
    const std::unique_ptr<Environment> planned =
        planned_environment(width, height, session.environment_settings.filtering, *session.pool);
    RenderJob job = job_for(session, *planned);
    job.store_pixels = false;
    const RenderStats stats = render_picture(job, session.options.spp, film, *session.pool, {}, &session.ray_cache);
    session.stats.traced_samples += stats.traced_samples;
    session.stats.seen_samples += stats.seen_samples;
    session.stats.parameter_evaluations += stats.parameter_evaluations;
    session.stats.seconds += stats.seconds;
    return stats.seen_samples;
}

} // namespace

// On many cores a sequence costs about the render alone per frame.
int render_frames(Session& session) {
    const CommandOptions& o = session.options;
    std::vector<int> frames = session.plan.frames;
    const bool streaming_in = session.plan.source == Plan::stream;
    if (streaming_in && o.frames.empty()) frames.clear(); // until the input ends
    int skipped = 0;
    if (o.skip_existing && session.plan.destination == Plan::file_pattern && !streaming_in) {
        std::vector<int> missing;
        for (int f : frames) {
            if (output_exists(output_name(session, f))) ++skipped;
            else missing.push_back(f);
        }
        frames = std::move(missing);
    } else if (o.skip_existing && session.plan.destination == Plan::file && output_exists(o.output_path)) {
        return 0;
    }

    const bool files_out = session.plan.destination == Plan::file || session.plan.destination == Plan::file_pattern;
    const int first_number = streaming_in ? (o.frames.empty() ? 1 : o.frames.front()) : 0;
    auto frame_number = [&](std::size_t i) { return streaming_in ? first_number + static_cast<int>(i) : frames[i]; };
    auto has_frame = [&](std::size_t i) { return streaming_in ? (o.frames.empty() || i < frames.size()) : i < frames.size(); };

    auto prepare = [&](std::size_t i) -> Prepared {
        Prepared p;
        const int number = frame_number(i);
        // A raw frame's messages name their frame already.
        const bool name_frame = session.plan.source == Plan::pattern ||
                                (session.plan.destination == Plan::file_pattern && !streaming_in);
        const std::string frame = name_frame ? "frame " + std::to_string(number) + ": " : "";
        try {
            if (files_out) p.output = std::make_unique<OutputPath>(prepare_output(output_name(session, number)));
            p.environment = read_environment(session, number, p.output.get());
        } catch (const std::bad_alloc&) {
            fail(frame + "not enough memory to read and prepare the environment");
        } catch (const std::runtime_error& e) {
            if (name_frame) fail(frame + e.what());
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
    // Frames i+1 .. i+depth are read while frame i renders; a raw stream is
    // read one frame at a time, in order.
    std::deque<std::future<Prepared>> ahead;
    std::size_t launched = 0, depth = 1;
    auto read_ahead = [&] {
        while (ahead.size() < depth && has_frame(launched)) {
            const std::size_t i = launched++;
            ahead.push_back(launch([&prepare, i] { return prepare(i); }));
        }
    };
    // A still renders once; the frames of a sequence share their rays.
    RayCache* const cache = total == 1 && !streaming_in ? nullptr : &session.ray_cache;
    int first_width = 0, first_height = 0;
    // Only a panorama's lookups are kept as steps made from its size alone.
    const bool first_size_known = cache != nullptr && session.plan.source == Plan::pattern && !frames.empty() &&
                                  session.environment_settings.projection.projection == EnvProjection::equirect &&
                                  frame_size(session, frames[0], first_width, first_height);
    // Eight bytes a pixel: the most a PNG's pixels take once read.
    if (first_size_known && static_cast<std::uint64_t>(first_width) * static_cast<std::uint64_t>(first_height) * 8 <=
                                kLargeFrameBytes) {
        depth = kFilesAhead;
    }
    read_ahead();
    std::size_t done = 0;
    std::uint64_t planned_seen = 0;
    try {
        if (first_size_known && o.aov == Aov::colour) {
            try {
                films[0] = std::make_unique<Film>(film_settings_for(session));
                planned_seen = plan_rays(session, first_width, first_height, *films[0]);
            } catch (const std::bad_alloc&) {
                // The frames render as they come.
            }
        }
        for (std::size_t i = 0; !ahead.empty(); ++i) {
            Prepared current = ahead.front().get();
            ahead.pop_front();
            if (current.end) break;
            if (i == 0 && !streaming_in && current.environment.texture != nullptr) {
                const Texture& t = *current.environment.texture;
                const std::size_t bytes = static_cast<std::size_t>(t.width()) * static_cast<std::size_t>(t.height()) *
                                          4 * sample_bytes(t.header().type);
                if (bytes <= kLargeFrameBytes) depth = kFilesAhead;
            }
            read_ahead();
            std::future<void>& slot = writing[i % 2];
            if (slot.valid()) slot.get(); // its film is free again
            std::unique_ptr<Film>& film = films[i % 2];
            if (!film) {
                try {
                    film = std::make_unique<Film>(film_settings_for(session));
                } catch (const std::bad_alloc&) {
                    fail("--size " + std::to_string(o.width) + "x" + std::to_string(o.height) +
                         ": not enough memory for the picture");
                }
            }
            const RenderJob job = job_for(session, *current.environment.environment);
            const double frames_total = total > 0 ? static_cast<double>(total) : 0.0;
            const RenderStats stats = render_picture(job, o.spp, *film, *session.pool, [&](double fraction) {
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
            }, cache);
            session.stats.traced_samples += stats.traced_samples;
            session.stats.seen_samples += stats.seen_samples;
            session.stats.parameter_evaluations += stats.parameter_evaluations;
            session.stats.seconds += stats.seconds;
            if (stats.seen_samples + planned_seen == 0 && i == 0) {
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
            if (session.plan.destination == Plan::raw_stream && writing[(i + 1) % 2].valid()) writing[(i + 1) % 2].get();
            slot = launch([&session, picture, output, number, environment] {
                const bool name_frame =
                    session.plan.destination == Plan::file_pattern || session.plan.source == Plan::stream;
                const std::string frame = name_frame ? "frame " + std::to_string(number) + ": " : "";
                try {
                    write_frame(session, *picture, output.get());
                } catch (const OutputClosed&) {
                    throw;
                } catch (const std::bad_alloc&) {
                    fail(frame + "-o " + (output ? shown(output->given) : std::string("-")) +
                         ": not enough memory to write the picture");
                } catch (const std::runtime_error& e) {
                    if (name_frame) fail(frame + e.what());
                    throw;
                }
            });
            ++done;
        }
        finish_writes();
    } catch (...) {
        // Every frame finished before the failure stays: its write completes.
        try {
            for (auto& a : ahead) a.wait();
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
    if (skipped > 0) {
        note(std::to_string(skipped) + (skipped == 1 ? " frame already existed and was skipped"
                                                     : " frames already existed and were skipped"));
    }
    return static_cast<int>(done);
}

} // namespace korvalx::render
