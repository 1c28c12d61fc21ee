// korvalx-render end to end: the command loads the built library, renders
// through it, and writes pictures that are checked here pixel by pixel.
// Usage: render_command_test KORVALX_RENDER KORVALX_SO GOLDEN_DIR
#include "fisheye_mapping.h"
#include "float_bits.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each test runs the command as a child process in a temporary folder and reads back the picture
// it wrote as four floats per pixel. That picture is checked against the mapping computed in this
// process, a second run with other options, fixed values or a committed PNG. The bad-input cases
// check the exit code, the error text and the files left behind instead. main fills these paths
// from its arguments before the tests run, but after googletest has built the parameter lists. The
// lists therefore hold placeholders such as @ENV and @DIR/, which the test bodies replace.
std::string g_render, g_library, g_golden;

struct CommandResult {
    // The command's own exit code, or 128 when the shell that ran it did not exit normally, so
    // that a crash never reads as 0.
    int exit_code;
    std::string err;
};

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing the string, adding an escaped quote and opening it again: it's becomes 'it'\''s'. An
// empty string becomes '' and so still counts as an argument.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Owns a fresh folder and removes it with all its contents when the test ends, also when an ASSERT
// returns early. Pass it by reference, as render does: a copy would remove the folder at the end
// of its own life.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/korvalx-test-XXXXXX");
        // mkdtemp writes the unique name over the six X's in place, so it needs a writable buffer,
        // and pattern is the real path afterwards.
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() { std::system(("rm -rf " + quote(path_)).c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }
    // Bare names, hidden files included, in whatever order readdir gives them. Sort them before
    // comparing with a list of more than one name.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }

  private:
    std::string path_;
};

// Runs the command to its end and returns its exit code with all it wrote to standard error. The
// arguments keep their order, and each is quoted, so spaces and shell characters reach the command
// unchanged.
CommandResult render(const std::vector<std::string>& args, const TempDir& dir) {
    std::string command = quote(g_render) + " --quiet";
    for (const std::string& a : args) command += " " + quote(a);
    // The capture file lies beside the folder, not in it, so that files() lists only what the
    // command itself left there.
    const std::string err_path = dir.path() + ".stderr";
    const int status = std::system((command + " 2> " + quote(err_path)).c_str());
    std::ifstream in(err_path);
    std::stringstream err;
    err << in.rdbuf();
    std::remove(err_path.c_str());
    return CommandResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128, err.str()};
}

struct Picture {
    int width = 0, height = 0;
    std::vector<float> rgba;
    // Points at the first of the pixel's four values; row 0 is the top. In a picture 64 wide,
    // pixel (32, 32) starts at (32 * 64 + 32) * 4 = 8320. The caller keeps column and row in
    // range.
    const float* at(int column, int row) const { return &rgba[(static_cast<std::size_t>(row) * width + column) * 4]; }
};

// A file that cannot be opened fails the test but does not stop it: the caller gets an empty
// picture. Two such pictures compare equal, yet the test still fails through the failure recorded
// here.
Picture read_picture(const std::string& path) {
    Picture p;
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
        return p;
    }
    const OIIO::ImageSpec header = in->spec_dimensions(0, 0);
    p.width = header.width;
    p.height = header.height;
    EXPECT_EQ(header.nchannels, 4) << path;
    p.rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    // Channels 0 up to but not including 4, converted to float whatever the file stores, so that
    // 255 in an 8-bit PNG arrives as 1.0.
    EXPECT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, p.rgba.data()));
    return p;
}

