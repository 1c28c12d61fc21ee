// SPDX-License-Identifier: Apache-2.0
// The command line as users meet it: --dome and its tilt (against the
// long form and ffmpeg's v360), the sign of each --rotate angle against
// v360's yaw, pitch and roll, a pattern's frames taken from the folder
// when --frames is not given, --keep-going, --help's examples, and the
// doubtful runs that say what they do (a default output, raw frames to a
// terminal).
// Usage: command_line_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"

#include <array>
#include <cmath>

namespace korvalx::test {
namespace {

constexpr double kPi = 3.141592653589793;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// korvalx-render as a user types it: no --quiet, no --shader (the built
// library is found beside the command), in `dir`.
CommandResult run_plain(const std::vector<std::string>& args, const TempDir& dir, const std::string& after = "",
                        const std::string& before = "") {
    std::string command = "cd " + quote(dir.path()) + " && " + before + quote(paths().render);
    for (const std::string& a : args) command += " " + quote(a);
    return run_shell(command + " </dev/null" + after, dir);
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// What `command` prints on stdout.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// The last line of `text`, without its newline.
std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// ---------------------------------------------------------------- --dome

struct DomeCase {
    const char* name;
    std::vector<std::string> dome;      // with --dome
    std::vector<std::string> long_form; // what it stands for
};

void PrintTo(const DomeCase& c, std::ostream* os) { *os << c.name << ": " << joined(c.dome) << " = " << joined(c.long_form); }

class DomeOption : public ::testing::TestWithParam<DomeCase> {};

// --dome is its long form byte for byte, wherever it stands among the
// options; an explicit --fov (before or after it) wins, --flip-y again
// changes nothing, --flip-x mirrors as it does without it.
TEST_P(DomeOption, IsItsLongFormByteForByte) {
    const DomeCase& c = GetParam();
    TempDir dir;
    write_quadrant_environment(dir / "pano.png");
    const std::vector<std::string> common = {"--env", dir / "pano.png", "--size", "48x48"};
    const CommandResult dome = render(with(with(common, c.dome), {"-o", dir / "dome.png"}), dir);
    ASSERT_EQ(dome.exit_code, 0) << c.name << ": " << dome.describe();
    const CommandResult long_form = render(with(with(common, c.long_form), {"-o", dir / "long.png"}), dir);
    ASSERT_EQ(long_form.exit_code, 0) << c.name << ": " << long_form.describe();
    EXPECT_EQ(read_file(dir / "dome.png"), read_file(dir / "long.png"))
        << c.name << ": " << joined(c.dome) << " differs from " << joined(c.long_form);
}

const std::vector<std::string> kDomeLong = {"--fov", "180", "--rotate", "0,90,0", "--flip-y"};

INSTANTIATE_TEST_SUITE_P(
    Dome, DomeOption,
    ::testing::Values(DomeCase{"plain", {"--dome"}, kDomeLong},
                      DomeCase{"first_of_the_options", {"--dome", "--spp", "2"}, with(kDomeLong, {"--spp", "2"})},
                      DomeCase{"tilt_0", {"--dome", "0"}, kDomeLong},
                      DomeCase{"tilt_30", {"--dome", "30"}, {"--fov", "180", "--rotate", "0,60,0", "--flip-y"}},
                      DomeCase{"tilt_12_5_then_an_option", {"--dome", "12.5", "--spp", "2"},
                               {"--fov", "180", "--rotate", "0,77.5,0", "--flip-y", "--spp", "2"}},
                      DomeCase{"tilt_negative", {"--dome", "-10"}, {"--fov", "180", "--rotate", "0,100,0", "--flip-y"}},
                      DomeCase{"fov_after_wins", {"--dome", "--fov", "200"}, {"--fov", "200", "--rotate", "0,90,0", "--flip-y"}},
                      DomeCase{"fov_before_wins", {"--fov", "200", "--dome", "20"}, {"--fov", "200", "--rotate", "0,70,0", "--flip-y"}},
                      DomeCase{"flip_y_again", {"--flip-y", "--dome"}, kDomeLong},
                      DomeCase{"flip_x_mirrors", {"--dome", "--flip-x"}, with(kDomeLong, {"--flip-x"})},
                      DomeCase{"param_flip_y_off_wins", {"--dome", "--param", "flip_y=off"}, {"--fov", "180", "--rotate", "0,90,0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A panorama of directions: each texel holds its own unit direction as
// raw float RGB, so a lookup (--mip off, bilinear) gives back the
// direction of the ray that made it, to within the texels' spacing.
void write_direction_panorama(const std::string& path, int width, int height) {
    write_picture(path, width, height, 3, OIIO::TypeDesc::FLOAT, [&](int x, int y, int c) {
        const double longitude = ((x + 0.5) / width - 0.5) * 2.0 * kPi, latitude = (0.5 - (y + 0.5) / height) * kPi;
        const double d[3] = {std::sin(longitude) * std::cos(latitude), std::sin(latitude),
                             -std::cos(longitude) * std::cos(latitude)};
        return static_cast<float>(d[c]);
    });
}

double elevation_degrees(const float* d) { return std::asin(std::clamp<double>(d[1], -1.0, 1.0)) * 180.0 / kPi; }

struct TiltCase {
    const char* name;
    double tilt;
};

class DomeTilt : public ::testing::TestWithParam<TiltCase> {};

// A dome tilted T degrees, its front down: the master's centre (the dome's
// zenith) looks 90 - T degrees up at the front, its bottom (the dome's front
// spring line) T degrees below the front horizon, its top T degrees above
// the back horizon, and its right edge stays right. So --dome T is pitch
// 90 - T: --rotate 0,90-T,0.
TEST_P(DomeTilt, PutsTheFrontOfTheDomeDown) {
    const TiltCase& c = GetParam();
    TempDir dir;
    write_direction_panorama(dir / "pano.exr", 1024, 512);
    constexpr int kSize = 65; // a pixel at the very centre
    const CommandResult run = render({"--env", dir / "pano.exr", "--dome", std::to_string(c.tilt), "--size", "65x65", "--mip",
                                      "off", "--rim-samples", "1", "--colorspace-in", "raw", "--colorspace-out", "raw", "-o",
                                      dir / "dome.exr"},
                                     dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
    const Picture dome = read_picture(dir / "dome.exr");
    ASSERT_EQ(dome.width, kSize);
    // Pixel centres: the rim pixels' centres lie 90 * 64/65 degrees from the zenith.
    const double rim = 90.0 * 64.0 / 65.0, tolerance = 0.5;
    const float* centre = dome.at(32, 32);
    const float* bottom = dome.at(32, kSize - 1);
    const float* top = dome.at(32, 0);
    const float* right = dome.at(kSize - 1, 32);
    const std::string what = std::string(c.name) + ", --dome " + std::to_string(c.tilt);
    EXPECT_NEAR(elevation_degrees(centre), 90.0 - c.tilt, tolerance) << what << ": the centre";
    if (c.tilt > 0.5) {
        EXPECT_LT(centre[2], 0.0f) << what << ": the centre leans to the front (-z)";
    }
    EXPECT_NEAR(elevation_degrees(bottom), 90.0 - c.tilt - rim, tolerance) << what << ": the bottom";
    EXPECT_LT(bottom[2], 0.0f) << what << ": the bottom is the front (-z)";
    EXPECT_NEAR(std::fabs(bottom[0]), 0.0, 0.01) << what << ": the bottom is straight ahead";
    EXPECT_NEAR(elevation_degrees(top), 90.0 + c.tilt - rim, tolerance) << what << ": the top";
    EXPECT_GT(top[2], 0.0f) << what << ": the top is the back (+z)";
    EXPECT_NEAR(right[0], std::sin(rim * kPi / 180.0), 0.01) << what << ": the right edge looks right (+x)";
}

INSTANTIATE_TEST_SUITE_P(Dome, DomeTilt,
                         ::testing::Values(TiltCase{"level", 0}, TiltCase{"tilted_15", 15}, TiltCase{"tilted_30", 30},
                                           TiltCase{"tilted_45", 45}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------- --rotate against ffmpeg

// PSNR of the colour of `a` against `b` over the pixels where `a` is
// opaque and, for a disc, inside radius `rim` of the frame's half-width.
double psnr(const Picture& a, const Picture& b, double rim, int& counted) {
    double error = 0;
    counted = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const double u = 2.0 * (x + 0.5) / a.width - 1.0, v = 2.0 * (y + 0.5) / a.height - 1.0;
            if (a.at(x, y)[3] != 1.0f || std::sqrt(u * u + v * v) >= rim) continue;
            for (int c = 0; c < 3; ++c) {
                const double d = a.at(x, y)[c] - b.at(x, y)[c];
                error += d * d;
            }
            ++counted;
        }
    }
    return error == 0 ? 999 : 10 * std::log10(3.0 * counted / error);
}

struct PeerRotation {
    const char* name;
    std::vector<std::string> ours;
    const char* v360;     // the same view: v360's output and angles
    const char* opposite; // the angles' other signs, which must not agree
    double rim;           // compared inside this radius (the whole frame: 2)
};

void PrintTo(const PeerRotation& c, std::ostream* os) { *os << c.name << ": " << joined(c.ours) << " = v360 " << c.v360; }

class RotateAgainstFfmpeg : public ::testing::TestWithParam<PeerRotation> {};

// The README's table of --rotate against v360's yaw, pitch and roll, each
// sign checked on a test panorama: the view with v360's angle of the sign
// the table gives agrees, the other sign does not.
TEST_P(RotateAgainstFfmpeg, AgreesWithTheSignsTheReadmeGives) {
    const PeerRotation& c = GetParam();
    TempDir dir;
    const std::string pano = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1024x512 -frames:v 1 " + quote(dir / "pano.png");
    ASSERT_EQ(std::system(pano.c_str()), 0) << pano;
    const std::vector<std::string> raw = {"--colorspace-in", "raw", "--colorspace-out", "raw", "--mip", "off", "--size", "256x256"};
    std::string command = quote(paths().render) + " --quiet";
    if (std::find(c.ours.begin(), c.ours.end(), "--lens") == c.ours.end()) command += " --shader " + quote(paths().library);
    for (const std::string& a : with(with(raw, c.ours), {"--env", dir / "pano.png", "-o", dir / "ours.png"})) command += " " + quote(a);
    const CommandResult ours = run_shell(command, dir);
    ASSERT_EQ(ours.exit_code, 0) << c.name << ": " << ours.describe();
    const Picture mine = read_picture(dir / "ours.png");
    double agreement[2] = {0, 0};
    int counted = 0;
    for (int k = 0; k < 2; ++k) {
        const std::string out = dir / (k == 0 ? "theirs.png" : "opposite.png");
        const std::string v360 = "ffmpeg -loglevel error -y -i " + quote(dir / "pano.png") + " -vf 'v360=input=e:w=256:h=256:" +
                                 (k == 0 ? c.v360 : c.opposite) + "' -pix_fmt rgba " + quote(out);
        ASSERT_EQ(std::system(v360.c_str()), 0) << v360;
        agreement[k] = psnr(mine, read_picture(out), c.rim, counted);
    }
    std::printf("%s: %s against v360 %s: %.1f dB (the other signs, %s: %.1f dB) over %d pixels\n", c.name, joined(c.ours).c_str(),
                c.v360, agreement[0], c.opposite, agreement[1], counted);
    EXPECT_GT(counted, 256 * 256 / 2) << c.name;
    EXPECT_GT(agreement[0], 33.0) << c.name << ": " << joined(c.ours) << " against v360 " << c.v360;
    EXPECT_LT(agreement[1], 20.0) << c.name << ": " << joined(c.ours) << " against v360 " << c.opposite;
}

const std::vector<std::string> kPinhole = {"--lens", "none", "--pinhole-fov", "90"};

INSTANTIATE_TEST_SUITE_P(
    Signs, RotateAgainstFfmpeg,
    ::testing::Values(
        PeerRotation{"yaw", with(kPinhole, {"--rotate", "30,0,0"}), "output=flat:h_fov=90:v_fov=90:yaw=-30",
                     "output=flat:h_fov=90:v_fov=90:yaw=30", 2.0},
        PeerRotation{"pitch", with(kPinhole, {"--rotate", "0,30,0"}), "output=flat:h_fov=90:v_fov=90:pitch=30",
                     "output=flat:h_fov=90:v_fov=90:pitch=-30", 2.0},
        PeerRotation{"roll", with(kPinhole, {"--rotate", "0,0,30"}), "output=flat:h_fov=90:v_fov=90:roll=-30",
                     "output=flat:h_fov=90:v_fov=90:roll=30", 2.0},
        PeerRotation{"all_three_in_v360s_order", with(kPinhole, {"--rotate", "40,25,15"}),
                     "output=flat:h_fov=90:v_fov=90:yaw=-40:pitch=25:roll=-15",
                     "output=flat:h_fov=90:v_fov=90:yaw=40:pitch=-25:roll=15", 2.0},
        PeerRotation{"dome", {"--dome"}, "output=fisheye:h_fov=180:v_fov=180:pitch=90",
                     "output=fisheye:h_fov=180:v_fov=180:pitch=-90", 0.97},
        PeerRotation{"dome_tilted_30", {"--dome", "30"}, "output=fisheye:h_fov=180:v_fov=180:pitch=60",
                     "output=fisheye:h_fov=180:v_fov=180:pitch=120", 0.97}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ frames that exist

struct FoundCase {
    const char* name;
    const char* env;              // pattern, relative to the folder
    const char* out;              // the -o pattern
    std::vector<std::string> files; // made, panoramas; their frames and decoys
    std::vector<std::string> outputs; // expected, besides the inputs
    const char* said;             // the one line, after "korvalx-render: "
};

void PrintTo(const FoundCase& c, std::ostream* os) { *os << c.name << ": --env " << c.env << ", files " << joined(c.files); }

class FramesThatExist : public ::testing::TestWithParam<FoundCase> {};

// Without --frames a pattern converts the frames whose files exist, says
// which in one line, and takes no file whose number the pattern would not
// write (17 or 00017 for %04d).
TEST_P(FramesThatExist, AreConvertedAndNamedInOneLine) {
    const FoundCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> expected;
    for (const std::string& file : c.files) {
        const std::size_t slash = file.rfind('/');
        if (slash != std::string::npos) {
            ASSERT_EQ(std::system(("mkdir -p " + quote(dir / file.substr(0, slash))).c_str()), 0);
            expected.push_back(file.substr(0, slash));
        }
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".png") == 0) write_quadrant_environment(dir / file, 32, 16);
        else write_file(dir / file, "not a frame\n");
        expected.push_back(file);
    }
    const CommandResult run = run_plain({"--env", c.env, "--size", "16x16", "-o", c.out}, dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
    EXPECT_EQ(run.err, std::string("korvalx-render: ") + c.said + "\n") << c.name;
    expected.insert(expected.end(), c.outputs.begin(), c.outputs.end());
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::vector<std::string> got = dir.files();
    for (const std::string& f : dir.files()) {
        struct stat st {};
        if (stat((dir / f).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir((dir / f).c_str())) {
                while (dirent* e = readdir(d)) {
                    const std::string n = e->d_name;
                    if (n != "." && n != "..") got.push_back(f + "/" + n);
                }
                closedir(d);
            }
        }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FramesThatExist,
    ::testing::Values(
        FoundCase{"a_run_of_frames", "p.%04d.png", "d.%04d.png",
                  {"p.0001.png", "p.0002.png", "p.0003.png", "p.17.png", "p.00017.png", "p.0004.png.bak", "q.0005.png"},
                  {"d.0001.png", "d.0002.png", "d.0003.png"},
                  "no --frames: taking the frames of --env p.%04d.png that exist, 1-3 (3 frames)"},
        FoundCase{"with_gaps", "p.####.png", "d.####.png",
                  {"p.0001.png", "p.0002.png", "p.0004.png", "p.0007.png"},
                  {"d.0001.png", "d.0002.png", "d.0004.png", "d.0007.png"},
                  "no --frames: taking the frames of --env p.####.png that exist, 1-7 without 3, 5 and 6 (4 frames)"},
        FoundCase{"every_second", "p.%d.png", "d.%d.png", {"p.10.png", "p.12.png", "p.14.png", "p.012.png"},
                  {"d.10.png", "d.12.png", "d.14.png"},
                  "no --frames: taking the frames of --env p.%d.png that exist, 10-14x2 (3 frames)"},
        FoundCase{"one_frame", "p.%04d.png", "d.%04d.png", {"p.1001.png"}, {"d.1001.png"},
                  "no --frames: taking the frames of --env p.%04d.png that exist, 1001 (1 frame)"},
        FoundCase{"number_in_the_folder", "shot.%02d/pano.png", "d.%02d.png", {"shot.08/pano.png", "shot.09/pano.png", "shot.10/other.png"},
                  {"d.08.png", "d.09.png"},
                  "no --frames: taking the frames of --env shot.%02d/pano.png that exist, 8-9 (2 frames)"},
        FoundCase{"in_a_folder", "shot/p.%04d.png", "d.%04d.png", {"shot/p.0005.png", "shot/p.0006.png"},
                  {"d.0005.png", "d.0006.png"},
                  "no --frames: taking the frames of --env shot/p.%04d.png that exist, 5-6 (2 frames)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- --keep-going

// Frames 1-6 of which 3 is missing, 4 is not a picture and 5's output is a
// folder: without --keep-going the run stops at 3 with 1 and 2 written;
// with it every other frame is written, each failure has its line in frame
// order, and a last line counts them, with a non-zero exit. The frames it
// writes are their still conversions.
TEST(KeepGoing, ConvertsEveryFrameThatCanBeAndListsTheFailures) {
    for (const bool keep_going : {false, true}) {
        TempDir dir;
        for (const char* frame : {"p.0001.png", "p.0002.png", "p.0005.png", "p.0006.png"}) {
            write_quadrant_environment(dir / frame, 32, 16);
        }
        write_file(dir / "p.0004.png", "not a picture\n");
        ASSERT_EQ(mkdir((dir / "d.0005.png").c_str(), 0755), 0);
        std::vector<std::string> args = {"--env", "p.%04d.png", "--frames", "1-6", "--size", "16x16", "--threads", "2", "-o", "d.%04d.png"};
        if (keep_going) args.push_back("--keep-going");
        const CommandResult run = run_plain(args, dir);
        const std::string what = keep_going ? "with --keep-going" : "without --keep-going";
        EXPECT_NE(run.exit_code, 0) << what << ": " << run.describe();
        std::vector<std::string> written;
        for (const std::string& f : dir.files()) {
            if (f.rfind("d.", 0) == 0) written.push_back(f);
        }
        if (!keep_going) {
            EXPECT_EQ(written, (std::vector<std::string>{"d.0001.png", "d.0002.png", "d.0005.png"})) << what;
            EXPECT_EQ(run.err, "korvalx-render: frame 3: --env p.0003.png: No such file or directory\n") << what;
            continue;
        }
        EXPECT_EQ(written, (std::vector<std::string>{"d.0001.png", "d.0002.png", "d.0005.png", "d.0006.png"})) << what;
        std::istringstream lines(run.err);
        std::vector<std::string> said;
        for (std::string line; std::getline(lines, line);) said.push_back(line);
        ASSERT_EQ(said.size(), 4u) << what << ": " << run.err;
        EXPECT_EQ(said[0], "korvalx-render: frame 3: --env p.0003.png: No such file or directory") << run.err;
        EXPECT_EQ(said[1].rfind("korvalx-render: frame 4: --env p.0004.png: ", 0), 0u) << run.err;
        EXPECT_EQ(said[2].rfind("korvalx-render: frame 5: -o d.0005.png: ", 0), 0u) << run.err;
        EXPECT_EQ(said[3], "korvalx-render: --keep-going: 3 of 6 frames failed: 3, 4, 5") << run.err;
        for (const char* frame : {"1", "2", "6"}) {
            const CommandResult still = run_plain({"--env", std::string("p.000") + frame + ".png", "--size", "16x16", "-o", "still.png"}, dir);
            ASSERT_EQ(still.exit_code, 0) << still.describe();
            EXPECT_EQ(read_file(dir / ("d.000" + std::string(frame) + ".png")), read_file(dir / "still.png")) << "frame " << frame;
        }
    }
}

// A write that fails (past the file size limit, ulimit -f) is a failure
// of its frame like a read: the frames before and after it are written,
// and nothing is left half-written.
TEST(KeepGoing, AFailedWriteIsListedAndTheOtherFramesWritten) {
    TempDir dir;
    write_quadrant_environment(dir / "p.0001.png", 32, 16);
    write_quadrant_environment(dir / "p.0003.png", 32, 16);
    // Noise: its picture is far larger than the limit; the others far smaller.
    write_picture(dir / "p.0002.png", 256, 128, 3, OIIO::TypeDesc::UINT8, [](int x, int y, int c) {
        return static_cast<float>((static_cast<unsigned>(x * 7919 + y * 104729 + c * 15485863) * 2654435761u >> 24) & 255) / 255.0f;
    });
    const CommandResult run = run_plain({"--env", "p.%04d.png", "--size", "256x256", "--keep-going", "-o", "d.%04d.png"}, dir,
                                        "", "ulimit -f 100; ");
    EXPECT_NE(run.exit_code, 0) << run.describe();
    EXPECT_NE(run.err.find("korvalx-render: frame 2: -o d.0002.png: cannot write: File too large\n"), std::string::npos) << run.err;
    EXPECT_EQ(last_line(run.err), "korvalx-render: --keep-going: 1 of 3 frames failed: 2") << run.err;
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"d.0001.png", "d.0003.png", "p.0001.png", "p.0002.png", "p.0003.png"}));
}

// Without --frames the gaps are not failures: only a frame that exists and
// cannot be converted is, and every frame converts again once it can.
TEST(KeepGoing, CountsOnlyTheFramesThatExistWithoutFrames) {
    TempDir dir;
    for (const char* frame : {"p.0001.png", "p.0002.png", "p.0004.png"}) write_quadrant_environment(dir / frame, 32, 16);
    write_file(dir / "p.0005.png", "");
    const CommandResult run = run_plain({"--env", "p.%04d.png", "--size", "16x16", "-o", "d.%04d.png", "--keep-going"}, dir);
    EXPECT_NE(run.exit_code, 0) << run.describe();
    EXPECT_EQ(last_line(run.err), "korvalx-render: --keep-going: 1 of 4 frames failed: 5") << run.err;
    EXPECT_NE(run.err.find("1-5 without 3 (4 frames)"), std::string::npos) << run.err;
    write_quadrant_environment(dir / "p.0005.png", 32, 16);
    const CommandResult again =
        run_plain({"--env", "p.%04d.png", "--size", "16x16", "-o", "d.%04d.png", "--keep-going", "--skip-existing"}, dir);
    EXPECT_EQ(again.exit_code, 0) << again.describe();
    EXPECT_NE(again.err.find("3 frames already existed"), std::string::npos) << again.err;
    struct stat st {};
    EXPECT_EQ(stat((dir / "d.0005.png").c_str(), &st), 0);
}

// ------------------------------------------------------ --help's examples

// The commands of --help's examples, each joined from its continued lines.
std::vector<std::string> help_examples() {
    const std::string help = output_of(quote(paths().render) + " --help");
    const std::size_t at = help.find("\nExamples\n");
    std::vector<std::string> commands;
    if (at == std::string::npos) return commands;
    std::istringstream lines(help.substr(at));
    bool continued = false;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        std::string text = line.substr(start);
        const bool continues = text.size() > 1 && text.back() == '\\';
        if (continues) text.pop_back();
        if (continued) commands.back() += text;
        else if (text.rfind("korvalx-render ", 0) == 0) commands.push_back(text);
        continued = continues;
    }
    return commands;
}

// --help ends with examples, a dome master with --dome first; each runs as
// written (with --check, which reads the inputs' first and last frame and
// the options, and writes nothing) on inputs of those names.
TEST(Help, ExamplesRunAsWritten) {
    const std::vector<std::string> examples = help_examples();
    ASSERT_GE(examples.size(), 4u) << "--help has too few examples";
    EXPECT_NE(examples.front().find(" --dome "), std::string::npos) << examples.front();
    TempDir dir;
    ASSERT_EQ(std::system(("mkdir -p " + quote(dir / "shot") + " " + quote(dir / "dome")).c_str()), 0);
    write_quadrant_environment(dir / "pano.exr");
    write_quadrant_environment(dir / "shot/pano.0001.exr");
    write_quadrant_environment(dir / "shot/pano.0002.exr");
    const CommandResult master = render({"--env", dir / "pano.exr", "--dome", "--size", "64x64", "-o", dir / "dome.png"}, dir);
    ASSERT_EQ(master.exit_code, 0) << master.describe();
    for (const std::string& example : examples) {
        const CommandResult run = run_shell("cd " + quote(dir.path()) + " && PATH=" + quote(folder_of(paths().render)) +
                                                ":$PATH " + example + " --check",
                                            dir);
        EXPECT_EQ(run.exit_code, 0) << example << ": " << run.describe();
    }
}

// ------------------------------------------------ runs that say what they do

// A picture written where nobody asked is said, in one line: with no
// options at all, and with options but no -o.
TEST(Doubtful, ADefaultOutputIsSaid) {
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const Case cases[] = {
        {{}, "korvalx-render: no options given: wrote the calibration sky to korvalx.png (korvalx-render --help lists the options)\n"},
        {{"--size", "16x16", "--dome"}, "korvalx-render: no -o given: wrote korvalx.png\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const CommandResult run = run_plain(c.args, dir);
        ASSERT_EQ(run.exit_code, 0) << joined(c.args) << ": " << run.describe();
        EXPECT_EQ(run.err, c.said) << "korvalx-render " << joined(c.args);
        EXPECT_EQ(dir.files(), std::vector<std::string>{"korvalx.png"});
    }
    // Named, nothing is said.
    TempDir dir;
    const CommandResult named = run_plain({"--size", "16x16", "-o", "named.png"}, dir);
    EXPECT_EQ(named.exit_code, 0) << named.describe();
    EXPECT_EQ(named.err, "");
}

// Raw frames to a terminal are refused before anything is read, in one
// line; to a pipe they flow as before. The terminal is a pseudo-terminal
// script(1) gives the command.
TEST(Doubtful, RawFramesToATerminalAreRefused) {
    if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) to give the command a terminal";
    TempDir dir;
    const std::string command = quote(paths().render) + " --shader " + quote(paths().library) +
                                " --size 16x16 --quiet -o - --out-raw rgb24";
    const CommandResult run = run_shell("script -qec " + quote(command) + " /dev/null > " + quote(dir / "terminal.txt"), dir);
    const std::string shown = read_file(dir / "terminal.txt");
    EXPECT_NE(run.exit_code, 0) << run.describe() << "\nthe terminal showed:\n" << shown;
    EXPECT_EQ(shown.substr(0, shown.find_last_not_of("\r\n") + 1),
              "korvalx-render: -o -: standard output is a terminal; send the raw frames into a pipe (| ffmpeg ...) or a "
              "file (> frames.raw)")
        << shown;
    const CommandResult piped = run_shell(command + " | wc -c > " + quote(dir / "bytes.txt"), dir);
    EXPECT_EQ(piped.exit_code, 0) << piped.describe();
    EXPECT_EQ(std::stoi(read_file(dir / "bytes.txt")), 16 * 16 * 3);
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
