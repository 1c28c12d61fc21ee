// SPDX-License-Identifier: Apache-2.0
// korvalx-render end to end: HDR skies brought into an output's range, by
// --exposure and by an OpenColorIO display and view (a configuration with a
// filmic view is written here).
// Usage: exposure_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"

#include <cmath>
#include <string>
#include <vector>

namespace korvalx::test {
namespace {

constexpr int kWidth = 64, kHeight = 32;

// An HDR sky: up to 16 near the top, dim near the bottom, colour varying
// across; `scale` times it.
void write_sky(const std::string& path, float scale) {
    write_picture(path, kWidth, kHeight, 3, OIIO::TypeDesc::FLOAT, [&](int x, int y, int c) {
        const float sky = std::exp2(4.0f - 8.0f * static_cast<float>(y) / kHeight);
        const float tint = 0.5f + 0.5f * static_cast<float>((x + 5 * c) % kWidth) / kWidth;
        return scale * sky * tint;
    });
}

std::vector<std::string> dome(const std::string& env, const std::string& output) {
    return {"--env", env, "--size", "40x40", "--rotate", "0,90,0", "--flip-y", "--spp", "2", "-o", output};
}

struct ExposureCase {
    const char* name;
    const char* ev;
    float scale; // 2^ev, exactly
    const char* extension;
};

void PrintTo(const ExposureCase& c, std::ostream* os) { *os << c.name << " {--exposure " << c.ev << " -o " << c.extension << "}"; }

const ExposureCase kExposures[] = {
    {"down_two_stops_png", "-2", 0.25f, ".png"},
    {"up_one_stop_exr", "1", 2.0f, ".exr"},
    {"down_three_stops_tif", "-3", 0.125f, ".tif"},
    {"down_two_stops_16_bit_png", "-2", 0.25f, ".png16"},
};

class Exposure : public ::testing::TestWithParam<ExposureCase> {};

// Linear light times 2^EV: the same bytes as the sky made that much
// brighter (a power of two scales every filtered value exactly).
TEST_P(Exposure, IsTheSkyScaledByTwoToTheEv) {
    const ExposureCase& c = GetParam();
    TempDir dir;
    write_sky(dir / "sky.exr", 1.0f);
    write_sky(dir / "scaled.exr", c.scale);
    const bool bits16 = std::string(c.extension) == ".png16";
    const std::string extension = bits16 ? ".png" : c.extension;
    std::vector<std::string> exposed = dome(dir / "sky.exr", dir / ("exposed.out" + extension));
    exposed.insert(exposed.end(), {"--exposure", c.ev});
    std::vector<std::string> scaled = dome(dir / "scaled.exr", dir / ("scaled.out" + extension));
    if (bits16) {
        exposed.insert(exposed.end(), {"--bits", "16"});
        scaled.insert(scaled.end(), {"--bits", "16"});
    }
    const CommandResult a = render(exposed, dir), b = render(scaled, dir);
    ASSERT_EQ(a.exit_code, 0) << a.describe();
    ASSERT_EQ(b.exit_code, 0) << b.describe();
    // The same values; the same bytes where the file holds no time of writing (TIFF does).
    const Picture exposed_picture = read_picture(dir / ("exposed.out" + extension));
    const Picture scaled_picture = read_picture(dir / ("scaled.out" + extension));
    EXPECT_TRUE(exposed_picture.values == scaled_picture.values) << "the pictures differ";
    if (extension != ".tif") {
        EXPECT_EQ(read_file(dir / ("exposed.out" + extension)), read_file(dir / ("scaled.out" + extension)));
    }
    // The default clips: a dome master of the sky as it is has white where
    // the exposed one has none, for the stops down.
    if (c.scale < 1.0f && extension == ".png" && !bits16) {
        const CommandResult plain = render(dome(dir / "sky.exr", dir / "plain.png"), dir);
        ASSERT_EQ(plain.exit_code, 0) << plain.describe();
        const auto white = [](const Picture& p) {
            int n = 0;
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) n += p.at(x, y)[0] == 1.0f && p.at(x, y)[1] == 1.0f && p.at(x, y)[2] == 1.0f;
            return n;
        };
        EXPECT_GT(white(read_picture(dir / "plain.png")), white(read_picture(dir / "exposed.out.png")));
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, Exposure, ::testing::ValuesIn(kExposures),
                         [](const auto& info) { return std::string(info.param.name); });

// Kept lookups hold the light before exposure: a chunk that takes another
// run's plan with another --exposure gives that exposure's still conversion.
// (PNG frames: a plan is made from the first frame's header.)
TEST(Exposure, AChunkTakingAKeptPlanGivesItsOwnExposure) {
    TempDir dir;
    for (int frame = 1; frame <= 4; ++frame) write_sky(dir / ("sky." + std::to_string(1000 + frame).substr(1) + ".png"), 0.02f * frame);
    const std::vector<std::string> chunk = {"--env", dir / "sky.%03d.png", "--size", "40x40", "--rotate", "0,90,0",
                                            "--flip-y", "-o", dir / "dome.%03d.png", "--keep-plan", "--stats"};
    std::vector<std::string> first = chunk, second = chunk;
    first.insert(first.end(), {"--frames", "1-2"});
    second.insert(second.end(), {"--frames", "3-4", "--exposure", "-1.5"});
    const CommandResult a = render(first, dir);
    ASSERT_EQ(a.exit_code, 0) << a.describe();
    const CommandResult b = render(second, dir);
    ASSERT_EQ(b.exit_code, 0) << b.describe();
    EXPECT_NE(b.err.find("stats: lookups taken from"), std::string::npos) << b.describe();
    const CommandResult still = render({"--env", dir / "sky.004.png", "--size", "40x40", "--rotate", "0,90,0", "--flip-y",
                                        "--exposure", "-1.5", "-o", dir / "still.png"},
                                       dir);
    ASSERT_EQ(still.exit_code, 0) << still.describe();
    EXPECT_EQ(read_file(dir / "dome.004.png"), read_file(dir / "still.png"));
}

// ------------------------------------------------ OpenColorIO display and view

// A renderer's configuration in small: a display with a filmic view (log2
// of the light, 2^-8 to 2^4 across 0 to 1) and a plain gamma view.
const char* const kConfig = R"(ocio_profile_version: 2

roles:
  default: linear
  reference: linear
  scene_linear: linear

file_rules:
  - !<Rule> {name: Default, colorspace: default}

displays:
  monitor:
    - !<View> {name: Filmic, colorspace: filmic}
    - !<View> {name: Standard, colorspace: gamma22}
  projector:
    - !<View> {name: Standard, colorspace: gamma22}

colorspaces:
  - !<ColorSpace>
    name: linear