// An equirectangular image: red over the front half (its middle), blue
// over the back half (its outer quarters).
void write_front_back_environment(const std::string& path) {
    const int w = 256, h = 128;
    std::vector<float> px(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Columns 64 to 191 of 256 are the front: a quarter of the width on each side of the
            // middle, which is 90 degrees each way.
            const bool front = x >= w / 4 && x < 3 * w / 4;
            float* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
            p[0] = front ? 1.0f : 0.0f;
            p[1] = 0.0f;
            p[2] = front ? 0.0f : 1.0f;
        }
    auto out = OIIO::ImageOutput::create(path);
    // The file counts as written only once close has succeeded too. A failed ASSERT here returns
    // from this helper alone; the calling test goes on and fails later at the render that needs
    // the file.
    ASSERT_TRUE(out && out->open(path, OIIO::ImageSpec(w, h, 3, OIIO::TypeDesc::FLOAT)) &&
                out->write_image(OIIO::TypeDesc::FLOAT, px.data()) && out->close());
}

struct AovCase;
// googletest finds this through the argument's type and describes a failing case with it;
// otherwise it would print the struct's raw bytes.
void PrintTo(const AovCase& c, std::ostream* os);

struct AovCase {
    const char* name;
    int width, height;
    float fov;
    korvalx::Float3 offset;
    bool flip_x, flip_y;
};

void PrintTo(const AovCase& c, std::ostream* os) {
    *os << c.name << ": " << c.width << "x" << c.height << " fov " << c.fov << " dir_offset (" << c.offset.x << ", "
        << c.offset.y << ", " << c.offset.z << ") flip_x " << c.flip_x << " flip_y " << c.flip_y;
}

class DirectionAov : public ::testing::TestWithParam<AovCase> {};

// The expected picture is computed pixel by pixel with the mapping functions from the header and
// must agree with the command's direction output bit for bit, so no tolerance hides a difference
// in the arithmetic.
TEST_P(DirectionAov, EqualsTheLibraryMappingAtEveryPixel) {
    const AovCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"--shader", g_library, "--size", std::to_string(c.width) + "x" + std::to_string(c.height),
                                     "--aov", "direction", "-o", dir / "d.exr", "--param",
                                     "fov=" + std::to_string(c.fov), "--dir-offset",
                                     std::to_string(c.offset.x) + "," + std::to_string(c.offset.y) + "," +
                                         std::to_string(c.offset.z)};
    if (c.flip_x) args.push_back("--flip-x");
    if (c.flip_y) args.push_back("--flip-y");
    const CommandResult run = render(args, dir);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Picture p = read_picture(dir / "d.exr");
    ASSERT_EQ(p.width, c.width);
    // The command parsed the same decimal text the test formatted.
    const float fov = std::stof(std::to_string(c.fov));
    const korvalx::Float3 offset{std::stof(std::to_string(c.offset.x)), std::stof(std::to_string(c.offset.y)),
                                 std::stof(std::to_string(c.offset.z))};
    int inside = 0;
    for (int row = 0; row < p.height; ++row) {
        for (int column = 0; column < p.width; ++column) {
            // In a picture 48 high, row 0 of the file is raster row 47, sampled at its centre, y =
            // 47.5.
            const int raster_row = p.height - 1 - row; // top row first, raster y up
            const korvalx::FisheyeSample s = korvalx::fisheye_map(column + 0.5f, raster_row + 0.5f, c.width,
                                                                  c.height, fov, offset);
            const float* px = p.at(column, row);
            SCOPED_TRACE(std::string(c.name) + " pixel " + std::to_string(column) + "," + std::to_string(row));
            if (s.verdict == korvalx::Verdict::inside) {
                ++inside;
                // The flips are applied to the finished camera direction, after the field of view
                // and the offset have had their effect.
                const korvalx::Float3 d = korvalx::apply_flips(s.dir_camera, c.flip_x, c.flip_y);
                ASSERT_TRUE(korvalx::test::same_bits(korvalx::Float3{px[0], px[1], px[2]}, d));
                ASSERT_EQ(px[3], 1.0f);
            } else {
                ASSERT_TRUE(korvalx::test::same_bits(korvalx::Float3{px[0], px[1], px[2]}, korvalx::Float3{0, 0, 0}));
                ASSERT_EQ(px[3], 0.0f);
            }
        }
    }
    // Without this, a mapping that puts every pixel outside would pass on zeros alone.
    EXPECT_GT(inside, 0);
}

