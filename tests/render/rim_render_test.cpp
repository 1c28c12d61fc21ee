// SPDX-License-Identifier: Apache-2.0
// korvalx-render's rim: the pixels the disc's edge crosses are rendered
// again with more samples, and every other pixel keeps its bits.
// Usage: rim_render_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"

#include <cmath>
#include <string>

namespace korvalx::test {
namespace {

// The part of pixel (column, row) of a square picture `size` wide that the
// inscribed disc covers, from 64 x 64 points.
double covered_part(int column, int row, int size) {
    const double radius = size / 2.0;
    int inside = 0;
    for (int j = 0; j < 64; ++j)
        for (int i = 0; i < 64; ++i)
            inside += std::hypot(column + (i + 0.5) / 64 - radius, row + (j + 0.5) / 64 - radius) < radius;
    return inside / 4096.0;
}

struct RimCase {
    const char* name;
    std::vector<std::string> args;
    bool smoothed; // the crossed pixels are rendered again
};

class Rim : public ::testing::TestWithParam<RimCase> {};

// On a flat grey panorama: a crossed pixel's alpha is the part the disc
// covers, to within the strata's error (a straight edge through a grid of
// 4 x 4 crosses up to 7 cells), and its colour the grey times
// that alpha; every pixel the edge does not cross is bit for bit what it is
// without the rim's samples.
TEST_P(Rim, CrossedPixelsTakeThePartTheDiscCoversAndTheRestKeepTheirBits) {
    const RimCase& c = GetParam();
    TempDir dir;
    write_picture(dir / "grey.exr", 64, 32, 3, OIIO::TypeDesc::FLOAT, [](int, int, int) { return 0.25f; });
    auto rendered = [&](const std::vector<std::string>& more, const std::string& name) {
        std::vector<std::string> args = {"--env", dir / "grey.exr", "--size", "48x48", "-o", dir / name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), more.begin(), more.end());
        const CommandResult run = render(args, dir);
        EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
        return read_picture(dir / name);
    };
    const Picture plain = rendered({"--rim-samples", "1"}, "plain.exr"), got = rendered({}, "rim.exr");
    ASSERT_EQ(got.values.size(), plain.values.size()) << c.name;
    int partial = 0, crossed = 0;
    double squared_error = 0;
    for (int row = 0; row < 48; ++row) {
        for (int column = 0; column < 48; ++column) {
            const double part = covered_part(column, 47 - row, 48); // files are stored top row first
            const float* p = got.at(column, row);
            SCOPED_TRACE(std::string(c.name) + " pixel " + std::to_string(column) + "," + std::to_string(row) + " covered " +
                         std::to_string(part));
            if (!c.smoothed || part == 0.0 || part == 1.0) {
                for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(p[ch], plain.at(column, row)[ch]) << "channel " << ch;
                continue;
            }
            EXPECT_NEAR(p[3], part, 0.3);
            squared_error += (p[3] - part) * (p[3] - part);
            ++crossed;
            for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(p[ch], 0.25f * p[3], 1e-6f) << "channel " << ch;
            partial += p[3] > 0.0f && p[3] < 1.0f;
        }
    }
    if (!c.smoothed) return;
    EXPECT_GT(partial, 100) << c.name << ": the rim has partly covered pixels";
    EXPECT_LT(std::sqrt(squared_error / crossed), 0.07) << c.name << ": alpha's RMS error over " << crossed << " crossed pixels";
}

INSTANTIATE_TEST_SUITE_P(
    Rim, Rim,
    ::testing::Values(RimCase{"default", {}, true}, RimCase{"four_samples_a_pixel", {"--spp", "4"}, true},
                      RimCase{"sixty_four_at_the_rim", {"--rim-samples", "64"}, true},
                      // As many samples everywhere as at the rim: nothing more to take.
                      RimCase{"sixteen_samples_a_pixel", {"--spp", "16"}, false},
                      // Each pixel one panorama pixel's value, the rim's too.
                      RimCase{"nearest_pixel", {"--mip", "nearest"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The crossed pixels are counted by --stats.
TEST(RimStats, SayHowManyPixelsWereRenderedAgain) {
    TempDir dir;
    const CommandResult run = render({"--size", "48x48", "--stats", "-o", dir / "s.png"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_NE(run.err.find("stats: the lens's rim: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" pixels crossed, rendered again with 16 samples each"), std::string::npos) << run.err;
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
