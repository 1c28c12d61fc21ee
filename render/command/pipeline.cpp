// SPDX-License-Identifier: Apache-2.0
#include "command/pipeline.h"

#include "command/frames.h"
#include "env/image_environment.h"
#include "io/input_file.h"
#include "io/output_claim.h"
#include "messages.h"
#include "io/picture_files.h"
#include "command/progress.h"
#include "film/scheduler.h"
#include "env/kept_record.h"
#include "replay/plan_file.h"
#include "replay/tiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace korvalx::render {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

bool output_exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// On a thread of its own when one can be started (a process limit may
// forbid it) and more than one thread of work is asked for, else when its
// result is asked for.
template <typename Work> auto launch(Work work, bool one_thread) -> std::future<decltype(work())> {
    if (one_thread) return std::async(std::launch::deferred, std::move(work));
    try {
        // A copy: a failed start may already have moved from what it was given.
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}


// --threads 1: one thread does everything, each step in turn.
bool one_thread(const Session& session) { return session.pool->threads() == 1; }
constexpr std::size_t kLargeFrameBytes = std::size_t{256} << 20;
// The rows of a band of a picture written as it renders: eight rows of
// tiles, 96 MiB for the three bands a film holds of an 8192-wide float
// picture, and sixteen of OpenEXR's ZIP chunks to deflate at a time.
constexpr int kBandRows = 256;

void add_stats(Session& session, const RenderStats& stats) {
    session.stats.traced_samples += stats.traced_samples;
    session.stats.followed_samples += stats.followed_samples;
    session.stats.parameter_evaluations += stats.parameter_evaluations;
    session.stats.rim_pixels += stats.rim_pixels;
    session.stats.rim_samples += stats.rim_samples;
    session.stats.kept_samples += stats.kept_samples;
    session.stats.kept_rays += stats.kept_rays;
    session.stats.replayed_samples += stats.replayed_samples;
    session.stats.rim_seconds += stats.rim_seconds;
    session.stats.seconds += stats.seconds;
}

// What a message about frame `number` begins with. Reading: a raw frame's
// messages name their frame already. Writing: a single picture's are
// plain.
enum class FrameStep { read, write };
std::string frame_label(const Session& session, FrameStep step, int number) {
    // A raw frame's and a video's reads name their frame themselves.
    const bool streaming_in = session.route.source == Route::stream || session.route.source == Route::video;
    const bool named = step == FrameStep::read
                           ? session.route.source == Route::pattern ||
                                 (session.route.destination == Route::file_pattern && !streaming_in)
                           : session.route.destination == Route::file_pattern || streaming_in;
    return named ? "frame " + std::to_string(number) + ": " : "";
}

struct Prepared {
    FrameEnvironment environment;
    std::unique_ptr<OutputPath> output; // files only
    bool end = false;                   // the raw input has ended
    std::unique_ptr<OutputClaim> claim; // --skip-existing sequences: held until the frame is written
    bool elsewhere = false;             // another run converts it, or has
    bool failed = false;                // --keep-going: it could not be read (in session.failures)
    VideoFrameTime video_time;          // a video's frame, kept for its write
};

// Frame `number`'s output checked and its environment read, as every frame
// of a run is (and --check's first and last): a failure names the frame.
void read_frame(Session& session, int number, Prepared& p) {
    const std::string frame = frame_label(session, FrameStep::read, number);
    try {
        const Route::Destination destination = session.route.destination;
        if (destination == Route::file || destination == Route::file_pattern) {
            p.output = std::make_unique<OutputPath>(prepare_output(output_name(session, number)));
        }
        p.environment = read_environment(session, number, p.output.get());
    } catch (const std::bad_alloc&) {
        fail(frame + "not enough memory to read and prepare the environment");
    } catch (const std::runtime_error& e) {
        if (!frame.empty()) fail(frame + e.what());
        throw;
    }
}

// The frames to render, in order: the route's, less those --skip-existing
// finds; a raw stream's are numbered from the first of --frames (or 1)
// until the input ends or --frames does.
struct FrameList {
    std::vector<int> numbers;
    bool streaming_in = false; // read in order: raw frames, or a video's
    bool video = false;        // a video's frames keep the numbers --frames gives them
    int first_number = 0;
    int skipped = 0;
    bool nothing_to_do = false; // the one picture asked for exists

    int number(std::size_t i) const {
        if (video && i < numbers.size()) return numbers[i];
        return streaming_in ? first_number + static_cast<int>(i) : numbers[i];
    }
    bool open_ended = false; // until the input ends
    bool has(std::size_t i) const { return open_ended || i < numbers.size(); }
};

FrameList frames_to_render(const Session& session) {
    const CommandOptions& o = session.options;
    FrameList list;
    list.numbers = session.route.frames;
    list.video = session.route.source == Route::video;
    list.streaming_in = session.route.source == Route::stream || list.video;
    const bool skipping = o.skip_existing && session.route.destination == Route::file_pattern;
    if (list.streaming_in && o.frames.empty()) {
        list.numbers.clear();
        // A whole video's frames are known from its packets, so that those
        // that exist can be left.
        if (list.video && skipping) {
            for (std::int64_t f = 1; f <= session.video_frames; ++f) list.numbers.push_back(static_cast<int>(f));
        } else {
            list.open_ended = true;
        }
    }
    list.first_number = list.streaming_in ? (o.frames.empty() ? 1 : o.frames.front()) : 0;
    if (skipping && (!list.streaming_in || list.video)) {
        std::vector<int> missing;
        for (int f : list.numbers) {
            if (output_exists(output_name(session, f))) ++list.skipped;
            else missing.push_back(f);
        }
        list.numbers = std::move(missing);
    } else if (o.skip_existing &&
               (session.route.destination == Route::file || session.route.destination == Route::video_file) &&
               output_exists(o.output_path)) {
        list.nothing_to_do = true;
    }
    return list;
}

// What to read next: frames i+1 .. i+depth are read while frame i
// renders; a raw stream is read one frame at a time, in order.
class FrameReader {
  public:
    FrameReader(Session& session, const FrameList& frames) : session_(session), frames_(frames) {}
    // Reads up to files_ahead at once from now on when a frame of `bytes`
    // is small enough.
    void widen_for(std::uint64_t frame_bytes) {
        if (frame_bytes <= kLargeFrameBytes) depth_ = session_.files_ahead;
    }
    void read_ahead() {
        while (ahead_.size() < depth_ && frames_.has(launched_)) {
            const std::size_t i = launched_++;
            ahead_.push_back(launch([this, i] { return prepare(i); }, one_thread(session_)));
        }
    }
    bool empty() const { return ahead_.empty(); }
    Prepared next() {
        Prepared current = ahead_.front().get();
        ahead_.pop_front();
        return current;
    }
    void wait() {
        for (auto& a : ahead_) a.wait();
    }

  private:
    Prepared prepare(std::size_t i) {
        Prepared p;
        const int number = frames_.number(i);
        const CommandOptions& o = session_.options;
        if (o.skip_existing && session_.route.destination == Route::file_pattern && (!frames_.streaming_in || frames_.video)) {
            // Another run converting this frame, or one that has just
            // converted it, leaves it to that run.
            p.claim = OutputClaim::try_take(output_name(session_, number));
            if (p.claim == nullptr || output_exists(output_name(session_, number))) {
                p.elsewhere = true;
                return p;
            }
        }
        try {
            read_frame(session_, number, p);
        } catch (const std::runtime_error& e) {
            if (!o.keep_going) throw;
            session_.failures.add(number, e.what());
            p = Prepared{};
            p.failed = true;
            return p;
        }
        p.end = frames_.streaming_in && p.environment.environment == nullptr;
        return p;
    }

    Session& session_;
    const FrameList& frames_;
    std::deque<std::future<Prepared>> ahead_;
    std::size_t launched_ = 0, depth_ = 1;
};

// What to write: each frame's picture in a film of its own while the next
// renders into the other.
class FrameWriter {
  public:
    // `band_rows`: films of that many rows a band (FilmSettings::band_rows).
    FrameWriter(Session& session, int band_rows) : session_(session), band_rows_(band_rows) {}
    // The film frame `i` renders into, once its last write is done.
    Film& film_for(std::size_t i) {
        std::future<void>& slot = writing_[i % 2];
        if (slot.valid()) slot.get(); // its film is free again
        std::unique_ptr<Film>& film = films_[i % 2];
        if (!film) film = new_film();
        return *film;
    }
    // The film the first frame renders into, made before it is read.
    Film& first_film() {
        if (!films_[0]) films_[0] = std::make_unique<Film>(settings());
        return *films_[0];
    }
    // Makes that film, unless it is made, with its pages faulted in now:
    // while this thread waits for the first frame to be read, rather than
    // by the render's threads at once, in each other's way.
    void touch_first_film() {
        if (!films_[0]) films_[0] = new_film(true);
    }
    // Writes frame `i`, numbered `number`, on a thread of its own (in turn
    // on one thread). The write needs the picture alone: the frame's
    // panorama goes now, its block free for the next frame read, rather
    // than staying with the write while more are read ahead.
    // A picture written in bands as it rendered (`bands`) is committed.
    void write(std::size_t i, int number, Prepared& frame, std::unique_ptr<PictureBands> bands = nullptr) {
        std::shared_ptr<OutputPath> output(frame.output.release());
        std::shared_ptr<PictureBands> banded(std::move(bands));
        std::shared_ptr<OutputClaim> claim(frame.claim.release()); // let go once the frame is written
        Film* picture = films_[i % 2].get();
        frame.video_time = frame.environment.video_time;
        frame.environment = FrameEnvironment{};
        // Frames on a pipe go out in order, one after the other.
        const bool in_order = session_.route.destination == Route::raw_stream || session_.route.destination == Route::video_file;
        if (in_order && writing_[(i + 1) % 2].valid()) writing_[(i + 1) % 2].get();
        Session& session = session_;
        const VideoFrameTime time = frame.video_time;
        writing_[i % 2] = launch([&session, picture, output, number, claim, time, banded] {
            const std::string frame = frame_label(session, FrameStep::write, number);
            try {
                write_frame(session, *picture, output.get(), time, banded.get());
            } catch (const OutputClosed&) {
                throw;
            } catch (const std::bad_alloc&) {
                fail(frame + "-o " + (output                        ? shown(output->given)
                                      : session.video_output != nullptr ? shown(session.video_output->given)
                                                                        : std::string("-")) +
                     ": not enough memory to write the picture");
            } catch (const std::runtime_error& e) {
                if (session.options.keep_going) {
                    session.failures.add(number, frame + e.what());
                    return;
                }
                if (!frame.empty()) fail(frame + e.what());
                throw;
            }
        }, one_thread(session));
        if (one_thread(session)) writing_[i % 2].get();
    }
    void finish() {
        for (auto& w : writing_) {
            if (w.valid()) w.get();
        }
    }
    // After a failure: every write under way completes.
    void wait() {
        for (auto& w : writing_) {
            if (w.valid()) w.wait();
        }
    }

  private:
    FilmSettings settings() const {
        FilmSettings s = film_settings_for(session_);
        s.band_rows = band_rows_;
        return s;
    }
    std::unique_ptr<Film> new_film(bool touch_now = false) {
        try {
            return std::make_unique<Film>(settings(), touch_now);
        } catch (const std::bad_alloc&) {
            fail("--size " + std::to_string(session_.options.width) + "x" + std::to_string(session_.options.height) +
                 ": not enough memory for the picture");
        }
    }

    Session& session_;
    int band_rows_;
    std::unique_ptr<Film> films_[2];
    std::future<void> writing_[2];
};

// What to show: the progress line, with frames per second and the time
// left when there are several frames.
class FrameProgress {
  public:
    FrameProgress(bool shown, std::size_t total) : bar_(shown), total_(total), start_(Clock::now()) {}
    ProgressFn for_frame(std::size_t done) {
        return [this, done](double fraction) {
            const double frames_total = total_ > 0 ? static_cast<double>(total_) : 0.0;
            if (frames_total > 1) {
                const double elapsed = seconds_between(start_, Clock::now());
                const double fps = done > 0 ? static_cast<double>(done) / elapsed : 0.0;
                char detail[96];
                std::snprintf(detail, sizeof detail, "frame %zu/%zu, %.2f frames/s, %.0f s left", done + 1, total_, fps,
                              fps > 0 ? (frames_total - static_cast<double>(done)) / fps : 0.0);
                bar_.show((static_cast<double>(done) + fraction) / frames_total, detail);
            } else {
                bar_.show(fraction);
            }
        };
    }
    void complete() {
        if (bar_.active()) bar_.show(1.0);
        bar_.finish();
    }
    void stop() { bar_.finish(); }

  private:
    ProgressBar bar_;
    std::size_t total_;
    Clock::time_point start_;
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
// Returns the samples whose ray was followed.
std::uint64_t rehearse_rays(Session& session, int width, int height, Film& film) {
    const std::unique_ptr<Environment> planned =
        rehearsal_environment(width, height, session.environment_settings.filtering, *session.pool);
    RenderJob job = job_for(session, *planned);
    job.store_pixels = false;
    const RenderStats stats = render_picture(job, session.options.spp, film, *session.pool, {}, &session.lookup_cache);
    add_stats(session, stats);
    return stats.followed_samples;
}

// Adds the bytes of the file at `path` (none when it cannot be read: the
// digest then differs from any made when it could).
// Only a regular file is read (opened so as not to block: a FIFO swapped in
// meanwhile adds nothing); `most` bytes at most.
std::uint64_t add_file(PlanDigest& digest, const std::string& path, std::uint64_t most = UINT64_MAX) {
    std::uint64_t total = 0;
    try {
        const InputFile in = open_input_file("", path);
        char block[1 << 16];
        while (total < most) {
            const ssize_t n = pread(in.fd(), block, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, most - total)),
                                    static_cast<off_t>(total));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            digest.add(block, static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
    } catch (const std::runtime_error&) {
    }
    return total;
}

// What a plan of the sequence's lookups must match: the picture, and all
// that decides its rays and how they are looked up: the lens library and
// its declaration (the files themselves), every option given that reaches
// the rays or the lookups (each option says so in the table: keyed_options),
// and the first frame's header (its size, type and colour encoding). Frames
// are numbered apart: the header alone is read.
PlanKey plan_key(const Session& session, int first_frame, int env_width, int env_height) {
    const CommandOptions& o = session.options;
    PlanDigest d;
    d.add(std::string("korvalx-plan"));
    d.add(o.lens_none || session.lens.library == nullptr ? std::string("none") : session.lens.library->path());
    if (!o.lens_none && session.lens.library != nullptr) d.add_number(add_file(d, session.lens.library->path()));
    d.add_number(add_file(d, session.lens.declaration_path));
    d.add(keyed_options(o));
    d.add_number(env_width), d.add_number(env_height);
    // A PNG's signature and IHDR chunk (size, bit depth, colour type); of
    // other formats their first bytes, which hold their header's start.
    (void)add_file(d, FramePattern(o.env_path).name_of(first_frame), 33);
    PlanKey key;
    key.width = o.width;
    key.height = o.height;
    key.spp = o.spp;
    key.tiles = tile_count_of(o.width, o.height);
    key.env_width = env_width;
    key.env_height = env_height;
    key.digest = d.value() == 0 ? 1 : d.value();
    // At most the largest record (taps round a pole, or a grid of its most
    // cells) a sample, and the samples kept to check, with room for the
    // header and the sizes.
    const std::uint64_t samples = static_cast<std::uint64_t>(o.width) * static_cast<std::uint64_t>(o.height) *
                                  static_cast<std::uint64_t>(o.spp);
    key.most_bytes = samples * (std::max(kept::GridRecord::bytes(kMaxGridCells), kept::PolarRecord::bytes) + 1) +
                     key.tiles * 8 + (std::uint64_t{1} << 20);
    return key;
}

// --keep-plan's notes name what the user named: the -o pattern the plan is
// kept beside, not its hidden file.
std::string plan_note(const Session& session, const std::string& what) {
    return "--keep-plan: the plan kept beside -o " + shown(session.options.output_path) + " " + what;
}

// Says once a run why --keep-plan keeps no plan.
void say_no_plan(Session& session, const std::string& why) {
    if (session.plan_note_said) return;
    session.plan_note_said = true;
    note("--keep-plan: no plan is kept beside -o " + shown(session.options.output_path) + ": " + why);
}

// Whether this run can take and keep a plan of its lookups (--keep-plan);
// when it was asked for and cannot, says why once.
bool keeps_plans(Session& session, const FrameList& frames, std::string& plan_path) {
    const CommandOptions& o = session.options;
    if (!o.keep_plan || session.lookup_cache.state() != LookupCache::State::empty) return false;
    if (session.route.destination != Route::file_pattern) {
        say_no_plan(session, "a plan is kept beside a frame pattern in -o (e.g. dome.%04d.png)");
        return false;
    }
    if (frames.streaming_in) {
        say_no_plan(session, "frames from standard input are planned in each run");
        return false;
    }
    if (o.aov != Aov::colour) {
        say_no_plan(session, "an --aov bake looks nothing up, so it has no lookups to keep");
        return false;
    }
    if (!session.environment_settings.projection.projection->panorama) {
        say_no_plan(session, std::string("only a panorama's lookups are kept in a plan, not a ") +
                                 session.environment_settings.projection.projection->noun +
                                 "'s; each run traces its rays");
        return false;
    }
    plan_path = plan_path_for(o.output_path);
    if (plan_path.empty()) {
        say_no_plan(session, "the name is too long for the plan's hidden name beside it");
        return false;
    }
    return true;
}

// Takes the plan kept at `plan_path` for an environment of `width` x
// `height`, if it fits; true when the cache took it.
bool take_plan(Session& session, const std::string& plan_path, const PlanKey& key) {
    const std::string refused = read_plan_file(plan_path, key, session.lookup_cache);
    if (refused.empty()) {
        if (session.options.stats) note("stats: lookups taken from the plan kept beside -o " + shown(session.options.output_path));
        return true;
    }
    if (refused != "missing") note(plan_note(session, "is not used (" + refused + "); the rays are planned again"));
    return false;
}

// A plan made of what the cache recorded, held until the first frame that
// takes its lookups has checked them: a plan whose check fails is never
// written, so the next chunk of the shot does not take it (an older plan
// at its name stays as it was).
struct PendingPlan {
    std::string path;
    std::shared_ptr<PlanImage> image; // null: none held
};

// Holds what the cache recorded as the plan at `plan_path`: its head made
// now, while the cache is as recorded, the kept streams held for the write,
// not copied.
void hold_plan(Session& session, const std::string& plan_path, const PlanKey& key, PendingPlan& pending) {
    std::shared_ptr<PlanImage> image;
    try {
        image = std::make_shared<PlanImage>(plan_file_image(key, session.lookup_cache));
    } catch (const std::bad_alloc&) {
        note(plan_note(session, "is not kept: not enough memory"));
        return;
    }
    if (image->empty()) {
        say_no_plan(session, "the picture's lookups were not kept (they take more than the 768 MiB a sequence keeps, "
                             "or a sample is not what its one trace wrote)");
        return;
    }
    pending.path = plan_path;
    pending.image = std::move(image);
}

// Writes the held plan while the frames render, with the rim's samples
// the cache has kept since the recording.
void write_plan(Session& session, PendingPlan& pending, std::future<void>& keeping) {
    add_kept_rim(*pending.image, session.lookup_cache);
    const std::shared_ptr<const PlanImage> image = std::move(pending.image);
    pending.image.reset();
    const std::string plan_path = pending.path;
    const std::string prefix = "-o " + shown(plan_path) + ": ";
    const std::string failed = plan_note(session, "is not kept (");
    keeping = launch([image, plan_path, prefix, failed] {
        try {
            write_plan_file(prepare_output(plan_path), *image);
        } catch (const std::runtime_error& e) {
            // The reason alone: the hidden name is none the user gave.
            std::string why = e.what();
            if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
            note(failed + why + ")");
        }
    }, one_thread(session));
}

// After a frame: the held plan written once a frame has checked its
// lookups, dropped when the check failed.
void settle_plan(Session& session, PendingPlan& pending, std::future<void>& keeping) {
    if (pending.image == nullptr) return;
    const LookupCache& cache = session.lookup_cache;
    if (cache.state() == LookupCache::State::ready && cache.checked()) {
        write_plan(session, pending, keeping);
    } else if (cache.state() != LookupCache::State::ready) {
        pending.image.reset();
        say_no_plan(session, "the first frame's check of the planned lookups failed (the lens did not make the "
                             "same rays again), and every frame is rendered in full");
    }
}

// What to keep: a sequence's lookups, planned from its first frame's size
// before that frame is read, when the size is known from its header; else
// `deferred` says the plan is to be taken or kept at the first frame
// itself, once it is read. Returns the samples whose ray the plan followed.
std::uint64_t rehearse_first_frame(Session& session, const FrameList& frames, LookupCache* cache, FrameReader& reader,
                               FrameWriter& writer, PendingPlan& pending, bool& deferred) {
    deferred = false;
    int width = 0, height = 0;
    const bool size_known = cache != nullptr && session.route.source == Route::pattern && !frames.numbers.empty() &&
                            frame_size(session, frames.numbers[0], width, height);
    // Eight bytes a pixel: the most a PNG's pixels take once read.
    if (size_known) reader.widen_for(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 8);
    reader.read_ahead();
    std::string plan_path;
    const bool keep = keeps_plans(session, frames, plan_path) && cache != nullptr && session.route.source == Route::pattern;
    // Lookups are planned once a command: frames left to another run and
    // rendered in a later round use those planned in the first. Only a
    // panorama's lookups are kept as steps made from its size alone.
    if (!size_known || session.options.aov != Aov::colour || session.lookup_cache.state() != LookupCache::State::empty ||
        !session.environment_settings.projection.projection->panorama) {
        deferred = keep && !size_known;
        return 0;
    }
    PlanKey key;
    if (keep) {
        key = plan_key(session, frames.numbers[0], width, height);
        if (take_plan(session, plan_path, key)) return 0;
    }
    std::uint64_t followed = 0;
    try {
        followed = rehearse_rays(session, width, height, writer.first_film());
    } catch (const std::bad_alloc&) {
        return 0; // the frames render as they come
    }
    if (keep) hold_plan(session, plan_path, key, pending);
    return followed;
}

// How often a run waiting for frames that other runs hold looks again, and
// says again that it waits.
constexpr std::chrono::milliseconds kClaimPoll{250};
constexpr std::chrono::seconds kClaimWaitReport{60};

// "waiting for frames 3, 5 (claimed by process 77 on node4, which is
// stopped)", each holder with its frames; after `seconds` of waiting,
// "still waiting after N s for ...".
std::string waiting_line(const Session& session, const std::vector<int>& held, double seconds) {
    std::vector<std::pair<std::string, std::vector<int>>> holders;
    for (const int f : held) {
        std::string holder = claim_holder(output_name(session, f));
        if (holder.empty()) holder = "another run";
        auto same = std::find_if(holders.begin(), holders.end(), [&](const auto& h) { return h.first == holder; });
        if (same == holders.end()) holders.push_back({holder, {f}});
        else same->second.push_back(f);
    }
    constexpr std::size_t kListed = 12;
    std::string line = seconds > 0 ? "still waiting after " + std::to_string(static_cast<long long>(seconds)) + " s for "
                                   : std::string("waiting for ");
    for (std::size_t h = 0; h < holders.size(); ++h) {
        const std::vector<int>& numbers = holders[h].second;
        line += h == 0 ? "" : "; ";
        line += numbers.size() == 1 ? "frame " : "frames ";
        for (std::size_t i = 0; i < numbers.size() && i < kListed; ++i) {
            line += (i ? ", " : "") + std::to_string(numbers[i]);
        }
        if (numbers.size() > kListed) line += " and " + std::to_string(numbers.size() - kListed) + " more";
        line += " (claimed by " + holders[h].first + ")";
    }
    return line + "; every other frame is converted";
}

// Renders the frames of `frames`, but for those that another run holds
// (--skip-existing), which go to `elsewhere`; returns how many it rendered.
// On many cores a sequence costs about the render alone per frame.
int render_frame_list(Session& session, const FrameList& frames, std::vector<int>& elsewhere) {
    const CommandOptions& o = session.options;
    const std::size_t total = frames.numbers.size();
    // A whole video counts the frames its container says it has.
    const std::size_t shown_total =
        frames.video && total == 0 && session.video_frames > 0 ? static_cast<std::size_t>(session.video_frames) : total;
    FrameProgress progress(!o.quiet, shown_total);
    FrameReader reader(session, frames);
    // A still renders once; the frames of a sequence share their lookups.
    // One frame alone keeps its lookups only for other runs (--keep-plan).
    const bool for_other_runs = o.keep_plan && session.route.destination == Route::file_pattern;
    LookupCache* const cache = total == 1 && !frames.streaming_in && !for_other_runs ? nullptr : &session.lookup_cache;
    // A still picture whose format takes its lines as they come is written
    // band by band as it renders, so that the whole picture is never held
    // (an 8192^2 float picture is 1 GiB, beside its panorama).
    const bool in_bands = cache == nullptr && session.route.destination == Route::file && !session.route.six_faces &&
                          written_in_bands(session.route.format, session.write_settings);
    FrameWriter writer(session, in_bands ? kBandRows : 0);
    std::size_t done = 0;
    std::future<void> keeping; // the plan file's write, when one is kept
    PendingPlan pending;       // ... until a frame has checked it
    try {
        bool deferred = false; // the plan taken or kept at the first frame, once read
        const std::uint64_t rehearsed_followed =
            rehearse_first_frame(session, frames, cache, reader, writer, pending, deferred);
        std::string plan_path;
        PlanKey key;
        writer.touch_first_film();
        for (std::size_t i = 0; !reader.empty(); ++i) {
            Prepared current = reader.next();
            if (current.end) break;
            if (current.elsewhere) {
                elsewhere.push_back(frames.number(i));
                reader.read_ahead();
                continue;
            }
            if (current.failed) {
                reader.read_ahead();
                continue;
            }
            if (done == 0 && !frames.streaming_in && current.environment.texture != nullptr) {
                const Texture& t = *current.environment.texture;
                reader.widen_for(static_cast<std::uint64_t>(t.width()) * static_cast<std::uint64_t>(t.height()) * 4 *
                                 sample_bytes(t.header().type));
            }
            reader.read_ahead();
            // A frame whose size its header did not tell (not a PNG): the
            // plan is taken now that it is read, or kept from its render.
            const bool plans_here = deferred && done == 0 && current.environment.texture != nullptr &&
                                    session.lookup_cache.state() == LookupCache::State::empty;
            bool keep_after = false;
            if (plans_here) {
                plan_path = plan_path_for(o.output_path);
                key = plan_key(session, frames.number(i), current.environment.texture->width(),
                               current.environment.texture->height());
                keep_after = !take_plan(session, plan_path, key);
            }
            Film& film = writer.film_for(i);
            std::unique_ptr<PictureBands> bands;
            if (film.banded()) {
                const FilmSettings& f = film.settings();
                bands = std::make_unique<PictureBands>(*current.output, session.route.format, session.write_settings,
                                                       f.width, f.height, f.channels, f.type, *session.pool);
                film.send_bands_to([&session, &bands](const ImageView& lines) { write_band(session, *bands, lines); });
            }
            const RenderJob job = job_for(session, *current.environment.environment);
            const RenderStats stats = render_picture(job, o.spp, film, *session.pool, progress.for_frame(done), cache);
            film.send_bands_to(nullptr);
            add_stats(session, stats);
            if (keep_after) hold_plan(session, plan_path, key, pending);
            else settle_plan(session, pending, keeping);
            if (stats.followed_samples + rehearsed_followed == 0 && done == 0) {
                note("warning: not a single sample was traced: every ray was outside the lens or had no direction "
                     "(check the shader's parameters)");
            }
            if (done == 0 && o.stats) note("stats: environment " + current.environment.description);
            writer.write(i, frames.number(i), current, std::move(bands));
            ++done;
        }
        // No frame could check the plan (a chunk of one frame whose size its
        // header did not tell, or later frames of another size): kept
        // unchecked, as the next chunk checks what it takes.
        if (pending.image != nullptr) write_plan(session, pending, keeping);
        writer.finish();
        if (keeping.valid()) keeping.get();
    } catch (...) {
        // Every frame finished before the failure stays: its write completes.
        try {
            reader.wait();
            writer.wait();
            if (keeping.valid()) keeping.wait();
        } catch (...) {
        }
        progress.stop();
        throw;
    }
    progress.complete();
    return static_cast<int>(done);
}

} // namespace

ThreadShare share_threads(unsigned asked, unsigned cores, bool reads_files_ahead) {
    // One decode is slower than a render on many cores, so the more threads
    // render, the more frames decode at once. Each frame ahead is one more
    // panorama in memory: on 15 threads 3 ahead were as fast as 5 with
    // 65 MiB less, and on two cores 1 as fast as 2 or 5.
    ThreadShare share;
    const unsigned threads = asked > 0 ? asked : std::max(cores, 1u);
    share.files_ahead = std::clamp<std::size_t>((threads + 4) / 6, 1, 3);
    share.workers = threads;
    // Unasked, the render leaves the decoders their cores: on 15 cores, 15
    // render threads beside 3 decoding spent 12 % more CPU (most of it the
    // kernel's) for a 20 % longer run than 12 beside them, the decoders
    // waiting their turn. Two render threads at least, so that a run on
    // two cores still overlaps its steps.
    if (asked == 0 && reads_files_ahead && threads >= share.files_ahead + 2) {
        share.workers = threads - static_cast<unsigned>(share.files_ahead);
    }
    return share;
}

int render_frames(Session& session) {
    const FrameList frames = frames_to_render(session);
    if (frames.nothing_to_do) return 0;
    std::vector<int> elsewhere;
    int rendered = render_frame_list(session, frames, elsewhere);
    // The frames another run held: once it lets them go, those it wrote
    // stay and those it did not (it failed or was killed) are rendered here,
    // so that the exit status still says whether every frame exists.
    int by_others = 0;
    Clock::time_point wait_began{}, said{};
    bool waiting = false;
    while (!elsewhere.empty()) {
        FrameList missing;
        std::vector<int> held;
        for (const int f : elsewhere) {
            const std::unique_ptr<OutputClaim> claim = OutputClaim::try_take(output_name(session, f));
            if (claim == nullptr) held.push_back(f);
            else if (output_exists(output_name(session, f))) ++by_others;
            else missing.numbers.push_back(f);
        }
        elsewhere.clear();
        if (!missing.numbers.empty()) rendered += render_frame_list(session, missing, elsewhere);
        if (held.empty()) continue;
        // Said when the waiting starts and once a minute while it lasts: a
        // holder that is stopped or on a frozen node lets nothing go.
        const Clock::time_point now = Clock::now();
        if (!waiting) wait_began = now;
        if (!waiting || now - said >= kClaimWaitReport) {
            note(waiting_line(session, held, waiting ? seconds_between(wait_began, now) : 0.0));
            waiting = true;
            said = now;
        }
        std::this_thread::sleep_for(kClaimPoll);
        elsewhere.insert(elsewhere.end(), held.begin(), held.end());
    }
    if (frames.skipped > 0) {
        note(std::to_string(frames.skipped) + (frames.skipped == 1 ? " frame already existed and was skipped"
                                                                   : " frames already existed and were skipped"));
    }
    if (by_others > 0) {
        note(std::to_string(by_others) + (by_others == 1 ? " frame was converted by another run meanwhile"
                                                         : " frames were converted by another run meanwhile"));
    }
    return rendered;
}

void check_frames(Session& session) {
    if (session.route.source != Route::still && session.route.source != Route::pattern) return;
    std::vector<int> numbers{session.route.frames.front()};
    if (session.route.frames.size() > 1) numbers.push_back(session.route.frames.back());
    for (const int number : numbers) {
        Prepared p;
        read_frame(session, number, p);
    }
}

} // namespace korvalx::render
