// SPDX-License-Identifier: Apache-2.0
// korvalx-render end to end: what the pictures hold. The command loads the
// built library, renders through it, and the files are read back here.
// Usage: picture_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace korvalx::test {
namespace {

// Copies the four bytes of the float, so that comparison goes by bit pattern: 0.0f gives 00000000
// and -0.0f gives 80000000, which == would call equal. memcpy is used because reading a float
// through an integer pointer breaks the aliasing rules.
std::uint32_t float_bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// The sRGB curve, a straight line near black and a power above it, worked out in double so that
// the test's own rounding stays far below one 8-bit level. Linear 0.5 gives 0.73536.
double srgb_encode(double linear) {
    return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

// The 8-bit level that a linear value should be stored as. Clamping comes before the curve, so
// neither negative nor over-bright input reaches pow, and adding 0.5 before floor rounds halves
// up: linear 0.5 encodes to 187.516 and becomes 188.
int code8(double linear) {
    const double v = std::floor(srgb_encode(std::clamp(linear, 0.0, 1.0)) * 255.0 + 0.5);
    return static_cast<int>(std::clamp(v, 0.0, 255.0));
}

// ------------------------------------------------------- direction bake

struct AovCase {
    // Also used as the test's name suffix, so it must be unique in the list and hold only letters,
    // digits and underscores.
    const char* name;
    int width, height;
    // Kept as text, so that the command and the reference script are handed the same digits and
    // each does its own conversion.
    const char* fov;
    const char* offset; // X,Y,Z
    // The command gets each flag as a switch that is present or absent, the script as 0 or 1.
    bool flip_x, flip_y;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of AovCase; without it a failing case would be printed as raw bytes.
void PrintTo(const AovCase& c, std::ostream* os) {
    *os << c.name << ": " << c.width << "x" << c.height << " fov " << c.fov << " dir_offset " << c.offset << " flip_x "
        << c.flip_x << " flip_y " << c.flip_y;
}

class DirectionAov : public ::testing::TestWithParam<AovCase> {};

// The expected bits come from the plain reference implementation in
// tests/reference, not from the mapping under test.
TEST_P(DirectionAov, HoldsTheReferenceDirectionOfEveryPixel) {
    const AovCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"--size", std::to_string(c.width) + "x" + std::to_string(c.height), "--aov",
                                      "direction", "-o", dir / "d.exr", "--param", std::string("fov=") + c.fov,
                                      "--dir-offset", c.offset};
    if (c.flip_x) args.push_back("--flip-x");
    if (c.flip_y) args.push_back("--flip-y");
    const CommandResult run = render(args, dir);
    // Stops here on a failed command, because the file read next might not exist.
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture p = read_picture(dir / "d.exr");
    ASSERT_EQ(p.width, c.width);
    // The loop below reads px[3], so a picture of fewer channels must end the test before that.
    ASSERT_EQ(p.channels, 4);

    // The script takes the offset as three separate arguments, so the commas of a copy become
    // spaces: "0.125,-0.25,0.5" turns into "0.125 -0.25 0.5".
    std::string offset = c.offset;
    for (char& ch : offset) ch = ch == ',' ? ' ' : ch;
    std::ostringstream command;
    command << "python3 " << quote(paths().source + "/reference/reference_mapping.py") << " picture " << c.width << " "
            << c.height << " " << c.fov << " " << offset << " " << c.flip_x << " " << c.flip_y << " > "
            << quote(dir / "reference.txt");
    // A missing python3 or a script that fails ends the test as a failure, not as a skip, and the
    // message holds the command to run by hand.
    ASSERT_EQ(std::system(command.str().c_str()), 0) << command.str();
    // The reference is a stream of whitespace-separated words, one per pixel, row after row. The
    // two loops must visit the pixels in that same order, since nothing in a word says which pixel
    // it belongs to.
    std::istringstream reference(read_file(dir / "reference.txt"));
    int inside = 0;
    for (int row = 0; row < p.height; ++row) {
        for (int column = 0; column < p.width; ++column) {
            std::string want;
            ASSERT_TRUE(reference >> want);
            const float* px = p.at(column, row);
            SCOPED_TRACE(std::string(c.name) + " pixel " + std::to_string(column) + "," + std::to_string(row));
            // A dash stands for a pixel without a direction. There the picture must hold zero in
            // all four channels, alpha included.
            if (want == "-") {
                ASSERT_EQ(px[0], 0.0f);
                ASSERT_EQ(px[1], 0.0f);
                ASSERT_EQ(px[2], 0.0f);
                ASSERT_EQ(px[3], 0.0f);
                continue;
            }
            ++inside;
            // Three words of eight hex digits, two commas and the closing null take 27 characters,
            // so 32 is enough.
            char got[32];
            std::snprintf(got, sizeof got, "%08x,%08x,%08x", float_bits(px[0]), float_bits(px[1]), float_bits(px[2]));
            // The comparison is exact to the last bit of every component, with no tolerance, and a
            // mismatch prints both sides as hex.
            ASSERT_EQ(std::string(got), want);
            ASSERT_EQ(px[3], 1.0f);
        }
    }
    // Without this, a reference that answered with a dash everywhere would let an empty picture
    // pass.
    EXPECT_GT(inside, 0);
}

// The sizes include pictures that are not square, both wide and tall, and one of odd size: at 33 x
// 33 the centre of pixel 16 lies at 16.5, exactly the picture's centre, which no pixel centre of
// an even-sized picture hits.
INSTANTIATE_TEST_SUITE_P(
    Bake, DirectionAov,
    ::testing::Values(AovCase{"defaults", 48, 48, "180", "0,0,0", false, false},
                      AovCase{"wide_offset_flip_x", 64, 48, "220", "0.125,-0.25,0.5", true, false},
                      AovCase{"negative_fov_flip_y", 40, 56, "-90", "0,0,0", false, true},
                      AovCase{"full_sphere_both_flips", 33, 33, "360", "0.5,0.5,0.5", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- orientation

// Red front-right, green front-left, blue back-right, yellow back-left,
// darker below: every mirror and turn of the lookup changes a colour here.
TEST(Orientation, FrontAtTheCentreRightToTheRightBackOnTheRim) {
    TempDir dir;
    write_quadrant_environment(dir / "env.exr");
    // Each case probes one pixel away from the centre lines, so that a mirrored lookup lands on
    // another colour: column 40 mirrors to column 23. The flip cases read the same pixel 40,20 as
    // the first case and expect its mirrored colour.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int column, row; // in the 64x64 picture, top row 0
        float r, g, b;
    } const cases[] = {
        // Plain fov 180: raster x grows to the right, raster y upward maps to
        // -y, so the picture's top shows the ground (darker).
        {"right of the centre, top half: front-right, below", {"--fov", "180"}, 40, 20, 0.5f, 0.0f, 0.0f},
        {"left of the centre, bottom half: front-left, above", {"--fov", "180"}, 20, 44, 0.0f, 1.0f, 0.0f},
        {"rim at fov 360, right: back-right, below", {"--fov", "360"}, 60, 24, 0.0f, 0.0f, 0.5f},
        {"rim at fov 360, left: back-left, below", {"--fov", "360"}, 3, 24, 0.5f, 0.5f, 0.0f},
        {"flip_x mirrors left and right", {"--fov", "180", "--flip-x"}, 40, 20, 0.0f, 0.5f, 0.0f},
        {"flip_y makes the top the sky", {"--fov", "180", "--flip-y"}, 40, 20, 1.0f, 0.0f, 0.0f},
        {"turned right by 90 degrees, the centre looks right-back", {"--fov", "90", "--rotate", "-100,0,0", "--flip-y"}, 32, 28, 0.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        // Mip levels are averages of neighbouring texels. Turning them off keeps the probed colour
        // that of a single quadrant instead of a blend across a border.
        std::vector<std::string> args = {"--env", dir / "env.exr", "--size", "64x64", "--mip", "off", "-o", dir / "c.exr"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandResult run = render(args, dir);
        ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
        const Picture p = read_picture(dir / "c.exr");
        const float* px = p.at(c.column, c.row);
        // The expected channels are 0, 0.5 or 1, so a tolerance of 0.01 cannot confuse one with
        // another.
        EXPECT_NEAR(px[0], c.r, 0.01f) << c.name;
        EXPECT_NEAR(px[1], c.g, 0.01f) << c.name;
        EXPECT_NEAR(px[2], c.b, 0.01f) << c.name;
        // Exact, because the probes lie wholly inside the disc of radius 32. The outermost, 60,24
        // and 3,24, reach 29 across and 8 up from the centre, a distance of about 30.1.
        EXPECT_EQ(px[3], 1.0f) << c.name;
        EXPECT_EQ(p.at(0, 0)[3], 0.0f) << c.name << ": the corner is outside the disc";
    }
}

// ----------------------------------------------------------- parameters

// A connected parameter is read through mi_phen_eval (counted by --stats)
// and wins over the value set in the block.
TEST(ConnectedParameters, GoThroughTheRendererAndWinOverSetValues) {
    TempDir dir;
    // Renders once with the extra arguments and returns the picture's values together with the
    // evaluation count taken from the --stats text. The values are read out at once, so a later
    // call may reuse the file name.
    auto rendered = [&](const std::vector<std::string>& extra, const std::string& name) {
        std::vector<std::string> args = {"--size", "40x40", "--spp", "2", "--stats", "-o", dir / name};
        args.insert(args.end(), extra.begin(), extra.end());
        const CommandResult run = render(args, dir);
        // EXPECT and not ASSERT: an ASSERT returns without a value, which does not compile in a
        // lambda that returns a pair.
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        // The number stands right before this phrase, so it is cut out from the space in front of
        // it: "3200 parameter evaluations" after a space yields 3200.
        const std::size_t at = run.err.find(" parameter evaluations");
        std::size_t start = run.err.rfind(' ', at - 1);
        // A missing phrase gives -1, which fails the checks for exactly zero as well as those for
        // more than zero, so absent statistics cannot pass as no evaluations.
        const long evaluations = at == std::string::npos ? -1 : std::stol(run.err.substr(start + 1, at - start - 1));
        return std::make_pair(read_picture(dir / name).values, evaluations);
    };
    // The baseline has nothing connected and must count no evaluation at all. Its picture is also
    // what every changed parameter is compared with.
    const auto plain = rendered({}, "plain.exr");
    EXPECT_EQ(plain.second, 0);
    // Each value has to change the picture from the baseline, or the inequality check below fails.
    // Keep that in mind when a default changes.
    const std::pair<std::string, std::string> cases[] = {
        {"fov", "120"}, {"dir_offset", "0.25,0.5,-0.125"}, {"flip_x", "on"}, {"flip_y", "on"}};
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name + "=" + value);
        const auto set = rendered({"--param", name + "=" + value}, "set.exr");
        const auto connected = rendered({"--connect", name + "=" + value}, "connected.exr");
        // Set and connected parameters must give identical floats in every channel; no tolerance
        // is allowed for the different route.
        EXPECT_EQ(set.first, connected.first);
        // Shows that the parameter has an effect. If both routes ignored it, the two pictures
        // would still equal each other.
        EXPECT_NE(set.first, plain.first);
        EXPECT_EQ(set.second, 0);
        EXPECT_GT(connected.second, 0) << "a connected parameter never went through mi_phen_eval";
    }
    // Both routes set fov here, with different values. Only a picture equal to the one made with
    // 120 shows that the connection's value was used over the 90.
    const auto wins = rendered({"--connect", "fov=120", "--param", "fov=90"}, "wins.exr");
    const auto fov120 = rendered({"--fov", "120"}, "fov120.exr");
    EXPECT_EQ(wins.first, fov120.first) << "the connection's value, not the block's, is what the shader sees";
}

// fov 0 looks down the axis, (0, 0, -1); the offset cancels it. A renderer
// must not crash on the zero-length ray: it sees nothing and reports false,
// and says that nothing was traced.
TEST(DegenerateRays, AreTransparentBlackWithAWarning) {
    TempDir dir;
    // The second set feeds in an angle that is not a number, which must end the same way as the
    // zero-length ray: a transparent black picture and the same warning.
    for (const std::vector<std::string>& params : {std::vector<std::string>{"--fov", "0", "--dir-offset", "0,0,1"},
                                                   std::vector<std::string>{"--fov", "nan"}}) {
        std::vector<std::string> args = {"--size", "16x16", "-o", dir / "zero.exr"};
        args.insert(args.end(), params.begin(), params.end());
        const CommandResult run = render(args, dir);
        // Tracing nothing still counts as success for the exit code; the user learns of it from
        // the warning alone.
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_NE(run.err.find("warning: not a single sample was traced"), std::string::npos) << run.err;
        for (const float value : read_picture(dir / "zero.exr").values) ASSERT_EQ(value, 0.0f);
    }
}

TEST(Stats, CountTheSamplesTraced) {
    TempDir dir;
    // The count of 208 can be checked by quadrant. With radius 8, the rows at heights 0.5 to 7.5
    // hold 8, 8, 8, 7, 7, 6, 5 and 3 centres, which makes 52, and four quadrants make 208. No
    // --spp is passed, so the expectation rests on one sample per pixel being the default.
    const CommandResult run = render({"--size", "16x16", "--stats", "-o", dir / "s.png"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // 208 of the 256 pixel centres of a 16x16 picture lie inside the disc.
    EXPECT_NE(run.err.find("traced 208 samples"), std::string::npos) << run.err;
    // Only the names of the phases are checked, as their times differ from run to run.
    for (const char* phase : {"start-up", "read", "render", "write"}) EXPECT_NE(run.err.find(phase), std::string::npos) << phase;
}

// -------------------------------------------------------------- sampling

class SamplesPerPixel : public ::testing::TestWithParam<int> {};

// A box filter that divides by anything but the samples it took, or strata
// that leave part of a pixel out, shows in the alpha of whole pixels.
TEST_P(SamplesPerPixel, MakeWholePixelsOpaqueOrTransparentExactly) {
    const int spp = GetParam();
    TempDir dir;
    const CommandResult run = render({"--size", "48x48", "--spp", std::to_string(spp), "-o", dir / "a.exr"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture p = read_picture(dir / "a.exr");
    // Counts of the pixels checked, so that the test cannot pass by having put every pixel on the
    // rim.
    int whole_inside = 0, whole_outside = 0;
    for (int row = 0; row < 48; ++row) {
        for (int column = 0; column < 48; ++column) {
            // The pixel's nearest and farthest points from the centre.
            const double dx0 = std::max({0.0, 24.0 - (column + 1), column - 24.0}), dy0 = std::max({0.0, 24.0 - (row + 1), row - 24.0});
            // The farther of the pixel's two edges on each axis. Column 30 spans 6 to 7 from the
            // centre, so its nearest distance is 6 and its farthest 7; column 0 gives 23 and 24.
            const double dx1 = std::max(std::fabs(column - 24.0), std::fabs(column + 1 - 24.0));
            const double dy1 = std::max(std::fabs(row - 24.0), std::fabs(row + 1 - 24.0));
            const float alpha = p.at(column, row)[3];
            SCOPED_TRACE("spp " + std::to_string(spp) + " pixel " + std::to_string(column) + "," + std::to_string(row));
            // A disc is convex, so when the farthest corner is inside, the whole pixel is, and so
            // is every sample in it. Pixels that the rim crosses match neither branch and go
            // unchecked, since their alpha depends on where the samples fall.
            if (std::hypot(dx1, dy1) < 24.0) {
                ++whole_inside;
                ASSERT_EQ(alpha, 1.0f);
            } else if (std::hypot(dx0, dy0) >= 24.0) {
                // The nearest point may lie exactly on the circle here: such a pixel only touches
                // the disc and must stay fully transparent.
                ++whole_outside;
                ASSERT_EQ(alpha, 0.0f);
            }
        }
    }
    // The disc of radius 24 covers about 1810 of the 2304 pixels and leaves about 494. The bounds
    // lie well below those numbers to make room for the rim pixels, which are counted on neither
    // side.
    EXPECT_GT(whole_inside, 1000);
    EXPECT_GT(whole_outside, 300);
}

// The reciprocals of 3, 5 and 7 are not exact in binary, so a filter that adds up rounded weights
// can miss an alpha of exactly 1 at these counts even if it gets 1 and 2 right.
INSTANTIATE_TEST_SUITE_P(Strata, SamplesPerPixel, ::testing::Values(1, 2, 3, 5, 7));

// ------------------------------------------------------ written in bands

// A still in OpenEXR's ZIP or ZIPS is rendered into a film of two bands
// of 256 rows and written band by band, each band's rim made once the band
// below it is rendered: every pixel must be the one the whole film gives
// (an uncompressed file, written whole), also where the lens's rim crosses
// from band to band, and for a picture whose height is no multiple of a
// band nor of a tile.
struct BandedCase {
    const char* name;
    const char* size;
    const char* compression;
    int spp;
};

void PrintTo(const BandedCase& c, std::ostream* os) {
    *os << c.name << ": --size " << c.size << " --exr-compression " << c.compression << " --spp " << c.spp;
}

class BandedStill : public ::testing::TestWithParam<BandedCase> {};

TEST_P(BandedStill, HoldsThePixelsOfTheWholeFilm) {
    const BandedCase& c = GetParam();
    TempDir dir;
    write_quadrant_environment(dir / "env.exr");
    const auto rendered = [&](const char* compression, const std::string& name) {
        const CommandResult run = render({"--env", dir / "env.exr", "--size", c.size, "--fov", "180", "--spp",
                                          std::to_string(c.spp), "--exr-compression", compression, "-o", dir / name},
                                         dir);
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        return read_picture(dir / name);
    };
    const Picture banded = rendered(c.compression, "banded.exr");
    const Picture whole = rendered("none", "whole.exr");
    ASSERT_EQ(banded.width, whole.width);
    ASSERT_EQ(banded.height, whole.height);
    ASSERT_EQ(banded.channels, whole.channels);
    ASSERT_EQ(banded.values.size(), whole.values.size());
    int wrong = 0, partly_covered = 0;
    for (int row = 0; row < whole.height; ++row) {
        for (int column = 0; column < whole.width; ++column) {
            const float alpha = whole.at(column, row)[3];
            if (alpha > 0.0f && alpha < 1.0f) ++partly_covered;
            for (int ch = 0; ch < whole.channels; ++ch) {
                const float got = banded.at(column, row)[ch], want = whole.at(column, row)[ch];
                if (float_bits(got) != float_bits(want) && wrong++ < 5) {
                    ADD_FAILURE() << "pixel (" << column << ", " << row << ") channel " << ch << ": " << got
                                  << " in bands, " << want << " whole";
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(partly_covered, 100) << "the rim is missing";
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, BandedStill,
    ::testing::Values(BandedCase{"three_bands_the_top_one_short", "300x601", "zip", 1},
                      BandedCase{"two_bands_the_top_one_a_row", "97x257", "zips", 1},
                      BandedCase{"bands_of_two_samples_a_pixel", "200x520", "zip", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that fails while the picture renders (past the file size limit,
// ulimit -f) says so in one line and leaves the picture that was there,
// and no temporary file.
TEST(BandedWrite, CutShortLeavesTheOldPicture) {
    TempDir dir;
    write_file(dir / "still.exr", "previous picture");
    const CommandResult run = render({"--size", "512x1100", "--fov", "180", "-o", dir / "still.exr"}, dir, "ulimit -f 40; ");
    EXPECT_NE(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.err.rfind("korvalx-render: -o " + (dir / "still.exr") + ": cannot write", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
    EXPECT_EQ(dir.files(), std::vector<std::string>{"still.exr"});
    EXPECT_EQ(read_file(dir / "still.exr"), "previous picture");
}

// --------------------------------------------------------------- colour

// A flat environment: every pixel wholly inside the disc shows its colour.
struct ColourCase {
    const char* name;
    const char* env;      // file name: its extension picks the format
    // The sample type written to the environment file. It must be one that the format in env can
    // hold.
    OIIO::TypeDesc type;
    float value;          // every channel of the environment, as stored
    std::vector<std::string> args;
    // The extension also tells the test how to judge the result: .exr is compared as a float,
    // anything else on the 0..255 scale.
    const char* out;      // output name
    float expected;       // the output's stored value, 8-bit as 0..255
};

void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name << ": " << c.env << " " << c.value << " ->";
    for (const std::string& a : c.args) *os << " " << a;
    *os << " " << c.out << " expecting " << c.expected;
}

class Colour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colour, EncodesEachFileForItsFormat) {
    const ColourCase& c = GetParam();
    TempDir dir;
    // Every texel and channel holds the same value, so neither the view nor the filter can change
    // it and whatever differs in the output comes from the colour conversions.
    write_picture(dir / c.env, 64, 32, 3, c.type, [&](int, int, int) { return c.value; });
    std::vector<std::string> args = {"--env", dir / c.env, "--size", "16x16", "-o", dir / c.out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandResult run = render(args, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture p = read_picture(dir / c.out);
    const bool integer = std::string(c.out).find(".exr") == std::string::npos;
    // Values read back from integer files run from 0 to 1, so they are scaled to match the
    // expectations. Pixel 8,8 touches the centre of the 16 x 16 picture and is wholly inside the
    // disc.
    const float got = p.at(8, 8)[0] * (integer ? 255.0f : 1.0f);
    // Both sides are rounded to a whole level, 16-bit output included: its 187.516 is compared as
    // 188. Float output is held to 1e-5 instead.
    if (integer) EXPECT_EQ(std::lround(got), std::lround(c.expected));
    else EXPECT_NEAR(got, c.expected, 1e-5f);
}

// The expectations follow from the sRGB curve or from leaving it out. A stored 0.5 read as sRGB is
// ((0.5 + 0.055) / 1.055)^2.4 = 0.214041, linear 0.5 written as sRGB is 187.516 of 255, and
// written raw it is 127.5, which rounds up to 128.
INSTANTIATE_TEST_SUITE_P(
    Files, Colour,
    ::testing::Values(
        // sRGB 188 is linear 0.50289: filtering in linear light keeps it.
        ColourCase{"png_to_png", "env.png", OIIO::TypeDesc::UINT8, 188 / 255.0f, {}, "o.png", 188},
        ColourCase{"png_to_exr", "env.png", OIIO::TypeDesc::UINT8, 188 / 255.0f, {}, "o.exr", 0.502886f},
        ColourCase{"linear_exr_to_png", "env.exr", OIIO::TypeDesc::FLOAT, 0.5f, {}, "o.png", 188},
        ColourCase{"exr_to_exr", "env.exr", OIIO::TypeDesc::FLOAT, 0.5f, {}, "o.exr", 0.5f},
        ColourCase{"raw_both_ways", "env.png", OIIO::TypeDesc::UINT8, 100 / 255.0f,
                   {"--colorspace-in", "raw", "--colorspace-out", "raw"}, "o.png", 100},
        ColourCase{"exr_raw_out", "env.exr", OIIO::TypeDesc::FLOAT, 0.5f, {"--colorspace-out", "raw"}, "o.png", 128},
        ColourCase{"png_read_as_linear", "env.png", OIIO::TypeDesc::UINT8, 128 / 255.0f, {"--colorspace-in", "linear"},
                   "o.exr", 128 / 255.0f},
        ColourCase{"tiff_16_bit", "env.tif", OIIO::TypeDesc::UINT16, 0.5f, {}, "o.exr", 0.214041f},
        ColourCase{"exr_to_png_16_bit", "env.exr", OIIO::TypeDesc::FLOAT, 0.5f, {"--bits", "16"}, "o.png", 187.516f}),
    [](const auto& info) { return std::string(info.param.name); });

// A 16-bit PNG holds what a 16-bit TIFF does, value for value, under the
// same colour rules (sRGB, unassociated alpha), with the sRGB chunk; the
// default PNG stays 8-bit.
TEST(PngDepth, SixteenBitsHoldWhatTheTiffHolds) {
    TempDir dir;
    write_quadrant_environment(dir / "env.exr");
    // All four renders share this view and differ only in output name and depth, so any difference
    // between the files comes from how they were written.
    const std::vector<std::string> view = {"--env", dir / "env.exr", "--size", "40x40", "--spp", "2", "--fov", "200"};
    for (const auto& [out, more] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"d16.png", {"--bits", "16"}}, {"d.tif", {}}, {"d8.png", {}}, {"e8.png", {"--bits", "8"}}}) {
        std::vector<std::string> args = view;
        args.insert(args.end(), {"-o", dir / out});
        args.insert(args.end(), more.begin(), more.end());
        const CommandResult run = render(args, dir);
        ASSERT_EQ(run.exit_code, 0) << out << ": " << run.describe();
    }
    const Picture png = read_picture(dir / "d16.png"), tiff = read_picture(dir / "d.tif");
    // The sizes must agree before one index can run over both arrays.
    ASSERT_EQ(png.values.size(), tiff.values.size());
    for (std::size_t i = 0; i < png.values.size(); ++i) ASSERT_EQ(png.values[i], tiff.values[i]) << "value " << i;
    // Reads the sample type from the file itself, because the values compared above arrive as
    // floats and no longer tell the depth. A type other than 8 or 16 bits gives 0 and fails either
    // check.
    auto bits_of = [&](const std::string& name) {
        auto in = OIIO::ImageInput::open(dir / name);
        const OIIO::TypeDesc::BASETYPE sample = static_cast<OIIO::TypeDesc::BASETYPE>(in->spec().format.basetype);
        return sample == OIIO::TypeDesc::UINT16 ? 16 : sample == OIIO::TypeDesc::UINT8 ? 8 : 0;
    };
    EXPECT_EQ(bits_of("d16.png"), 16);
    EXPECT_EQ(bits_of("d8.png"), 8);
    // Compares whole files byte for byte, so the command must not write anything into a PNG that
    // changes between runs, such as a time.
    EXPECT_EQ(read_file(dir / "d8.png"), read_file(dir / "e8.png")) << "--bits 8 is the default";
    // PNG stores a chunk's type as four plain letters, so the name can be searched for in the raw
    // bytes.
    EXPECT_NE(read_file(dir / "d16.png").find("sRGB"), std::string::npos);
}

// JPEG has no alpha: the picture is its colour over black, and the command
// says so once, however many frames it writes.
TEST(Jpeg, SaysOnceThatItKeepsNoAlphaAndWritesOverBlack) {
    TempDir dir;
    // The frame number is written without padding, p.1.exr to p.3.exr, to match the single # in
    // the patterns below.
    for (int n = 1; n <= 3; ++n) write_quadrant_environment(dir / ("p." + std::to_string(n) + ".exr"), 64, 32);
    const CommandResult run =
        render({"--env", dir / "p.#.exr", "--frames", "1-3", "--size", "32x32", "-o", dir / "d.#.jpg"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // The whole error output is compared, so a second copy of the note, or any other message,
    // fails the test.
    EXPECT_EQ(run.err, "korvalx-render: note: -o " + dir / "d.#.jpg" +
                           ": JPEG keeps no alpha; the picture is written over black, outside the disc too (use .png, .tif or "
                           ".exr to keep it)\n");
    // The middle frame, so that the check does not rest on the first or last picture of the
    // sequence.
    const Picture p = read_picture(dir / "d.2.jpg");
    ASSERT_EQ(p.channels, 3);
    // A limit of 0.06 allows up to 15 of 255 levels.
    for (int c = 0; c < 3; ++c) EXPECT_LT(p.at(0, 0)[c], 0.06f) << "the corner, outside the disc, is black (up to JPEG's ringing)";
}

// 1 channel is grey, 2 grey and alpha, 3 RGB, 4 RGBA (PNG, read as linear
// here so the values stay round); beyond four, the first four with a note.
TEST(Channels, AreReadAsTheirCountMeans) {
    TempDir dir;
    // The first four are whole 8-bit levels, so storing them in a PNG loses nothing. The two of
    // 0.9 go only into the float TIFF of six channels.
    const float stored[6] = {64 / 255.0f, 128 / 255.0f, 192 / 255.0f, 128 / 255.0f, 0.9f, 0.9f};
    struct Case {
        int channels;
        const char* file;
        float r, g, b, a; // linear, unassociated
        // Searched for in the command's error output, so it has to follow that wording exactly.
        const char* meaning;
    } const cases[] = {
        {1, "e.png", stored[0], stored[0], stored[0], 1.0f, "grey (1 channel)"},
        {2, "e.png", stored[0], stored[0], stored[0], stored[1], "grey + alpha (2 channels)"},
        {3, "e.png", stored[0], stored[1], stored[2], 1.0f, "RGB (3 channels)"},
        {4, "e.png", stored[0], stored[1], stored[2], stored[3], "RGBA (4 channels)"},
        {6, "e.tif", stored[0], stored[1], stored[2], -1.0f, "6 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        write_picture(dir / c.file, 64, 32, c.channels,
                      c.channels == 6 ? OIIO::TypeDesc::FLOAT : OIIO::TypeDesc::UINT8,
                      [&](int, int, int ch) { return c.channels == 2 ? stored[ch == 0 ? 0 : 1] : stored[ch]; });
        const CommandResult run = render({"--env", dir / c.file, "--colorspace-in", "linear", "--size", "16x16",
                                          "--stats", "-o", dir / "o.exr"}, dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_NE(run.err.find(c.meaning), std::string::npos) << run.err;
        const Picture picture = read_picture(dir / "o.exr");
        const float* px = picture.at(8, 8);
        // With six channels only the exit code and the reported count are checked, which is what
        // the alpha of -1 in the table marks.
        if (c.a < 0) continue; // a fourth channel of unknown meaning
        // Float pictures store colour premultiplied.
        EXPECT_NEAR(px[0], c.r * c.a, 1e-5f);
        // With four channels the green expected is 128/255 times 128/255, about 0.252; where alpha
        // is 1 the product leaves the colour as stored.
        EXPECT_NEAR(px[1], c.g * c.a, 1e-5f);
        EXPECT_NEAR(px[2], c.b * c.a, 1e-5f);
        EXPECT_NEAR(px[3], c.a, 1e-5f);
    }
}

TEST(Channels, GreyAndAlphaPngIsGreyNotRedAndGreen) {
    TempDir dir;
    // 0.6 is level 153 and the alpha is full, so the right result is 153 three times. Taken for
    // red and green, the two channels would show as 153, 255 and 0.
    write_picture(dir / "ya.png", 64, 32, 2, OIIO::TypeDesc::UINT8, [](int, int, int ch) { return ch == 0 ? 0.6f : 1.0f; });
    const CommandResult run = render({"--env", dir / "ya.png", "--size", "16x16", "-o", dir / "o.png"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture picture = read_picture(dir / "o.png");
    const float* px = picture.at(8, 8);
    EXPECT_EQ(px[0] * 255, 153.0f);
    EXPECT_EQ(px[1] * 255, 153.0f);
    EXPECT_EQ(px[2] * 255, 153.0f);
}

// Integer files hold unassociated colour: the float picture's colour over
// its alpha, encoded, then rounded. Quantising the premultiplied colour
// first loses up to several levels where alpha is small.
TEST(Alpha, IntegerPixelsAreTheFloatPictureUnpremultipliedEncodedAndRounded) {
    TempDir dir;
    write_quadrant_environment(dir / "env.exr", 512, 256);
    const std::vector<std::string> common = {"--env", dir / "env.exr", "--size", "64x64", "--spp", "9", "--fov", "200"};
    // Builds the same command for either file. The float picture can predict the PNG only because
    // two runs with equal arguments take the same samples.
    auto with = [&](const std::string& out) {
        std::vector<std::string> a = common;
        a.insert(a.end(), {"-o", dir / out});
        return a;
    };
    ASSERT_EQ(render(with("f.exr"), dir).exit_code, 0);
    ASSERT_EQ(render(with("q.png"), dir).exit_code, 0);
    const Picture f = read_picture(dir / "f.exr"), q = read_picture(dir / "q.png");
    int fractional = 0;
    for (int row = 0; row < 64; ++row) {
        for (int column = 0; column < 64; ++column) {
            const float* lin = f.at(column, row);
            const float* enc = q.at(column, row);
            const double a = lin[3];
            // Only pixels of partial alpha can show whether the colour was divided by it at the
            // right moment, so they are counted and checked for at the end.
            if (a > 0 && a < 1) ++fractional;
            for (int ch = 0; ch < 3; ++ch) {
                // Follows the order required of the command: divide by alpha, encode, then round.
                // Premultiplied 0.05 at alpha 0.1 is linear 0.5 and must be stored as 188. Where
                // alpha is 0 there is nothing to divide by, and black is expected.
                const int want = a > 0 ? code8(lin[ch] / a) : 0;
                ASSERT_EQ(static_cast<int>(std::lround(enc[ch] * 255)), want)
                    << "pixel " << column << "," << row << " channel " << ch << " alpha " << a << " linear " << lin[ch];
            }
            // Alpha is a coverage and not a colour, so it is rounded straight to 8 bits without
            // the sRGB curve.
            ASSERT_EQ(static_cast<int>(std::lround(enc[3] * 255)), static_cast<int>(std::floor(a * 255 + 0.5)));
        }
    }
    EXPECT_GT(fractional, 50) << "the rim should have pixels of fractional alpha";
}

TEST(NonFinitePixels, ReadAsZeroWithTheirCount) {
    TempDir dir;
    // Only the red channel of the left half is spoilt, NaN on odd rows and infinity on even ones:
    // 32 columns by 32 rows make the 1024 values the message must count.
    write_picture(dir / "env.exr", 64, 32, 3, OIIO::TypeDesc::FLOAT, [](int x, int y, int c) {
        if (x < 32 && c == 0) return y % 2 ? std::nanf("") : INFINITY;
        return 0.5f;
    });
    const CommandResult run = render({"--env", dir / "env.exr", "--size", "32x32", "-o", dir / "o.exr"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_NE(run.err.find("1024 sample values are NaN or infinite; they read as 0"), std::string::npos) << run.err;
    // One bad texel that got through would turn any weighted sum it enters into NaN or infinity,
    // so checking the output for finite values covers the filtering too.
    for (const float v : read_picture(dir / "o.exr").values) ASSERT_TRUE(std::isfinite(v));
}

// Finite values that a curve makes infinite (sRGB of 1e30 is 1e72, beyond
// a float) read as 0 too, with their count: the fuzz target on environment
// files found them as NaN and infinite pixels in the picture, with exit 0.
TEST(NonFinitePixels, ThatBecomeSoWhenDecodedReadAsZero) {
    TempDir dir;
    write_picture(dir / "env.exr", 64, 32, 3, OIIO::TypeDesc::FLOAT, [](int x, int, int c) {
        return x < 16 && c == 1 ? 1e30f : 0.5f;
    });
    for (const char* space : {"sRGB", "linear"}) {
        const CommandResult run =
            render({"--env", dir / "env.exr", "--colorspace-in", space, "--size", "32x32", "-o", dir / "o.exr"}, dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        const bool decoded = std::string(space) == "sRGB";
        EXPECT_EQ(run.err.find("512 sample values are too large to decode from sRGB") != std::string::npos, decoded)
            << space << "\n" << run.err;
        if (decoded) {
            for (const float v : read_picture(dir / "o.exr").values) ASSERT_TRUE(std::isfinite(v)) << space;
        }
    }
}

// ------------------------------------------------------------ the zenith

// A dome master looks straight up: every longitude meets at its centre. On
// a panorama that varies smoothly over the sphere the centre must hold the
// panorama's value there, as in every other pixel; a filter that picks a
// level from the longitude's footprint blurs it towards the average colour.
TEST(Zenith, HoldsThePanoramasValueAtTheDomeMastersCentre) {
    TempDir dir;
    // Linear in the direction, so its average over any small patch of sphere
    // is its value at the patch's centre; straight up it is 0.5 + 0.35.
    const int w = 2048, h = 1024;
    write_picture(dir / "smooth.exr", w, h, 3, OIIO::TypeDesc::FLOAT, [&](int x, int y, int c) {
        const double pi = 3.141592653589793;
        // Texel centres, hence the added 0.5. Longitude 0 is the middle of the panorama and faces
        // -z, while row 0 lies just below straight up.
        const double lon = ((x + 0.5) / w - 0.5) * 2 * pi, lat = (0.5 - (y + 0.5) / h) * pi;
        const double dx = std::cos(lat) * std::sin(lon), dy = std::sin(lat), dz = -std::cos(lat) * std::cos(lon);
        const double v[3] = {0.5 + 0.3 * dx + 0.15 * dy, 0.5 + 0.35 * dy, 0.5 - 0.3 * dz + 0.1 * dx};
        return static_cast<float>(v[c]);
    });
    // A larger picture has smaller pixels and so a smaller footprint in the panorama. Two sizes
    // make the lookup work at different scales.
    for (const char* size : {"256x256", "1024x1024"}) {
        const CommandResult run = render({"--env", dir / "smooth.exr", "--size", size, "--rotate", "0,90,0", "--flip-y",
                                          "-o", dir / "dome.png"}, dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        const Picture p = read_picture(dir / "dome.png");
        const int c = p.width / 2;
        // The formulas above at direction (0, 1, 0). Averaged over the sphere each channel is 0.5,
        // so a blur towards the average would pull green from level 237 to 188; blue is the same
        // either way and cannot show it.
        const double truth[3] = {0.5 + 0.15, 0.5 + 0.35, 0.5};
        // In a picture of even size the centre is a corner shared by four pixels, 127 and 128 on
        // each axis for a width of 256, and all four are checked.
        for (int row = c - 1; row <= c; ++row) {
            for (int column = c - 1; column <= c; ++column) {
                for (int ch = 0; ch < 3; ++ch) {
                    EXPECT_NEAR(p.at(column, row)[ch] * 255, code8(truth[ch]), 1.0)
                        << size << " pixel " << column << "," << row << " channel " << ch;
                }
            }
        }
    }
}

// ------------------------------------------------------------- goldens

// Small renders compared with committed PNGs to one 8-bit level per
// channel. KORVALX_UPDATE_GOLDEN=1 rewrites them; look at each before
// committing.
struct GoldenCase {
    // Names the committed PNG as well as the test, so renaming a case means renaming its file.
    const char* name;
    // The word @ENV stands for the environment written at run time, whose temporary path cannot be
    // known in this table.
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
    write_quadrant_environment(dir / "env.exr");
    const std::string golden = paths().source + "/golden/" + c.name + ".png";
    // Only the presence of the variable counts, so setting it to 0 or to nothing also turns
    // rewriting on.
    const bool update = std::getenv("KORVALX_UPDATE_GOLDEN") != nullptr;
    // When updating, the command writes straight over the committed picture and no out.png is
    // made.
    std::vector<std::string> args = {"-o", update ? golden : dir / "out.png"};
    for (const std::string& a : c.args) args.push_back(a == "@ENV" ? dir / "env.exr" : a);
    const CommandResult run = render(args, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // Reported as skipped, not passed, since a run that rewrites its own reference has compared
    // nothing. It has to come before the reads below, which need out.png.
    if (update) GTEST_SKIP() << "rewrote " << golden;
    const Picture want = read_picture(golden), got = read_picture(dir / "out.png");
    // The loop runs over the golden's values and indexes the new ones, so the sizes are checked
    // first.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    int differing = 0;
    for (std::size_t i = 0; i < want.values.size(); ++i) {
        // The limit of 1.5 levels lies halfway between the one level allowed and the two that are
        // not, so float rounding cannot tip a result. Every value beyond it is counted, but only
        // the first is described.
        if (std::fabs(got.values[i] - want.values[i]) > 1.5f / 255.0f && ++differing == 1) {
            // Values lie pixel by pixel with channels together. With 4 channels and a width of 48,
            // index 1234 is pixel 308, thus column 20, row 6, channel 2.
            const std::size_t pixel = i / want.channels;
            ADD_FAILURE() << "first difference at pixel " << pixel % want.width << "," << pixel / want.width << " channel "
                          << i % want.channels << ": " << got.values[i] << " vs " << want.values[i];
        }
    }
    EXPECT_EQ(differing, 0) << "values more than one 8-bit level from " << golden;
}

INSTANTIATE_TEST_SUITE_P(
    Renders, GoldenPictures,
    ::testing::Values(GoldenCase{"sky-fov180", {"--size", "64x64", "--spp", "4", "--fov", "180"}},
                      GoldenCase{"sky-fov360-rotated-flipped",
                                 {"--size", "64x48", "--spp", "2", "--fov", "360", "--flip-x", "--rotate", "30,20,10"}},
                      GoldenCase{"env-fov220", {"--size", "48x48", "--fov", "220", "--env", "@ENV"}},
                      GoldenCase{"env-dome-master", {"--size", "48x48", "--env", "@ENV", "--rotate", "0,90,0", "--flip-y"}}),
    [](const auto& info) {
        // GoogleTest does not accept dashes in names, so the copy gets underscores while the file
        // keeps its dashes: sky-fov180 runs as sky_fov180.
        std::string name = info.param.name;
        for (char& ch : name) if (ch == '-') ch = '_';
        return name;
    });

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
