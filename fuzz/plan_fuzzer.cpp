// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on a kept plan as a whole, read by the command as a
// later chunk of a shot reads it. Once, a real shot is made: two small
// panoramas, frame 2's conversion without a plan, and the plan a chunk of
// frame 1 keeps (header, counts, checked samples and their neighbours, the
// rim's pixels, every tile's kept samples, the rim's, the checksum). Each input is a
// list of edits of that plan: four bytes each, a place anywhere in it and
// a byte to flip there by (0: the plan is cut off there). Then a chunk of
// frame 2 runs with --keep-plan on the edited plan, and:
// - the run ends with status 0 however the plan is damaged;
// - damaged (the first byte even): the frame is its conversion without a
//   plan, byte for byte, whether the run took the plan or refused it;
// - crafted (the first byte odd: the checksum made again after the edits,
//   so that the edits reach the values' own checks): the frame is a whole
//   picture, and a plan the reader takes replays every sample, from a
//   panorama of its size, without reading outside it (the sanitizers
//   check) and to the same bits in the replay's batches as one at a time
//   (with the second bit set too, that alone, without the run).
//   A crafted plan's values may differ within their ranges from the
//   shader's: the frames they give are not the plain conversion's, which
//   only the shader itself could tell.
#include "command/command.h"
#include "env/image_environment.h"
#include "env/replay_source.h"
#include "env/replay_stream.h"
#include "env/texture.h"
#include "film/scheduler.h"
#include "fuzz_checks.h"
#include "io/atomic_file.h"
#include "replay/lookup_cache.h"
#include "replay/plan_file.h"
#include "replay/tiles.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvalx::render;
using korvalx::fuzz::broken;

constexpr int kEnvWidth = 64, kEnvHeight = 32;

std::string& folder() {
    static std::string path;
    return path;
}
std::string in_folder(const std::string& name) { return folder() + "/" + name; }

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void put_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The signals the command takes over for its clean-up, which libFuzzer
// needs back (SIGALRM is its timeout, SIGINT its stop).
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
                            SIGPIPE, SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// When the command now running started (steady clock ticks), 0 when none
// is; a run of more than 25 s is a hang, which the watchdog reports.
std::atomic<std::int64_t>& running_since() {
    static std::atomic<std::int64_t> since{0};
    return since;
}
void watch_runs() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::int64_t since = running_since().load();
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            if (since != 0 && std::chrono::steady_clock::duration(now - since) > std::chrono::seconds(25)) {
                broken("a run with the plan hangs");
            }
        }
    }).detach();
}

// korvalx-render with `args` (after the lens's own), in the process; its
// exit status. Any exception is a run that failed.
int run(std::vector<std::string> args) {
    std::vector<std::string> words = {"korvalx-render", "--quiet", "--threads", "1", "--shader", KORVALX_FUZZ_LENS,
                                      "--declare", KORVALX_FUZZ_DECLARATION};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    struct sigaction saved[sizeof kSignals / sizeof kSignals[0]];
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], nullptr, &saved[i]);
    // libFuzzer's timer rings every few seconds, on any of its threads:
    // ignored while the command runs (which then leaves it ignored, as it
    // does what its parent ignored; its own handler would end the process),
    // the watchdog standing in for libFuzzer's timeout.
    signal(SIGALRM, SIG_IGN);
    running_since().store(std::chrono::steady_clock::now().time_since_epoch().count());
    int status = 1;
    try {
        status = run_command(static_cast<int>(argv.size()), argv.data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalx-render: %s\n", e.what());
        status = 1;
    }
    running_since().store(0);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &saved[i], nullptr);
    return status;
}

// A dome master of the calibration sky (or of frame 1 for frame 2), as
// the chunks convert it.
const std::vector<std::string> kView = {"--size", "24x24", "--rotate", "0,90,0", "--flip-y", "--fov", "200"};
std::vector<std::string> chunk(const char* frames, const std::string& out, bool keep_plan) {
    std::vector<std::string> args = kView;
    for (const std::string& a : {std::string("--env"), in_folder("p.%04d.png"), std::string("--frames"), std::string(frames),
                                std::string("-o"), in_folder(out)}) {
        args.push_back(a);
    }
    if (keep_plan) args.push_back("--keep-plan");
    return args;
}