// The cases mix square and oblong pictures, a negative and a full 360 degree field of view, and
// both flips alone and together. Their names become test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bake, DirectionAov,
    ::testing::Values(AovCase{"defaults", 48, 48, 180.0f, {0, 0, 0}, false, false},
                      AovCase{"wide_offset_flip_x", 64, 48, 220.0f, {0.125f, -0.25f, 0.5f}, true, false},
                      AovCase{"negative_fov_flip_y", 40, 56, -90.0f, {0, 0, 0}, false, true},
                      AovCase{"full_sphere_both_flips", 33, 33, 360.0f, {0.5f, 0.5f, 0.5f}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KnownEnvironment, FrontAtTheCentreAndTheBackOnTheRimAt360) {
    TempDir dir;
    write_front_back_environment(dir / "env.exr");
    for (const char* fov : {"180", "360"}) {
        SCOPED_TRACE(std::string("fov ") + fov);
        const CommandResult run = render({"--shader", g_library, "--env", dir / "env.exr", "--size", "64x64", "--fov", fov,
                                "-o", dir / "c.exr"}, dir);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const Picture p = read_picture(dir / "c.exr");
        const float* centre = p.at(32, 32);
        EXPECT_GT(centre[0], 0.99f);
        EXPECT_LT(centre[2], 0.01f);
        EXPECT_EQ(centre[3], 1.0f);
        // Just inside the rim, left of the centre: 171 degrees from the axis at fov 360.
        const float* rim = p.at(1, 32);
        // The red half ends 90 degrees from the axis, so the same pixel must change from red to
        // blue between the two fields of view.
        if (std::string(fov) == "360") {
            EXPECT_GT(rim[2], 0.99f) << rim[0] << " " << rim[1] << " " << rim[2];
            EXPECT_LT(rim[0], 0.01f);
        } else {
            EXPECT_GT(rim[0], 0.99f); // 85.8 degrees: still the front half
        }
        // The pixel's centre is 31.5 pixels from the middle in both directions, about 44.5 in all,
        // well beyond the radius of 32.
        EXPECT_EQ(p.at(0, 0)[3], 0.0f); // corner: outside the disc, transparent
    }
}

// Renders each parameter three ways: set directly, fed through a connection and left at its
// default.
TEST(ConnectedParameters, ChangeThePictureExactlyAsSettingThem) {
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"fov", "120"}, {"dir_offset", "0.25,0.5,-0.125"}, {"flip_x", "on"}, {"flip_y", "on"}};
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name + "=" + value);
        const CommandResult set = render({"--shader", g_library, "--size", "40x40", "--spp", "2", "--param", name + "=" + value,
                                "-o", dir / "set.exr"}, dir);
        const CommandResult connected = render({"--shader", g_library, "--size", "40x40", "--spp", "2", "--connect",
                                      name + "=" + value, "-o", dir / "connected.exr"}, dir);
        const CommandResult plain = render({"--shader", g_library, "--size", "40x40", "--spp", "2", "-o", dir / "plain.exr"}, dir);
        // The three files are written again for each parameter, so a failed run must stop the test
        // here, before it compares a picture left from the previous one.
        ASSERT_EQ(set.exit_code, 0) << set.err;
        ASSERT_EQ(connected.exit_code, 0) << connected.err;
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        EXPECT_EQ(read_picture(dir / "set.exr").rgba, read_picture(dir / "connected.exr").rgba);
        // Shows that the value has an effect at all; a parameter ignored on both routes would pass
        // the check above.
        EXPECT_NE(read_picture(dir / "set.exr").rgba, read_picture(dir / "plain.exr").rgba);
    }
}

