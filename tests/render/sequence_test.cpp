// SPDX-License-Identifier: Apache-2.0
// korvalx-render beyond one still: image sequences, raw video through
// ffmpeg, and the ST and remap maps checked with the clients that apply
// them (oiiotool's st_warp, ffmpeg's remap), which we did not write.
// Usage: sequence_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace korvalx::test {
namespace {

// Six distinct small panoramas, p.0001.png to p.0006.png.
void make_panoramas(const TempDir& dir, int count = 6) {
    const std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=256x128:rate=6 -frames:v " +
                                std::to_string(count) + " -start_number 1 " + quote(dir / "p.%04d.png");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string frame(const TempDir& dir, const char* pattern, int n) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, n);
    return dir / name;
}

struct stat status_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

const std::vector<std::string> kDome = {"--size", "64x64", "--rotate", "0,90,0", "--flip-y"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Converts frames p.0001.png .. p.COUNT.png of `dir` one by one with `view`
// and expects each to be the file d.NNNN.png that a sequence wrote.
// `ext`: the outputs' file type.
void expect_single_conversions(const TempDir& dir, const std::vector<std::string>& view, int count,
                               const std::string& ext = ".png") {
    const std::string outputs = "d.%04d" + ext, single = dir / ("single" + ext);
    for (int n = 1; n <= count; ++n) {
        const CommandResult run = render(with(view, {"--env", frame(dir, "p.%04d.png", n), "-o", single}), dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_EQ(read_file(frame(dir, outputs.c_str(), n)), read_file(single)) << "frame " << n;
    }
}

TEST(Sequence, GivesTheFilesOfSingleConversionsAndResumesWhatIsMissing) {
    TempDir dir;
    make_panoramas(dir);
    CommandResult run = render(with(kDome, {"--env", dir / "p.%04d.png", "--frames", "1-6", "-o", dir / "d.####.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    expect_single_conversions(dir, kDome, 6);

    // A retried chunk: frame 3 is missing, the rest stay as they are.
    std::remove(frame(dir, "d.%04d.png", 3).c_str());
    const struct stat before = status_of(frame(dir, "d.%04d.png", 5));
    run = render(with(kDome, {"--env", dir / "p.%04d.png", "--frames", "1-6", "--skip-existing", "-o", dir / "d.%04d.png"}),
                 dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_NE(run.err.find("5 frames already existed"), std::string::npos) << run.err;
    const struct stat after = status_of(frame(dir, "d.%04d.png", 5));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    run = render(with(kDome, {"--env", frame(dir, "p.%04d.png", 3), "-o", dir / "single.png"}), dir);
    EXPECT_EQ(read_file(frame(dir, "d.%04d.png", 3)), read_file(dir / "single.png"));
}

// --threads 1 reads, renders and writes each frame in turn on the one
// thread: the same files, and a bad frame still stops the run at that frame.
TEST(Sequence, OnOneThreadGivesTheSameFilesAndStopsAtABadFrame) {
    TempDir dir;
    make_panoramas(dir);
    const std::vector<std::string> one = with(kDome, {"--threads", "1"});
    CommandResult run = render(with(one, {"--env", dir / "p.%04d.png", "--frames", "1-6", "-o", dir / "d.%04d.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    expect_single_conversions(dir, kDome, 6);

    const std::string bad = frame(dir, "p.%04d.png", 4);
    write_file(bad, read_file(bad).substr(0, 300));
    for (int n = 1; n <= 6; ++n) std::remove(frame(dir, "d.%04d.png", n).c_str());
    run = render(with(one, {"--env", dir / "p.%04d.png", "--frames", "1-6", "-o", dir / "d.%04d.png"}), dir);
    EXPECT_NE(run.exit_code, 0) << run.describe();
    EXPECT_NE(run.err.find("frame 4"), std::string::npos) << run.describe();
    for (int n = 1; n <= 6; ++n) {
        if (n < 4) EXPECT_GT(status_of(frame(dir, "d.%04d.png", n)).st_size, 0) << "frame " << n;
        else EXPECT_EQ(status_of(frame(dir, "d.%04d.png", n)).st_size, 0) << "frame " << n;
    }
}

// The first frame's rays are kept from its PNG header before its pixels
// are read, so a first frame that is cut short fails as a later one does.
TEST(Sequence, StopsAtACorruptFrameNamingItAndKeepsTheFinishedOnes) {
    for (const int bad_number : {1, 4}) {
        TempDir dir;
        make_panoramas(dir);
        const std::string bad = frame(dir, "p.%04d.png", bad_number);
        write_file(bad, read_file(bad).substr(0, 300));
        const CommandResult run =
            render(with(kDome, {"--env", dir / "p.%04d.png", "--frames", "1-6", "-o", dir / "d.%04d.png"}), dir);
        EXPECT_NE(run.exit_code, 0) << "frame " << bad_number;
        EXPECT_EQ(run.err.rfind("korvalx-render: frame " + std::to_string(bad_number) + ": --env " + bad + ": ", 0), 0u)
            << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        for (int n = 1; n <= 6; ++n) {
            if (n < bad_number) EXPECT_GT(status_of(frame(dir, "d.%04d.png", n)).st_size, 0) << "frame " << n;
            else EXPECT_EQ(status_of(frame(dir, "d.%04d.png", n)).st_size, 0) << "frame " << n;
        }
        for (const std::string& f : dir.files()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    }
}

// The kept rays serve frames of the size they were kept for; a frame of
// another size (here the first, which the rays are kept from) renders in
// full, and every frame is still its own single conversion.
TEST(Sequence, FramesOfDifferentSizesEachGiveTheirSingleConversion) {
    TempDir dir;
    make_panoramas(dir, 4);
    const std::string small = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=160x80 -frames:v 1 " +
                              quote(frame(dir, "p.%04d.png", 1));
    ASSERT_EQ(std::system(small.c_str()), 0);
    const CommandResult run =
        render(with(kDome, {"--env", dir / "p.%04d.png", "--frames", "1-4", "-o", dir / "d.%04d.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    expect_single_conversions(dir, kDome, 4);
}

struct BeyondTheDiscCase {
    const char* name;
    std::vector<std::string> args;
    const char* ext;
    long spp;
};

class TilesBeyondTheDisc : public ::testing::TestWithParam<BeyondTheDiscCase> {};

// A dome master's corner tiles lie wholly beyond the disc (at 224 x 224,
// the four of 32 x 32), and the frames after the first fill them without
// replaying. With each file type and sample count the frames after the
// first are replayed, not traced (a pixel's samples share one footprint,
// which its check must find as its render did), and still give the single
// conversions.
TEST_P(TilesBeyondTheDisc, AreReplayedFramesThatGiveTheSingleConversions) {
    const BeyondTheDiscCase& c = GetParam();
    const std::vector<std::string> view = with({"--size", "224x224", "--rotate", "0,90,0"}, c.args);
    TempDir dir;
    make_panoramas(dir, 4);
    const std::string outputs = dir / ("d.%04d" + std::string(c.ext));
    const CommandResult run =
        render(with(view, {"--stats", "--env", dir / "p.%04d.png", "--frames", "1-4", "-o", outputs}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const std::size_t at = run.err.find("stats: traced ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const long traced = std::stol(run.err.substr(at + 14)), frame_samples = 224L * 224L * c.spp;
    EXPECT_LT(traced, frame_samples * 5 / 4) << "the later frames were traced: " << run.err;
    expect_single_conversions(dir, view, 4, c.ext);
}

INSTANTIATE_TEST_SUITE_P(
    FileTypes, TilesBeyondTheDisc,
    ::testing::Values(BeyondTheDiscCase{"png8", {}, ".png", 1},
                      BeyondTheDiscCase{"png16_spp2", {"--bits", "16", "--spp", "2"}, ".png", 2},
                      BeyondTheDiscCase{"exr_spp4", {"--spp", "4"}, ".exr", 4},
                      BeyondTheDiscCase{"jpeg_spp3", {"--spp", "3"}, ".jpg", 3}),
    [](const ::testing::TestParamInfo<BeyondTheDiscCase>& info) { return info.param.name; });

// The arguments that load the tests' lens `name` (built beside this test)
// with korvaLX's declaration; none when this test cannot find itself.
std::vector<std::string> test_lens(const std::string& name) {
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    const std::string exe(self);
    return {"--shader", exe.substr(0, exe.rfind('/')) + "/" + name + ".so", "--declare",
            paths().source + "/../shader/korvaLX.mi"};
}
std::vector<std::string> dimming_lens() { return test_lens("dimming_lens"); }

// A lens whose colours are not its traces' (it dims them): its rays may
// not be kept and looked up again, so every frame of the sequence renders
// in full and is still its own single conversion.
TEST(Sequence, ALensThatChangesWhatItSeesStillGivesTheSingleConversions) {
    const std::vector<std::string> lens = dimming_lens();
    ASSERT_FALSE(lens.empty());
    const std::vector<std::string> view = with(lens, {"--size", "48x32"});
    TempDir dir;
    make_panoramas(dir, 3);
    const CommandResult run =
        render(with(view, {"--env", dir / "p.%04d.png", "--frames", "1-3", "-o", dir / "d.%04d.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    expect_single_conversions(dir, view, 3);
}

// The same lens on a still: its lookups run after its shader calls, and a
// lens that changes what its trace saw is shaded again, so that each pixel
// is what the lens made of it (half the flat panorama's colour), not what
// its ray saw.
TEST(Still, ALensThatChangesWhatItSeesShowsItsOwnColours) {
    const std::vector<std::string> lens = dimming_lens();
    ASSERT_FALSE(lens.empty());
    TempDir dir;
    const float flat[3] = {0.8f, 0.4f, 0.2f};
    write_picture(dir / "flat.exr", 128, 64, 3, OIIO::TypeDesc::FLOAT, [&](int, int, int c) { return flat[c]; });
    const CommandResult run =
        render(with(lens, {"--size", "48x32", "--env", dir / "flat.exr", "-o", dir / "dimmed.exr"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture dimmed = read_picture(dir / "dimmed.exr");
    ASSERT_EQ(dimmed.channels, 4);
    for (int y = 0; y < dimmed.height; ++y) {
        for (int x = 0; x < dimmed.width; ++x) {
            const float* px = dimmed.at(x, y);
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(px[c], 0.5f * flat[c], 2e-3f) << "pixel " << x << "," << y << " channel " << c;
            ASSERT_NEAR(px[3], 1.0f, 1e-3f) << "pixel " << x << "," << y;
        }
    }
}

long rim_traced(const CommandResult& run) {
    const std::size_t at = run.err.find("samples each (");
    return at == std::string::npos ? -1L : std::stol(run.err.substr(at + 14));
}

// The pixels the rim crosses: traced once, as a still's are, and made
// again from their kept lookups on the frames after: a panorama's on its
// first frame (the planning picture stores no pixels), a cube map's on the
// frame that records its lookups, which stores them.
struct RimOnce {
    const char* name;
    std::vector<std::string> view;
    const char* panoramas;
};

class SequenceRim : public testing::TestWithParam<RimOnce> {};

TEST_P(SequenceRim, IsTracedOnceAndGivesTheSingleConversions) {
    const RimOnce& c = GetParam();
    TempDir dir;
    make_panoramas(dir, 4);
    for (int n = 1; n <= 4; ++n) {
        const std::string cube = "oiiotool " + quote(frame(dir, "p.%04d.png", n)) + " --resize 96x64 -o " +
                                 quote(frame(dir, "c.%04d.png", n));
        ASSERT_EQ(std::system(cube.c_str()), 0) << cube;
    }
    const CommandResult still =
        render(with(c.view, {"--stats", "--env", frame(dir, c.panoramas, 1), "-o", dir / "s.png"}), dir);
    ASSERT_EQ(still.exit_code, 0) << c.name << "\n" << still.describe();
    const CommandResult run =
        render(with(c.view, {"--stats", "--env", dir / c.panoramas, "--frames", "1-4", "-o", dir / "d.%04d.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << "\n" << run.describe();
    EXPECT_GT(rim_traced(still), 0) << c.name << "\n" << still.err;
    EXPECT_EQ(rim_traced(run), rim_traced(still)) << c.name << "\n" << run.err;
    for (int n = 1; n <= 4; ++n) {
        const CommandResult single = render(with(c.view, {"--env", frame(dir, c.panoramas, n), "-o", dir / "s.png"}), dir);
        ASSERT_EQ(single.exit_code, 0) << single.describe();
        EXPECT_EQ(read_file(frame(dir, "d.%04d.png", n)), read_file(dir / "s.png")) << c.name << " frame " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequence, SequenceRim,
    testing::Values(RimOnce{"panorama", kDome, "p.%04d.png"},
                    // Larger than the panorama's rows: a tap a sample, kept resolved.
                    RimOnce{"panorama_magnified", with(kDome, {"--size", "320x320"}), "p.%04d.png"},
                    RimOnce{"c3x2_cube_map", with(kDome, {"--env-projection", "c3x2"}), "c.%04d.png"}),
    [](const testing::TestParamInfo<RimOnce>& info) { return std::string(info.param.name); });

// ------------------------------------------------------ kept plans

// Two chunks of one shot, as a farm's array tasks convert them: frames 1-3
// and then 4-6 of `view`, each keeping its plan beside the outputs.
const std::vector<std::string> kKeepPlan = with(kDome, {"--keep-plan", "--stats"});

CommandResult convert_chunk(const TempDir& dir, const std::vector<std::string>& view, const char* frames,
                            const std::string& panoramas = "p.%04d.png") {
    return render(with(view, {"--env", dir / panoramas, "--frames", frames, "-o", dir / "d.%04d.png"}), dir);
}

std::string plan_of(const TempDir& dir) { return dir / ".d.%04d.png.kx-plan"; }

bool took_plan(const CommandResult& run) { return run.err.find("stats: lookups taken from") != std::string::npos; }
bool refused_plan(const CommandResult& run) { return run.err.find(" is not used (") != std::string::npos; }

TEST(KeptPlan, TheNextChunkOfAShotTakesItAndGivesTheSingleConversions) {
    TempDir dir;
    make_panoramas(dir);
    const CommandResult first = convert_chunk(dir, kKeepPlan, "1-3");
    ASSERT_EQ(first.exit_code, 0) << first.describe();
    EXPECT_FALSE(took_plan(first)) << first.err;
    ASSERT_FALSE(read_file(plan_of(dir)).empty());
    const CommandResult second = convert_chunk(dir, kKeepPlan, "4-6");
    ASSERT_EQ(second.exit_code, 0) << second.describe();
    EXPECT_TRUE(took_plan(second)) << second.err;
    // Planning traces every sample of the picture (64 x 64); the chunk that
    // takes the plan traces only the few it checks.
    EXPECT_NE(first.err.find("stats: traced 3231 samples"), std::string::npos) << first.err;
    EXPECT_NE(second.err.find("stats: traced 3 samples"), std::string::npos) << second.err;
    // The rim's samples too: traced by the first chunk, kept in the plan.
    EXPECT_GT(rim_traced(first), 0) << first.err;
    EXPECT_EQ(rim_traced(second), 0) << second.err;
    expect_single_conversions(dir, kDome, 6);
}

// Frames whose size no header tells before they are read (OpenEXR, the
// README's farm example) keep and take a plan as PNG frames do: the first
// chunk keeps it from its first frame's render, the next takes it, and a
// chunk of one frame too; every frame its single conversion.
TEST(KeptPlan, OfAnExrShotIsKeptAndTaken) {
    TempDir dir;
    make_panoramas(dir, 4);
    for (int n = 1; n <= 4; ++n) {
        const std::string convert = "oiiotool " + quote(frame(dir, "p.%04d.png", n)) + " -d half -o " +
                                    quote(frame(dir, "p.%04d.exr", n));
        ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
    }
    const CommandResult first = convert_chunk(dir, kKeepPlan, "1-2", "p.%04d.exr");
    ASSERT_EQ(first.exit_code, 0) << first.describe();
    EXPECT_FALSE(took_plan(first)) << first.err;
    ASSERT_FALSE(read_file(plan_of(dir)).empty()) << first.err;
    for (const char* chunk : {"3-3", "4-4"}) {
        const CommandResult next = convert_chunk(dir, kKeepPlan, chunk, "p.%04d.exr");
        ASSERT_EQ(next.exit_code, 0) << chunk << "\n" << next.describe();
        EXPECT_TRUE(took_plan(next)) << chunk << "\n" << next.err;
        EXPECT_NE(next.err.find("stats: traced 3 samples"), std::string::npos) << chunk << "\n" << next.err;
    }
    for (int n = 1; n <= 4; ++n) {
        const CommandResult run = render(with(kDome, {"--env", frame(dir, "p.%04d.exr", n), "-o", dir / "single.png"}), dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_EQ(read_file(frame(dir, "d.%04d.png", n)), read_file(dir / "single.png")) << "frame " << n;
    }
}

// A dome master of a small panorama, whose samples near the zenith are
// kept as taps round the pole (the largest record, 4.6 KB each): its plan
// is within what a plan of its picture may take, and taken.
TEST(KeptPlan, OfTapsRoundThePoleIsTaken) {
    TempDir dir;
    const std::string small = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=128x64:rate=6 -frames:v 3 "
                              "-start_number 1 " + quote(dir / "p.%04d.png");
    ASSERT_EQ(std::system(small.c_str()), 0) << small;
    const std::vector<std::string> view = with(kKeepPlan, {"--size", "24x24", "--fov", "200"});
    ASSERT_EQ(convert_chunk(dir, view, "1-1").exit_code, 0);
    ASSERT_GT(read_file(plan_of(dir)).size(), 24u * 24u * 1037u) << "no plan mostly of taps round the pole";
    const CommandResult next = convert_chunk(dir, view, "2-3");
    ASSERT_EQ(next.exit_code, 0) << next.describe();
    EXPECT_TRUE(took_plan(next)) << next.err;
    EXPECT_FALSE(refused_plan(next)) << next.err;
    std::vector<std::string> single = with(kDome, {"--size", "24x24", "--fov", "200"});
    expect_single_conversions(dir, single, 3);
}

// Where --keep-plan can keep nothing it says so once, naming what the user
// named (the -o pattern) and why; the frames are converted all the same.
struct NoPlan {
    const char* name;
    std::vector<std::string> args; // "@DIR/x": x in the test's folder
    const char* why;
};

class KeptPlanNotKept : public testing::TestWithParam<NoPlan> {};

TEST_P(KeptPlanNotKept, SaysOnceWhy) {
    const NoPlan& c = GetParam();
    TempDir dir;
    make_panoramas(dir, 3);
    for (int n = 1; n <= 3; ++n) {
        const std::string cube = "oiiotool " + quote(frame(dir, "p.%04d.png", n)) + " --resize 96x64 -o " +
                                 quote(frame(dir, "c.%04d.png", n));
        ASSERT_EQ(std::system(cube.c_str()), 0) << cube;
    }
    std::vector<std::string> args = {"--keep-plan", "--size", "32x32", "--frames", "1-3"};
    for (std::string a : c.args) {
        if (a.rfind("@DIR/", 0) == 0) a = dir / a.substr(5);
        args.push_back(a);
    }
    const CommandResult run = render(args, dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << "\n" << run.describe();
    const std::string said = "korvalx-render: --keep-plan: no plan is kept beside -o ";
    const std::size_t at = run.err.find(said);
    EXPECT_NE(at, std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.find(said, at + 1), std::string::npos) << c.name << ": said twice\n" << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.find(".kx-plan"), std::string::npos) << c.name << ": names the hidden file\n" << run.err;
    const CommandResult hidden = run_shell("ls -A " + quote(dir.path()) + " | grep -q 'kx-plan'", dir);
    EXPECT_NE(hidden.exit_code, 0) << c.name << ": a plan was kept";
}

INSTANTIATE_TEST_SUITE_P(
    Sequence, KeptPlanNotKept,
    testing::Values(NoPlan{"cube_map", {"--env", "@DIR/c.%04d.png", "--env-projection", "c3x2", "-o", "@DIR/d.%04d.png"},
                           "not a c3x2 cube map's"},
                    NoPlan{"fisheye", {"--env", "@DIR/p.%04d.png", "--env-projection", "fisheye", "-o", "@DIR/d.%04d.png"},
                           "not a fisheye picture's"},
                    NoPlan{"direction_bake", {"--env", "@DIR/p.%04d.png", "--aov", "direction", "-o", "@DIR/d.%04d.exr"},
                           "an --aov bake looks nothing up"},
                    NoPlan{"raw_frames_out", {"--env", "@DIR/p.%04d.png", "-o", "-", "--out-raw", "rgb24"},
                           "a plan is kept beside a frame pattern in -o"},
                    NoPlan{"name_too_long", {"--env", "@DIR/p.%04d.png", "-o", "@DIR/" + std::string(240, 'd') + ".%04d.png"},
                           "the name is too long"}),
    [](const testing::TestParamInfo<NoPlan>& info) { return std::string(info.param.name); });

long traced_samples(const CommandResult& run) {
    const std::size_t at = run.err.find("stats: traced ");
    return at == std::string::npos ? -1L : std::stol(run.err.substr(at + 14));
}

// A lens whose rays change after the picture that planned them: the first
// frame's check of the plan fails and every frame renders in full; no plan
// is left for the next chunk to take, and an older one at its name (another
// lens's) stays as it was.
TEST(KeptPlan, WhoseFirstCheckFailsIsNotKept) {
    const std::vector<std::string> lens = test_lens("drifting_lens");
    ASSERT_FALSE(lens.empty());
    const std::vector<std::string> view = with(lens, {"--keep-plan", "--stats", "--size", "32x32", "--threads", "1"});
    {
        TempDir dir;
        make_panoramas(dir, 3);
        const CommandResult run = convert_chunk(dir, view, "1-3");
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_NE(run.err.find("no plan is kept beside -o " + dir / "d.%04d.png" + ": the first frame's check"),
                  std::string::npos)
            << run.err;
        // The planning picture, then every frame in full.
        EXPECT_GE(traced_samples(run), 4 * 32 * 32) << run.err;
        const CommandResult hidden = run_shell("ls -A " + quote(dir.path()) + " | grep -q 'kx-plan'", dir);
        EXPECT_NE(hidden.exit_code, 0) << "a plan whose check failed was kept";
    }
    {
        TempDir dir;
        make_panoramas(dir, 6);
        ASSERT_EQ(convert_chunk(dir, kKeepPlan, "1-3").exit_code, 0);
        const std::string older = read_file(plan_of(dir));
        ASSERT_FALSE(older.empty());
        const CommandResult run = convert_chunk(dir, view, "4-6");
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_TRUE(refused_plan(run)) << run.err;
        EXPECT_TRUE(read_file(plan_of(dir)) == older) << "the older plan was replaced\n" << run.err;
    }
}

// A plan that is not used is named by what the user named, the -o
// pattern, never by its hidden file.
TEST(KeptPlan, NotesNameTheOutputPatternNotTheHiddenFile) {
    TempDir dir;
    make_panoramas(dir, 4);
    ASSERT_EQ(convert_chunk(dir, kKeepPlan, "1-2").exit_code, 0);
    std::string plan = read_file(plan_of(dir));
    ASSERT_FALSE(plan.empty());
    plan[plan.size() / 2] ^= 1;
    write_file(plan_of(dir), plan);
    const CommandResult next = convert_chunk(dir, kKeepPlan, "3-4");
    ASSERT_EQ(next.exit_code, 0) << next.describe();
    EXPECT_NE(next.err.find("korvalx-render: --keep-plan: the plan kept beside -o " + dir / "d.%04d.png" +
                            " is not used (damaged); the rays are planned again"),
              std::string::npos)
        << next.err;
    EXPECT_EQ(next.err.find(".kx-plan"), std::string::npos) << next.err;
}

// Like every output, a plan is the same bytes whatever the number of threads.
TEST(KeptPlan, IsTheSameBytesOnOneThreadAndOnMany) {
    TempDir dir;
    make_panoramas(dir, 2);
    std::string plans[2];
    for (const int threads : {1, 4}) {
        std::remove(plan_of(dir).c_str());
        for (const int n : {1, 2}) std::remove(frame(dir, "d.%04d.png", n).c_str());
        const CommandResult run =
            convert_chunk(dir, with(kKeepPlan, {"--size", "256x256", "--threads", std::to_string(threads)}), "1-2");
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        plans[threads == 1 ? 0 : 1] = read_file(plan_of(dir));
    }
    ASSERT_FALSE(plans[0].empty());
    EXPECT_TRUE(plans[0] == plans[1]) << "the plans differ";
}

// A plan made for anything else than the chunk's picture is left unused,
// with a note, and the chunk plans afresh.
struct OtherShot {
    const char* name;
    std::vector<std::string> second_view;
    const char* second_panoramas; // the later chunk's frames
    bool other_library = false;   // the later chunk through the tests' dimming lens
};

std::vector<std::string> dimming_lens_view() {
    const std::vector<std::string> lens = dimming_lens();
    return lens.empty() ? lens : with(kKeepPlan, lens);
}

class KeptPlanOfAnotherShot : public testing::TestWithParam<OtherShot> {};

TEST_P(KeptPlanOfAnotherShot, IsNotUsed) {
    const OtherShot& c = GetParam();
    const std::vector<std::string> view = c.other_library ? dimming_lens_view() : c.second_view;
    TempDir dir;
    make_panoramas(dir);
    const std::string wider = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x160:rate=6 -frames:v 6 "
                              "-start_number 1 " + quote(dir / "w.%04d.png");
    ASSERT_EQ(std::system(wider.c_str()), 0) << wider;
    ASSERT_EQ(convert_chunk(dir, kKeepPlan, "1-3").exit_code, 0);
    const CommandResult second = convert_chunk(dir, view, "4-6", c.second_panoramas);
    ASSERT_EQ(second.exit_code, 0) << c.name << "\n" << second.describe();
    EXPECT_FALSE(took_plan(second)) << c.name << "\n" << second.err;
    EXPECT_TRUE(refused_plan(second)) << c.name << "\n" << second.err;
    std::vector<std::string> single = view;
    single.erase(std::remove(single.begin(), single.end(), "--keep-plan"), single.end());
    for (int n = 4; n <= 6; ++n) {
        const CommandResult run =
            render(with(single, {"--env", frame(dir, (std::string(c.second_panoramas)).c_str(), n), "-o",
                                 dir / "single.png"}), dir);
        ASSERT_EQ(run.exit_code, 0) << c.name << "\n" << run.describe();
        EXPECT_EQ(read_file(frame(dir, "d.%04d.png", n)), read_file(dir / "single.png")) << c.name << " frame " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequence, KeptPlanOfAnotherShot,
    testing::Values(OtherShot{"other rotation", with(kKeepPlan, {"--rotate", "0,80,0"}), "p.%04d.png"},
                    OtherShot{"other size", with(kKeepPlan, {"--size", "48x48"}), "p.%04d.png"},
                    OtherShot{"other spp", with(kKeepPlan, {"--spp", "4"}), "p.%04d.png"},
                    OtherShot{"other library", {}, "p.%04d.png", true},
                    OtherShot{"other frame size", kKeepPlan, "w.%04d.png"},
                    // The rest of the options that reach the rays or the lookups.
                    OtherShot{"other rim samples", with(kKeepPlan, {"--rim-samples", "4"}), "p.%04d.png"},
                    OtherShot{"other filtering", with(kKeepPlan, {"--mip", "off"}), "p.%04d.png"},
                    OtherShot{"other flip", with(kKeepPlan, {"--flip-x"}), "p.%04d.png"},
                    OtherShot{"other field of view", with(kKeepPlan, {"--fov", "170"}), "p.%04d.png"},
                    OtherShot{"other parameter", with(kKeepPlan, {"--param", "fov=170"}), "p.%04d.png"},
                    OtherShot{"connected parameter", with(kKeepPlan, {"--connect", "fov=180"}), "p.%04d.png"},
                    OtherShot{"other offset", with(kKeepPlan, {"--dir-offset", "0.1,0,0"}), "p.%04d.png"},
                    OtherShot{"other colour space in", with(kKeepPlan, {"--colorspace-in", "linear"}), "p.%04d.png"}),
    [](const testing::TestParamInfo<OtherShot>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// A plan is kept under what reaches the rays and the lookups alone: a
// chunk that differs only in how its pictures are written, or in what it
// shows and on how many threads, takes it and gives the single conversions.
class KeptPlanUnderOtherOutputSettings : public testing::TestWithParam<OtherShot> {};

TEST_P(KeptPlanUnderOtherOutputSettings, IsTaken) {
    const OtherShot& c = GetParam();
    TempDir dir;
    make_panoramas(dir);
    ASSERT_EQ(convert_chunk(dir, kKeepPlan, "1-3").exit_code, 0);
    const CommandResult second = convert_chunk(dir, c.second_view, "4-6");
    ASSERT_EQ(second.exit_code, 0) << c.name << "\n" << second.describe();
    EXPECT_TRUE(took_plan(second)) << c.name << "\n" << second.err;
    std::vector<std::string> single = c.second_view;
    single.erase(std::remove(single.begin(), single.end(), "--keep-plan"), single.end());
    for (int n = 4; n <= 6; ++n) {
        std::remove((dir / "single.png").c_str()); // not left to --skip-existing
        const CommandResult run = render(with(single, {"--env", frame(dir, "p.%04d.png", n), "-o", dir / "single.png"}), dir);
        ASSERT_EQ(run.exit_code, 0) << c.name << "\n" << run.describe();
        EXPECT_EQ(read_file(frame(dir, "d.%04d.png", n)), read_file(dir / "single.png")) << c.name << " frame " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequence, KeptPlanUnderOtherOutputSettings,
    testing::Values(OtherShot{"threads", with(kKeepPlan, {"--threads", "2"}), "p.%04d.png"},
                    OtherShot{"quiet", with(kKeepPlan, {"--quiet"}), "p.%04d.png"},
                    OtherShot{"bits", with(kKeepPlan, {"--bits", "16"}), "p.%04d.png"},
                    OtherShot{"colour space out", with(kKeepPlan, {"--colorspace-out", "linear"}), "p.%04d.png"},
                    OtherShot{"largest panorama", with(kKeepPlan, {"--max-env-pixels", "100000"}), "p.%04d.png"},
                    OtherShot{"skip existing", with(kKeepPlan, {"--skip-existing"}), "p.%04d.png"}),
    [](const testing::TestParamInfo<OtherShot>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// The CRC-32C (Castagnoli, reflected 0x82f63b78) the plan ends with,
// written out here bit by bit, so that a hostile plan can be made that
// passes it.
void seal(std::string& plan) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i + 4 < plan.size(); ++i) {
        crc ^= static_cast<unsigned char>(plan[i]);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    std::memcpy(&plan[plan.size() - 4], &crc, 4);
}
void put_u64(std::string& plan, std::size_t at, std::uint64_t value) { std::memcpy(&plan[at], &value, 8); }
std::uint64_t u64_at(const std::string& plan, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, &plan[at], 8);
    return value;
}

// Where the header's fields lie: magic 8, version 4, picture 3 x 4, tiles 8,
// environment 2 x 4, neighbours 1, digest 8, shape 8, reach 3 x 4, then the
// counts of checked samples, neighbours and rim pixels, then each tile's
// size; then the checked samples (54 bytes each), the neighbours (two of 13
// each a checked sample), the rim's pixels (4 bytes each) and the tiles.
constexpr std::size_t kTilesAt = 24, kFirstRowAt = 61, kCheckedCountAt = 69, kNeighbourCountAt = 77, kRimCountAt = 85,
                      kFirstTileSizeAt = 93;
constexpr std::size_t kCheckedBytes = 54, kNeighboursBytes = 26;
std::size_t checked_at(const std::string& p) { return kFirstTileSizeAt + 8 * u64_at(p, kTilesAt); }
std::size_t rim_at(const std::string& p) {
    return checked_at(p) + kCheckedBytes * u64_at(p, kCheckedCountAt) + kNeighboursBytes * u64_at(p, kNeighbourCountAt);
}
std::size_t tiles_at(const std::string& p) { return rim_at(p) + 4 * u64_at(p, kRimCountAt); }
// After the tiles' streams: the rim's samples a pixel (8 bytes), its reach
// (3 x 4), each of its streams' sizes (8 bytes each, a stream for 16
// pixels) and the streams.
std::size_t rim_samples_at(const std::string& p) {
    std::size_t at = tiles_at(p);
    for (std::uint64_t t = 0; t < u64_at(p, kTilesAt); ++t) at += u64_at(p, kFirstTileSizeAt + 8 * t);
    return at;
}
std::size_t rim_streams_at(const std::string& p) {
    return rim_samples_at(p) + 20 + 8 * ((u64_at(p, kRimCountAt) + 15) / 16);
}

struct DamagedPlan {
    const char* name;
    void (*damage)(std::string& plan);
};

class KeptPlanDamaged : public testing::TestWithParam<DamagedPlan> {};

TEST_P(KeptPlanDamaged, IsRefusedWithANoteAndTheFramesAreRight) {
    const DamagedPlan& c = GetParam();
    TempDir dir;
    make_panoramas(dir);
    ASSERT_EQ(convert_chunk(dir, kKeepPlan, "1-3").exit_code, 0);
    std::string plan = read_file(plan_of(dir));
    ASSERT_GT(plan.size(), kFirstTileSizeAt + 8);
    ASSERT_GE(u64_at(plan, kRimCountAt), 2u);
    ASSERT_GT(plan.size(), tiles_at(plan) + 64);
    ASSERT_GT(u64_at(plan, rim_samples_at(plan)), 0u) << "the plan keeps no rim samples";
    c.damage(plan);
    write_file(plan_of(dir), plan);
    const CommandResult second = convert_chunk(dir, kKeepPlan, "4-6");
    ASSERT_EQ(second.exit_code, 0) << c.name << "\n" << second.describe();
    EXPECT_TRUE(refused_plan(second)) << c.name << "\n" << second.err;
    EXPECT_FALSE(took_plan(second)) << c.name << "\n" << second.err;
    expect_single_conversions(dir, kDome, 6);
    // Planned afresh, and kept again whole.
    EXPECT_TRUE(took_plan(convert_chunk(dir, kKeepPlan, "4-6"))) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Sequence, KeptPlanDamaged,
    testing::Values(DamagedPlan{"truncated", [](std::string& p) { p.resize(p.size() / 2); }},
                    DamagedPlan{"empty", [](std::string& p) { p.clear(); }},
                    DamagedPlan{"bit_flipped", [](std::string& p) { p[p.size() / 2] ^= 0x10; }},
                    // A bit of each part of the plan, the checksum left as it was.
                    DamagedPlan{"header_bit", [](std::string& p) { p[kFirstRowAt] ^= 0x01; }},
                    DamagedPlan{"count_bit", [](std::string& p) { p[kRimCountAt] ^= 0x01; }},
                    DamagedPlan{"tile_size_bit", [](std::string& p) { p[kFirstTileSizeAt] ^= 0x04; }},
                    DamagedPlan{"checked_sample_bit", [](std::string& p) { p[checked_at(p) + 1] ^= 0x01; }},
                    DamagedPlan{"rim_pixel_bit", [](std::string& p) { p[rim_at(p)] ^= 0x01; }},
                    DamagedPlan{"kept_sample_bit", [](std::string& p) { p[tiles_at(p) + 40] ^= 0x20; }},
                    DamagedPlan{"rim_sample_bit", [](std::string& p) { p[rim_streams_at(p) + 1] ^= 0x08; }},
                    DamagedPlan{"checksum_bit", [](std::string& p) { p[p.size() - 1] ^= 0x80; }},
                    // The top bits of two neighbouring words among the kept
                    // samples: the word-wise digest plans had before cancelled
                    // them out, and took such a plan.
                    DamagedPlan{"top_bits_of_two_words",
                                [](std::string& p) {
                                    const std::size_t word = (tiles_at(p) + 64) / 8;
                                    p[8 * word + 7] ^= static_cast<char>(0x80);
                                    p[8 * word + 15] ^= static_cast<char>(0x80);
                                }},
                    // Sealed again: what the checksum passes, the values' own checks refuse.
                    DamagedPlan{"rim_pixels_out_of_order",
                                [](std::string& p) {
                                    std::swap_ranges(&p[rim_at(p)], &p[rim_at(p)] + 4, &p[rim_at(p)] + 4);
                                    seal(p);
                                }},
                    DamagedPlan{"rim_pixel_beyond_the_picture",
                                [](std::string& p) {
                                    const std::uint32_t beyond = 64 * 64;
                                    std::memcpy(&p[tiles_at(p) - 4], &beyond, 4);
                                    seal(p);
                                }},
                    DamagedPlan{"checked_ray_not_a_number",
                                [](std::string& p) {
                                    const float nan = std::numeric_limits<float>::quiet_NaN();
                                    for (std::size_t at = checked_at(p); at < rim_at(p); at += kCheckedBytes) {
                                        if (p[at + kCheckedBytes - 2] == 1) std::memcpy(&p[at], &nan, 4);
                                    }
                                    seal(p);
                                }},
                    DamagedPlan{"rim_samples_a_pixel_other",
                                [](std::string& p) { put_u64(p, rim_samples_at(p), u64_at(p, rim_samples_at(p)) - 1), seal(p); }},
                    DamagedPlan{"rim_sample_of_no_kind",
                                [](std::string& p) { p[rim_streams_at(p)] = static_cast<char>(200), seal(p); }},
                    DamagedPlan{"not_a_plan", [](std::string& p) { p = "korvalx plan? no\n"; }},
                    DamagedPlan{"huge_checked_count",
                                [](std::string& p) { put_u64(p, kCheckedCountAt, std::uint64_t{1} << 60), seal(p); }},
                    DamagedPlan{"huge_rim_count",
                                [](std::string& p) { put_u64(p, kRimCountAt, ~std::uint64_t{0}), seal(p); }},
                    DamagedPlan{"huge_tile",
                                [](std::string& p) { put_u64(p, kFirstTileSizeAt, std::uint64_t{1} << 40), seal(p); }},
                    DamagedPlan{"tile_samples_cut",
                                [](std::string& p) {
                                    // The first tile's stream one byte short, the second's one longer.
                                    std::uint64_t a = 0, b = 0;
                                    std::memcpy(&a, &p[kFirstTileSizeAt], 8);
                                    std::memcpy(&b, &p[kFirstTileSizeAt + 8], 8);
                                    put_u64(p, kFirstTileSizeAt, a - 1), put_u64(p, kFirstTileSizeAt + 8, b + 1);
                                    seal(p);
                                }}),
    [](const testing::TestParamInfo<DamagedPlan>& info) { return std::string(info.param.name); });

// Two chunks planning at once: each writes the whole plan, and the one
// left is a whole one the next chunk takes.
TEST(KeptPlan, TwoRunsWritingItAtOnceLeaveAWholeOne) {
    TempDir dir;
    make_panoramas(dir);
    std::string both = "(";
    for (const char* frames : {"1-3", "4-6"}) {
        std::string one = quote(paths().render) + " --quiet --shader " + quote(paths().library);
        for (const std::string& a : with(kKeepPlan, {"--env", dir / "p.%04d.png", "--frames", frames, "-o",
                                                     dir / "d.%04d.png"})) {
            one += " " + quote(a);
        }
        both += one + " & ";
    }
    const CommandResult run = run_shell(both + "wait)", dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const CommandResult next = convert_chunk(dir, kKeepPlan, "2-5");
    ASSERT_EQ(next.exit_code, 0) << next.describe();
    EXPECT_TRUE(took_plan(next)) << next.err;
    expect_single_conversions(dir, kDome, 6);
    const CommandResult leftovers = run_shell("ls -a " + quote(dir.path()) + " | grep -q '\\.tmp$'", dir);
    EXPECT_NE(leftovers.exit_code, 0) << "a temporary file was left";
}

// ------------------------------------------------------------- video

// Ten frames of a video through korvalx-render on pipes, written losslessly
// by ffmpeg: each the still conversion of the same frame, bit for bit.
TEST(Video, ThroughFfmpegPipesEqualsTheStillsFrameByFrame) {
    TempDir dir;
    const std::string source = "ffmpeg -loglevel error -f lavfi -i testsrc2=size=256x128:rate=10 -frames:v 10";
    ASSERT_EQ(std::system((source + " -start_number 1 " + quote(dir / "f.%02d.png")).c_str()), 0);
    std::string command = source + " -f rawvideo -pix_fmt rgb24 - | " + quote(paths().render) + " --quiet --shader " +
                          quote(paths().library) + " --env - --env-raw 256x128:rgb24";
    for (const std::string& a : kDome) command += " " + quote(a);
    command += " -o - --out-raw rgb24 | ffmpeg -loglevel error -f rawvideo -pix_fmt rgb24 -s 64x64 -r 10 -i - -c:v ffv1 " +
               quote(dir / "dome.mkv");
    const CommandResult run = run_shell("bash -c " + quote("set -o pipefail; " + command), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -i " + quote(dir / "dome.mkv") + " -start_number 1 " +
                           quote(dir / "v.%02d.png")).c_str()), 0);
    for (int n = 1; n <= 10; ++n) {
        const CommandResult still = render(with(kDome, {"--env", frame(dir, "f.%02d.png", n), "-o", dir / "s.png"}), dir);
        ASSERT_EQ(still.exit_code, 0) << still.describe();
        // The same still as one raw frame: colour over black, as the video's.
        const CommandResult raw = render(with(kDome, {"--env", frame(dir, "f.%02d.png", n), "-o", "-", "--out-raw", "rgb24"}),
                                         dir, "", " > " + quote(dir / "s.rgb"));
        ASSERT_EQ(raw.exit_code, 0) << raw.describe();
        const std::string still_raw = read_file(dir / "s.rgb");
        ASSERT_EQ(still_raw.size(), 64u * 64u * 3u);
        const Picture video = read_picture(frame(dir, "v.%02d.png", n)), picture = read_picture(dir / "s.png");
        ASSERT_EQ(video.width, 64);
        ASSERT_EQ(video.channels, 3);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const int from_raw = static_cast<unsigned char>(still_raw[(static_cast<std::size_t>(y) * 64 + x) * 3 + c]);
                    ASSERT_EQ(std::lround(video.at(x, y)[c] * 255.0f), from_raw) << "frame " << n << " pixel " << x << "," << y;
                    // Where the still is opaque or transparent, colour over black
                    // is its colour, or black.
                    const float alpha = picture.at(x, y)[3];
                    if (alpha == 1.0f || alpha == 0.0f) {
                        ASSERT_EQ(video.at(x, y)[c], picture.at(x, y)[c]) << "frame " << n << " pixel " << x << "," << y;
                    }
                }
            }
        }
    }
}

// Many raw frames into numbered files, written while the next ones render:
// every frame its own complete file, no temporary file left, each the still
// conversion of its frame.
TEST(Video, RawFramesIntoNumberedFilesLoseNone) {
    TempDir dir;
    const std::string source = "ffmpeg -loglevel error -f lavfi -i testsrc2=size=128x64:rate=30 -frames:v 60";
    ASSERT_EQ(std::system((source + " -start_number 1 " + quote(dir / "f.%02d.png")).c_str()), 0);
    const CommandResult run = render(with(kDome, {"--env", "-", "--env-raw", "128x64:rgb24", "-o", dir / "d.%04d.png"}), dir,
                                     source + " -f rawvideo -pix_fmt rgb24 - | ");
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    int frames = 0;
    for (const std::string& f : dir.files()) {
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
        frames += f.rfind("d.", 0) == 0;
    }
    EXPECT_EQ(frames, 60);
    for (const int n : {1, 31, 60}) {
        const CommandResult still = render(with(kDome, {"--env", frame(dir, "f.%02d.png", n), "-o", dir / "s.png"}), dir);
        ASSERT_EQ(still.exit_code, 0) << still.describe();
        EXPECT_EQ(read_file(frame(dir, "d.%04d.png", n)), read_file(dir / "s.png")) << "frame " << n;
    }
}

TEST(Video, ACutShortFrameIsAnErrorAndAClosedOutputEndsCleanly) {
    TempDir dir;
    const std::string frames = "head -c " + std::to_string(256 * 128 * 3 * 2 + 1000) + " /dev/urandom | ";
    CommandResult run = render({"--env", "-", "--env-raw", "256x128:rgb24", "--size", "32x32", "-o", "-", "--out-raw", "rgb24"},
                               dir, frames, " > /dev/null");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("frame 3 is cut short: 1000 of 98304 bytes"), std::string::npos) << run.err;

    // The reader of the output stops after a few bytes: no error, no hang.
    const std::string endless = "cat /dev/zero | ";
    run = run_shell("bash -c " + quote(endless + quote(paths().render) + " --quiet --shader " + quote(paths().library) +
                                       " --env - --env-raw 64x32:rgb24 --size 32x32 -o - --out-raw rgb24 | head -c 5000 "
                                       ">/dev/null; exit ${PIPESTATUS[1]}"),
                    dir);
    EXPECT_EQ(run.exit_code, 0) << run.describe();
}

// Standard input or output that gives or takes nothing: one line and a
// non-zero exit, never a run of no frames that exits 0 in silence.
struct DeadStream {
    const char* name;
    const char* before; // shell words before the command: its producer
    const char* after;  // after it: redirections
    const char* output; // -o
    bool reader_gone;   // stdout a pipe whose reader has gone before the run starts
    const char* message;
};

void PrintTo(const DeadStream& c, std::ostream* os) {
    *os << c.name << ": " << c.before << " korvalx-render --env - -o " << c.output << " " << c.after
        << (c.reader_gone ? " (into a pipe with no reader)" : "");
}

class DeadStreams : public ::testing::TestWithParam<DeadStream> {};

// The command with its stdout the write end of a pipe whose read end is
// closed, stdin from `input`, stderr gathered.
CommandResult render_into_a_pipe_without_reader(const std::vector<std::string>& args, const std::string& input,
                                                const TempDir& dir) {
    int ends[2];
    if (pipe(ends) != 0) return {-1, "pipe failed"};
    close(ends[0]);
    const std::string err = dir.path() + ".stderr";
    const pid_t child = fork();
    if (child == 0) {
        const int in = open(input.c_str(), O_RDONLY);
        const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0), dup2(ends[1], 1), dup2(errors, 2);
        std::vector<const char*> argv = {paths().render.c_str(), "--quiet", "--shader", paths().library.c_str()};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(ends[1]);
    int status = 0;
    waitpid(child, &status, 0);
    CommandResult r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(err)};
    std::remove(err.c_str());
    return r;
}

TEST_P(DeadStreams, AreAnErrorOfOneLine) {
    const DeadStream& c = GetParam();
    TempDir dir;
    const std::string frames = dir / "frames.raw";
    write_file(frames, std::string(2 * 64 * 32 * 3, '\x40'));
    const std::vector<std::string> args = {"--env", "-", "--env-raw", "64x32:rgb24", "--size", "16x16",
                                           "-o", c.output[0] == '-' ? std::string("-") : dir / c.output,
                                           "--out-raw", "rgb24"};
    std::vector<std::string> used = args;
    if (c.output[0] != '-') used.resize(used.size() - 2); // --out-raw is for -o - alone
    const CommandResult run = c.reader_gone
                                  ? render_into_a_pipe_without_reader(used, frames, dir)
                                  : render(used, dir, std::string(c.before) + (*c.before ? " | " : ""),
                                           (*c.before || std::strchr(c.after, '<') ? "" : " < " + quote(frames)) + " " + c.after);
    EXPECT_NE(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.err.find("korvalx-render: "), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "not one line: " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.describe();
    for (const std::string& f : dir.files()) EXPECT_TRUE(f == "frames.raw") << "left " << f;
}

INSTANTIATE_TEST_SUITE_P(
    Video, DeadStreams,
    ::testing::Values(
        DeadStream{"empty_input", "true", "> /dev/null", "-", false, "--env -: nothing on standard input"},
        DeadStream{"failed_producer_into_files", "false", "", "d.%04d.png", false, "--env -: nothing on standard input"},
        DeadStream{"input_closed", "", "<&-", "-", false, "--env -: standard input is closed"},
        DeadStream{"output_closed", "", ">&-", "-", false, "-o -: standard output is closed"},
        DeadStream{"output_without_reader", "", "", "-", true, "-o -: standard output has no reader"}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------- maps

// PSNR over the pixels an ST map covers, of the colour channels.
double psnr_inside(const Picture& a, const Picture& b, const Picture& map) {
    double error = 0, count = 0;
    for (int y = 0; y < map.height; ++y) {
        for (int x = 0; x < map.width; ++x) {
            // The render smooths the pixels the rim crosses; the map holds their centres.
            if (map.at(x, y)[3] != 1.0f || a.at(x, y)[3] != 1.0f) continue;
            for (int c = 0; c < 3; ++c) {
                const double d = a.at(x, y)[c] - b.at(x, y)[c];
                error += d * d;
                ++count;
            }
        }
    }
    return count == 0 ? 0 : error == 0 ? 999 : 10 * std::log10(count / error);
}

// oiiotool applies our ST map to the panorama with its own bilinear
// (triangle) filter; the view is magnified and away from the seam, where
// both are plain bilinear interpolation.
TEST(Maps, StMapThroughOiiotoolAgreesWithTheRender) {
    TempDir dir;
    write_quadrant_environment(dir / "env.exr", 512, 256);
    const std::string pano = "ffmpeg -loglevel error -f lavfi -i testsrc2=size=512x256 -frames:v 1 " + quote(dir / "t.png");
    ASSERT_EQ(std::system(pano.c_str()), 0);
    ASSERT_EQ(std::system(("oiiotool " + quote(dir / "t.png") + " --colorconvert sRGB linear -o " + quote(dir / "pano.exr")).c_str()), 0);
    const std::vector<std::string> view = {"--size", "256x256", "--fov", "100", "--rotate", "20,30,0"};
    CommandResult run = render(with(view, {"--aov", "stmap", "-o", dir / "st.exr"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    run = render(with(view, {"--env", dir / "pano.exr", "--mip", "off", "-o", dir / "ours.exr"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const std::string warp = "oiiotool " + quote(dir / "pano.exr") + " " + quote(dir / "st.exr") +
                             " --st_warp:filter=triangle:flip_t=1 -o " + quote(dir / "warped.exr");
    ASSERT_EQ(std::system(warp.c_str()), 0) << warp;
    const double psnr = psnr_inside(read_picture(dir / "ours.exr"), read_picture(dir / "warped.exr"), read_picture(dir / "st.exr"));
    EXPECT_GT(psnr, 60.0);
    std::printf("ST map through oiiotool --st_warp against the render: %.1f dB inside the disc\n", psnr);
}

// ffmpeg's remap with our two maps reads, for every pixel, the panorama's
// pixel the ray falls in: exactly the render's nearest-pixel lookup.
TEST(Maps, RemapThroughFfmpegEqualsTheNearestPixelLookup) {
    TempDir dir;
    const std::string pano = "ffmpeg -loglevel error -f lavfi -i testsrc2=size=320x160 -frames:v 1 " + quote(dir / "pano.png");
    ASSERT_EQ(std::system(pano.c_str()), 0);
    const std::vector<std::string> view = {"--size", "128x128", "--fov", "200", "--rotate", "160,40,10"};
    CommandResult run = render(with(view, {"--aov", "remap", "--remap-source", "320x160", "-o", dir / "m.pgm"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"m_x.pgm", "m_y.pgm", "pano.png"}));
    run = render(with(view, {"--env", dir / "pano.png", "--mip", "nearest", "-o", dir / "nearest.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const std::string remap = "ffmpeg -loglevel error -i " + quote(dir / "pano.png") + " -i " + quote(dir / "m_x.pgm") +
                              " -i " + quote(dir / "m_y.pgm") + " -lavfi remap -frames:v 1 " + quote(dir / "remapped.png");
    ASSERT_EQ(std::system(remap.c_str()), 0) << remap;
    const Picture got = read_picture(dir / "remapped.png"), want = read_picture(dir / "nearest.png");
    ASSERT_EQ(got.width, 128);
    int inside = 0;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            const bool traced = want.at(x, y)[3] == 1.0f;
            inside += traced;
            for (int c = 0; c < 3; ++c) {
                // Outside the disc the maps point outside the frame: remap's fill, black.
                ASSERT_EQ(got.at(x, y)[c], traced ? want.at(x, y)[c] : 0.0f) << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
    EXPECT_GT(inside, 10000);
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