struct Shot {
    std::string plan;    // as the chunk of frame 1 kept it
    std::string frame_2; // converted without a plan
    PlanKey key;         // what the plan says it was made for
};
const Shot& shot() {
    static Shot made;
    return made;
}

class SerialTasks final : public TaskRunner {
  public:
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        for (std::size_t i = 0; i < count; ++i) task(i);
    }
    unsigned threads() const override { return 1; }
};

// Texels that differ from one another, so that a sample that reads the
// wrong ones, or weighs them otherwise, changes bits.
std::shared_ptr<const Texture> panorama(TaskRunner& tasks) {
    RgbaImage image;
    image.header.width = kEnvWidth;
    image.header.height = kEnvHeight;
    image.header.type = SampleType::u8;
    image.header.file_channels = 3;
    image.memory = PixelMemory(static_cast<std::size_t>(kEnvWidth) * kEnvHeight * 4);
    for (int i = 0; i < kEnvWidth * kEnvHeight; ++i) {
        const unsigned char texel[4] = {static_cast<unsigned char>(i * 7), static_cast<unsigned char>(i * 13 + 5),
                                        static_cast<unsigned char>(255 - i), 255};
        std::memcpy(image.memory.data() + 4 * static_cast<std::size_t>(i), texel, 4);
    }
    return std::make_shared<const Texture>(std::move(image), TransferCurve{TransferCurve::srgb, 1.0}, tasks);
}