// fov 0 looks down the axis, (0, 0, -1); the offset cancels it. A renderer
// must not crash on the zero-length ray: it sees nothing and reports false.
TEST(DegenerateRays, AreTransparentBlack) {
    TempDir dir;
    const CommandResult run = render({"--shader", g_library, "--size", "16x16", "--fov", "0", "--dir-offset", "0,0,1",
                                      "-o", dir / "zero.exr"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Picture p = read_picture(dir / "zero.exr");
    // Covers alpha as well as colour. An unreadable file gives an empty loop, but read_picture has
    // already recorded the failure.
    for (const float value : p.rgba) ASSERT_EQ(value, 0.0f);
}

TEST(Threads, GiveTheSameBitsWithOneAndEight) {
    TempDir dir;
    write_front_back_environment(dir / "env.exr");
    for (const char* env : {"", "env"}) {
        SCOPED_TRACE(*env ? "image environment" : "calibration sky");
        std::vector<std::string> common = {"--shader", g_library, "--size", "96x80", "--spp", "5", "--fov", "200"};
        // The empty string stands for no --env option, so that run uses the sky.
        if (*env) {
            common.push_back("--env");
            common.push_back(dir / "env.exr");
        }
        auto one = common, eight = common;
        one.insert(one.end(), {"--threads", "1", "-o", dir / "one.exr"});
        eight.insert(eight.end(), {"--threads", "8", "-o", dir / "eight.exr"});
        ASSERT_EQ(render(one, dir).exit_code, 0);
        ASSERT_EQ(render(eight, dir).exit_code, 0);
        const Picture a = read_picture(dir / "one.exr"), b = read_picture(dir / "eight.exr");
        // Stops on a size mismatch, before the values are compared.
        ASSERT_EQ(a.rgba.size(), b.rgba.size());
        EXPECT_EQ(a.rgba, b.rgba);
    }
}

// Golden pictures: small renders of the calibration sky and of an image
// environment, compared with committed PNGs to one 8-bit level per channel.
// KORVALX_UPDATE_GOLDEN=1 rewrites them; look at each before committing.
struct GoldenCase {
    // Also the stem of the PNG in the golden folder, so renaming a case means renaming its file.
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name << ":";
    for (const std::string& a : c.args) *os << " " << a;
}

class GoldenPictures : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenPictures, MatchTheCommittedPicture) {
    const GoldenCase& c = GetParam();
    TempDir dir;
    write_front_back_environment(dir / "env.exr");
    const std::string golden = g_golden + "/" + c.name + ".png";
    // Only the variable's presence counts: setting it to 0 or to nothing also rewrites the
    // pictures.
    const bool update = std::getenv("KORVALX_UPDATE_GOLDEN") != nullptr;
    std::vector<std::string> args = {"--shader", g_library, "-o", update ? golden : dir / "out.png"};
    for (const std::string& a : c.args) args.push_back(a == "@ENV" ? dir / "env.exr" : a);
    const CommandResult run = render(args, dir);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // In update mode the command has just written over the golden file, so there is nothing left
    // to compare; the test shows as skipped, not passed.
    if (update) GTEST_SKIP() << "rewrote " << golden;
    const Picture want = read_picture(golden), got = read_picture(dir / "out.png");
    // The loop below runs over the golden picture's values and indexes both pictures, so the sizes
    // must agree first.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    int differing = 0;
    for (std::size_t i = 0; i < want.rgba.size(); ++i) {
        // 8-bit values lie 1/255 apart, so a limit of 1.5 steps lets a difference of one level
        // through and stops two, with room for float rounding on either side.
        if (std::fabs(got.rgba[i] - want.rgba[i]) > 1.5f / 255.0f) {
            // Only the first difference is described in full; the rest are counted, so that a
            // wholly wrong picture does not flood the log.
            if (++differing == 1) {
                // Value 1030 in a picture 64 wide is channel 2 of pixel 257, which is column 1,
                // row 4.
                const std::size_t pixel = i / 4;
                ADD_FAILURE() << "first difference at pixel " << pixel % want.width << "," << pixel / want.width
                              << " channel " << i % 4 << ": " << got.rgba[i] << " vs " << want.rgba[i];
            }
        }
    }
    EXPECT_EQ(differing, 0) << "values more than one 8-bit level from " << golden;
}

INSTANTIATE_TEST_SUITE_P(
    Renders, GoldenPictures,
    ::testing::Values(GoldenCase{"sky-fov180", {"--size", "64x64", "--spp", "4", "--fov", "180"}},
                      GoldenCase{"sky-fov360-rotated-flipped",
                                 {"--size", "64x48", "--spp", "2", "--fov", "360", "--flip-x", "--rotate", "30,20,10"}},
                      GoldenCase{"env-fov220-mip", {"--size", "48x48", "--fov", "220", "--env", "@ENV", "--mip", "on"}}),
    [](const auto& info) {
        std::string name = info.param.name;
        // googletest does not accept hyphens in test names; the file name keeps them.
        for (char& ch : name) if (ch == '-') ch = '_';
        return name;
    });

// Each bad input: a one-line message naming the file or flag, a non-zero
// exit, and no picture or temporary file left behind (an existing picture
// is left as it was).
struct BadInput {
    const char* name;
    std::vector<std::string> args; // "@DIR/": the case's input folder; "@LIBDIR/": the library's
    // Text that must occur somewhere in the error line, not the whole line.
    const char* message;
};

void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name << ":";
    for (const std::string& a : c.args) *os << " " << a;
}