  - !<ColorSpace>
    name: gamma22
    from_scene_reference: !<ExponentTransform> {value: [2.2, 2.2, 2.2, 1], direction: inverse}

  - !<ColorSpace>
    name: filmic
    from_scene_reference: !<GroupTransform>
      children:
        - !<LogTransform> {base: 2}
        - !<MatrixTransform> {matrix: [0.0833333333, 0, 0, 0, 0, 0.0833333333, 0, 0, 0, 0, 0.0833333333, 0, 0, 0, 0, 1], offset: [0.6666666667, 0.6666666667, 0.6666666667, 0]}
)";

double filmic(double linear) { return std::clamp((std::log2(linear) + 8.0) / 12.0, 0.0, 1.0); }
double gamma22(double linear) { return std::clamp(std::pow(std::max(linear, 0.0), 1.0 / 2.2), 0.0, 1.0); }

struct ViewCase {
    const char* name;
    std::vector<std::string> args;
    double (*curve)(double);
    double scale; // --exposure's factor
};

void PrintTo(const ViewCase& c, std::ostream* os) {
    *os << c.name << " {";
    for (const std::string& a : c.args) *os << a << " ";
    *os << "}";
}

const ViewCase kViews[] = {
    {"filmic_view", {"--view", "Filmic"}, filmic, 1.0},
    {"display_and_view", {"--display", "monitor", "--view", "Filmic"}, filmic, 1.0},
    {"display_alone_takes_its_default_view", {"--display", "monitor"}, filmic, 1.0},
    {"standard_view_of_another_display", {"--display", "projector"}, gamma22, 1.0},
    {"exposure_before_the_view", {"--view", "Filmic", "--exposure", "-3"}, filmic, 0.125},
};

class OcioView : public ::testing::TestWithParam<ViewCase> {};

// Each 8-bit value is the view's curve of the linear dome master's value
// (within a level: OpenColorIO's own log), where the disc is whole.
TEST_P(OcioView, EncodesTheLinearPictureThroughTheView) {
    const ViewCase& c = GetParam();
    TempDir dir;
    write_sky(dir / "sky.exr", 1.0f);
    write_file(dir / "config.ocio", kConfig);
    const CommandResult linear = render(dome(dir / "sky.exr", dir / "linear.exr"), dir);
    ASSERT_EQ(linear.exit_code, 0) << linear.describe();
    std::vector<std::string> args = dome(dir / "sky.exr", dir / "view.png");
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandResult r = render(args, dir, "OCIO=" + quote(dir / "config.ocio") + " ");
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Picture want = read_picture(dir / "linear.exr"), got = read_picture(dir / "view.png");
    ASSERT_EQ(got.width, want.width);
    int compared = 0, wrong = 0, clipped = 0;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            if (want.at(x, y)[3] != 1.0f) continue;
            ++compared;
            for (int k = 0; k < 3; ++k) {
                const double linear_value = want.at(x, y)[k];
                clipped += linear_value > 1.0;
                const double expected = std::floor(c.curve(linear_value * c.scale) * 255.0 + 0.5);
                const double value = std::floor(got.at(x, y)[k] * 255.0 + 0.5);
                if (!(std::fabs(value - expected) <= 1.0) && wrong++ < 5) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") " << "RGB"[k] << ": linear " << linear_value << ", got "
                                  << value << ", want " << expected;
                }
            }
        }
    EXPECT_GT(compared, 900);
    EXPECT_GT(clipped, 100) << "the sky should reach above 1";
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Views, OcioView, ::testing::ValuesIn(kViews),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OcioView, RefusalsNameTheFlagAndWhatIsValid) {
    TempDir dir;
    write_sky(dir / "sky.exr", 1.0f);
    write_file(dir / "config.ocio", kConfig);
    const std::string with_config = "OCIO=" + quote(dir / "config.ocio") + " ";
    const struct {
        std::vector<std::string> args;
        std::string before;
        const char* says;
    } cases[] = {
        {{"--view", "Neutral"}, with_config, "--view Neutral: unknown view 'Neutral' of display 'monitor'; it has Filmic, Standard"},
        {{"--display", "tv"}, with_config, "--display tv: unknown display 'tv'; the OpenColorIO configuration has monitor, projector"},
        {{"--view", "Filmic", "--colorspace-out", "linear"}, with_config, "--view: encodes the output through OpenColorIO's display and view"},
        {{"--view", "Filmic"}, "env -u OCIO ", "--view Filmic: a display and view of an OpenColorIO configuration"},
        {{"--exposure", "1", "--aov", "direction", "-o", "@DIR/d.exr"}, "", "--exposure: for colour"},
        {{"--exposure", "two"}, "", "--exposure two:"},
        {{"--exposure", "1000"}, "", "--exposure 1000: expected stops from -100 to 100"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = dome(dir / "sky.exr", dir / "out.png");
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandResult r = render(args, dir, c.before);
        EXPECT_NE(r.exit_code, 0) << r.describe();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.describe();
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.describe();
    }
    struct stat status {};
    EXPECT_NE(stat((dir / "out.png").c_str(), &status), 0) << "a picture was written";
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