bool same_bits(const Rgba& a, const Rgba& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A crafted plan the reader takes replays every kept sample, in batches
// as one at a time.
void replay_whole(const std::string& path) {
    LookupCache read(std::size_t{1} << 26);
    PlanKey key = shot().key;
    key.most_bytes = std::uint64_t{1} << 26;
    if (!read_plan_file(path, key, read).empty()) return;
    LookupCache::Kept kept;
    if (!read.kept(kept)) broken("a plan taken but nothing kept");
    static SerialTasks tasks;
    const std::unique_ptr<Environment> environment = image_environment(panorama(tasks), Filtering::automatic);
    const ReplaySource& source = *replay_source_of(*environment);
    source.prepare_levels(kept.reach);
    // The tiles' streams, then the rim's (a stream for each
    // kRimPixelsATask of its pixels).
    const KeptRim rim = read.kept_rim();
    const std::size_t rim_streams = rim.samples != nullptr ? rim.samples->tiles() : 0;
    for (std::size_t t = 0; t < kept.arena->tiles() + rim_streams; ++t) {
        const bool of_rim = t >= kept.arena->tiles();
        const std::size_t r = t - (of_rim ? kept.arena->tiles() : 0);
        const std::size_t samples =
            of_rim ? std::min(LookupCache::kRimPixelsATask, kept.rim->size() - r * LookupCache::kRimPixelsATask) *
                         static_cast<std::size_t>(rim.samples_a_pixel)
                   : tile_pixels_of(key.width, key.height, t) * static_cast<std::size_t>(key.spp);
        const ReplayArena& arena = of_rim ? *rim.samples : *kept.arena;
        std::vector<Rgba> batch(samples);
        ReplayReader many = arena.reader(r);
        source.replay(many, batch.data(), batch.size());
        ReplayReader one = arena.reader(r);
        for (std::size_t i = 0; i < samples; ++i) {
            if (!same_bits(one.next(*environment, &source), batch[i])) {
                broken(std::string(of_rim ? "rim stream " : "tile ") + std::to_string(r) + " sample " +
                       std::to_string(i) + " replayed in a batch differs from alone");
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvalx-plan-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) broken("cannot make a folder for the shot");
    folder() = templ;
    watch_runs();
    // The lens library stays loaded whatever each run does with it:
    // libFuzzer counts its branches in the library's own memory.
    if (dlopen(KORVALX_FUZZ_LENS, RTLD_NOW | RTLD_NODELETE) == nullptr) broken("cannot load the lens library");
    // Two panoramas unlike each other: the sky through the lens, turned.
    if (run({"--size", std::to_string(kEnvWidth) + "x" + std::to_string(kEnvHeight), "--fov", "360", "-o",
             in_folder("p.0001.png")}) != 0 ||
        run({"--size", std::to_string(kEnvWidth) + "x" + std::to_string(kEnvHeight), "--fov", "300", "--rotate", "40,10,5",
             "-o", in_folder("p.0002.png")}) != 0) {
        broken("cannot make the shot's panoramas");
    }
    if (run(chunk("1-2", "r.%04d.png", false)) != 0) broken("cannot convert the shot without a plan");
    if (run(chunk("1-1", "d.%04d.png", true)) != 0) broken("cannot convert the shot's first chunk");
    Shot& s = const_cast<Shot&>(shot());
    s.plan = file_bytes(in_folder(".d.%04d.png.kx-plan"));
    s.frame_2 = file_bytes(in_folder("r.0002.png"));
    if (s.plan.size() < 200 || s.frame_2.empty()) broken("the shot kept no plan");
    // The header as plan_file.cpp lays it out: magic 8, version 4, picture
    // 3 x 4, tiles 8, environment 2 x 4, neighbours 1, digest 8.
    std::int32_t fields[3];
    std::memcpy(fields, &s.plan[12], 12);
    s.key.width = fields[0], s.key.height = fields[1], s.key.spp = fields[2];
    std::uint64_t tiles = 0;
    std::memcpy(&tiles, &s.plan[24], 8);
    s.key.tiles = static_cast<std::size_t>(tiles);
    std::memcpy(fields, &s.plan[32], 8);
    s.key.env_width = fields[0], s.key.env_height = fields[1];
    std::memcpy(&s.key.digest, &s.plan[41], 8);
    if (s.key.env_width != kEnvWidth || s.key.env_height != kEnvHeight) broken("the plan is not of the panoramas' size");
    // The plan as kept is taken (its stats line says so), and gives the frame.
    const std::string out = in_folder("d.0002.png"), said = in_folder("said.txt");
    const int saved = dup(2), to = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::fflush(stderr);
    dup2(to, 2);
    std::vector<std::string> taking = chunk("2-2", "d.%04d.png", true);
    taking.push_back("--stats");
    const int status = run(taking);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved), close(to);
    const std::string lines = file_bytes(said);
    unlink(said.c_str());
    if (status != 0 || lines.find("stats: lookups taken from") == std::string::npos) {
        broken("the shot's own plan is not taken:\n" + lines);
    }
    if (file_bytes(out) != s.frame_2) broken("the shot's own plan does not give frame 2 as its conversion without a plan");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool crafted = (data[0] & 1) != 0;
    std::string plan = shot().plan;
    for (std::size_t i = 1; i + 4 <= size && !plan.empty(); i += 4) {
        const std::size_t at = (data[i] | std::size_t{data[i + 1]} << 8 | std::size_t{data[i + 2]} << 16) % plan.size();
        if (data[i + 3] == 0) {
            plan.resize(at);
        } else {
            plan[at] = static_cast<char>(plan[at] ^ data[i + 3]);
        }
    }
    if (crafted && plan.size() >= 4) {
        const std::uint32_t crc = plan_checksum(reinterpret_cast<const unsigned char*>(plan.data()), plan.size() - 4);
        std::memcpy(&plan[plan.size() - 4], &crc, 4);
    }
    const std::string path = in_folder(".d.%04d.png.kx-plan"), out = in_folder("d.0002.png");
    put_file(path, plan);
    if (crafted) replay_whole(path);
    // Crafted with the second bit too: the reader and the replay alone, a
    // hundred times faster than a run, for the kept samples' sake.
    if (crafted && (data[0] & 2) != 0) return 0;
    unlink(out.c_str());
    if (run(chunk("2-2", "d.%04d.png", true)) != 0) broken("a damaged plan failed the run");
    const std::string frame = file_bytes(out);
    if (!crafted && frame != shot().frame_2) {
        broken("a damaged plan gave frame 2 otherwise than its conversion without a plan");
    }
    if (crafted && frame.size() < 60) broken("a crafted plan left frame 2 unwritten");
    return 0;
}