class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, ExitNonZeroWithOneLineAndLeaveNoFile) {
    const BadInput& c = GetParam();
    // The broken inputs have a folder of their own, so the output folder's listing shows just what
    // the command did there.
    TempDir inputs, outputs;
    {
        std::ofstream(inputs / "text.png") << "this is not an image\n";
        std::ofstream(inputs / "text.so") << "not a library\n";
        // The unquoted name stands on the third line, which is why the case expects syntax.mi:3:
        // in the message.
        std::ofstream(inputs / "syntax.mi") << "declare shader\n  color \"korvaLX_FOV\" (\n    scalar fov\n  )\nend declare\n";
        // Has the full parameter list, so only the version number disagrees with the library. The
        // next file keeps version 1 and drops two parameters instead.
        std::ofstream(inputs / "v2.mi") << "declare shader color \"korvaLX_FOV\" (scalar \"fov\", vector \"dir_offset\",\n"
                                           "boolean \"flip_x\", boolean \"flip_y\") version 2 apply lens end declare\n";
        std::ofstream(inputs / "layout.mi") << "declare shader color \"korvaLX_FOV\" (scalar \"fov\", boolean \"flip_x\")\n"
                                               "version 1 apply lens end declare\n";
        std::ofstream(inputs / "nolens.mi") << "declare shader color \"korvaLX_FOV\" () version 1 end declare\n";
        write_front_back_environment(inputs / "good.png");
        std::ifstream good(inputs / "good.png", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(good)), std::istreambuf_iterator<char>());
        // The first third of a real PNG: it starts as a valid file, but its data end too early.
        std::ofstream(inputs / "truncated.png", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
        std::ofstream(inputs / "empty.png");
        std::ofstream(outputs / "out.png") << "previous picture";
    }
    // The case's arguments follow these, so a case that gives --shader, --size or -o again counts
    // on the later one being used.
    std::vector<std::string> args = {"--shader", g_library, "--size", "32x32", "-o", outputs / "out.png"};
    for (std::string a : c.args) {
        // rfind from position 0 is a test for a prefix. A bare "@DIR/" becomes the folder itself
        // with a slash at its end, which library_not_a_file uses.
        if (a.rfind("@DIR/", 0) == 0) a = inputs / a.substr(5);
        // Keeps the library's path up to its last slash. Without a slash, npos + 1 wraps to 0 and
        // the prefix is empty.
        if (a.rfind("@LIBDIR/", 0) == 0) a = g_library.substr(0, g_library.find_last_of('/') + 1) + a.substr(8);
        args.push_back(a);
    }
    const CommandResult run = render(args, outputs);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("korvalx-render: "), 0u) << run.err;
    // The first line break must be the last character. With no output both sides are npos and
    // agree, so it is the prefix check above that catches a silent failure.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
    // A temporary file left behind would appear as a second name.
    EXPECT_EQ(outputs.files(), std::vector<std::string>{"out.png"});
    std::ifstream previous(outputs / "out.png");
    std::string text;
    std::getline(previous, text);
    EXPECT_EQ(text, "previous picture");
}

// shader_without_exports uses the C maths library because it loads well but has no such shader;
// its declaration file is named outright so that the run gets as far as the missing symbol.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadInputs,
    ::testing::Values(
        BadInput{"missing_env", {"--env", "@DIR/none.exr"}, "none.exr"},
        BadInput{"env_not_an_image", {"--env", "@DIR/text.png"}, "text.png"},
        BadInput{"env_empty_file", {"--env", "@DIR/empty.png"}, "empty.png"},
        BadInput{"env_truncated", {"--env", "@DIR/truncated.png"}, "truncated.png"},
        BadInput{"size_zero", {"--size", "0x10"}, "--size 0"},
        BadInput{"size_negative", {"--size", "-5x5"}, "--size -5"},
        BadInput{"size_unparsable", {"--size", "wide"}, "--size wide"},
        BadInput{"size_too_large", {"--size", "40000x8"}, "--size 40000"},
        BadInput{"spp_zero", {"--spp", "0"}, "--spp 0"},
        BadInput{"output_folder_missing", {"-o", "/nonexistent-korvalx/out.png"}, "-o /nonexistent-korvalx/out.png"},
        BadInput{"output_folder_read_only", {"-o", "/proc/korvalx-out.png"}, "-o /proc/korvalx-out.png"},
        BadInput{"output_format_unknown", {"-o", "@DIR/out.bmpx"}, "unknown picture format"},
        BadInput{"aov_needs_float", {"--aov", "direction"}, "--aov direction needs a float picture"},
        BadInput{"shader_not_a_library", {"--shader", "@DIR/text.so"}, "text.so: cannot load"},
        BadInput{"shader_without_exports", {"--shader", "libm.so.6", "--declare", "@LIBDIR/korvaLX.mi"}, "does not export korvaLX_FOV"},
        BadInput{"declaration_syntax", {"--declare", "@DIR/syntax.mi"}, "syntax.mi:3:"},
        BadInput{"declaration_missing", {"--declare", "@DIR/none.mi"}, "none.mi: cannot read"},
        BadInput{"declaration_version", {"--declare", "@DIR/v2.mi"}, "reports version 1 but"},
        BadInput{"declaration_layout", {"--declare", "@DIR/layout.mi"}, "but the library's block is fov (scalar)"},
        BadInput{"declaration_without_lens", {"--declare", "@DIR/nolens.mi"}, "declares no lens shader"},
        BadInput{"unknown_parameter", {"--param", "zoom=2"}, "unknown parameter 'zoom'; korvaLX_FOV declares fov (scalar)"},
        BadInput{"unparsable_parameter", {"--fov", "wide"}, "--fov: parameter 'fov' (scalar): 'wide' is not a number"},
        BadInput{"unknown_connection", {"--connect", "zoom=2"}, "--connect: unknown parameter 'zoom'"},
        BadInput{"unknown_option", {"--zoom"}, "unknown option '--zoom'"},
        BadInput{"library_not_a_file", {"--shader", "@DIR/"}, "cannot load"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// InitGoogleTest takes its own flags out of argv, so it must run before the count, which then
// covers the program name and the three paths.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s KORVALX_RENDER KORVALX_SO GOLDEN_DIR\n", argv[0]);
        return 2;
    }
    g_render = argv[1];
    g_library = argv[2];
    g_golden = argv[3];
    return RUN_ALL_TESTS();
}
