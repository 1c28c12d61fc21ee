// SPDX-License-Identifier: Apache-2.0
// command/: frame patterns and ranges, the options a kept plan is made for.
#include "command/frames.h"
#include "command/options.h"
#include "command/pipeline.h"
#include "support/tasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace korvalx::render {
namespace {

using korvalx::test::SerialTasks;

// -------------------------------------------------------------- frames

TEST(FramePattern, PutsTheNumberWhereThePatternSays) {
    struct Case {
        const char* pattern;
        int frame;
        const char* name;
    } const cases[] = {
        {"pano.%04d.exr", 12, "pano.0012.exr"}, {"pano.####.png", 7, "pano.0007.png"},
        {"p%d.png", 123, "p123.png"},           {"shot_01/p.%06d.tif", 5, "shot_01/p.000005.tif"},
        {"a.%04d.b.##.png", 3, "a.%04d.b.03.png"}, {"p.##.png", 1234, "p.1234.png"},
        // As printf and ffmpeg name them: the width counts the minus sign.
        {"p.%04d.png", -5, "p.-005.png"},
        // Wider than any number: every digit kept, so frames keep their own names.
        {"p.########################################.png", 42,
         "p.0000000000000000000000000000000000000042.png"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(FramePattern::holds_pattern(c.pattern)) << c.pattern;
        EXPECT_EQ(FramePattern(c.pattern).name_of(c.frame), c.name) << c.pattern;
    }
    for (const char* plain : {"pano.exr", "100%.png", "%x.png"}) EXPECT_FALSE(FramePattern::holds_pattern(plain)) << plain;
}

TEST(FrameRange, ReadsFirstLastAndStepOrRefusesNamingTheFlag) {
    EXPECT_EQ(parse_frame_range("1-4"), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(parse_frame_range("10-20x5"), (std::vector<int>{10, 15, 20}));
    EXPECT_EQ(parse_frame_range("7"), (std::vector<int>{7}));
    EXPECT_EQ(parse_frame_range("-2-1"), (std::vector<int>{-2, -1, 0, 1}));
    for (const char* bad : {"", "5-1", "1-10x0", "a-b", "1-", "1-1000000000"}) {
        try {
            parse_frame_range(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("--frames ", 0), 0u) << e.what();
        }
    }
}

// A sequence of files read on every core leaves the frames decoding ahead
// their own cores; --threads is taken as asked, and a still or two cores
// render on all of them.
TEST(ThreadShare, RenderThreadsLeaveTheDecodersTheirCores) {
    struct Case {
        unsigned asked, cores;
        bool reads_files_ahead;
        unsigned workers;
        std::size_t files_ahead;
    };
    const Case cases[] = {
        {0, 15, true, 12, 3}, {0, 15, false, 15, 3}, {15, 15, true, 15, 3}, {0, 8, true, 6, 2},
        {0, 4, true, 3, 1},   {0, 2, true, 2, 1},    {0, 1, true, 1, 1},    {1, 15, true, 1, 1},
        {0, 0, true, 1, 1},   {0, 64, true, 61, 3},
    };
    for (const Case& c : cases) {
        const ThreadShare share = share_threads(c.asked, c.cores, c.reads_files_ahead);
        EXPECT_EQ(share.workers, c.workers) << "asked " << c.asked << ", " << c.cores << " cores, ahead "
                                           << c.reads_files_ahead;
        EXPECT_EQ(share.files_ahead, c.files_ahead) << "asked " << c.asked << ", " << c.cores << " cores";
    }
}

// ------------------------------------------------- options and the key

// Two values of each option that takes one, both accepted.
const std::map<std::string, std::pair<std::string, std::string>>& example_values() {
    static const std::map<std::string, std::pair<std::string, std::string>> values = {
        {"--shader", {"a/korvaLX.so", "b/korvaLX.so"}},
        {"--declare", {"a/korvaLX.mi", "b/korvaLX.mi"}},
        {"--size", {"16x16", "32x16"}},
        {"--spp", {"2", "4"}},
        {"--rim-samples", {"4", "9"}},
        {"--threads", {"2", "3"}},
        {"--env", {"p.png", "p.%04d.png"}},
        {"--mip", {"off", "nearest"}},
        {"--env-projection", {"c3x2", "fisheye"}},
        {"--env-fov", {"200", "180"}},
        {"--env-face-order", {"fbrlud", "rludfb"}},
        {"--env-face-rotation", {"012301", "000000"}},
        {"--lens", {"none", "none"}},
        {"--pinhole-fov", {"60", "90"}},
        {"--rotate", {"0,10,0", "0,0,10"}},
        {"--dome", {"10", "20"}},
        {"--env-layer", {"beauty", "diffuse"}},
        {"--exposure", {"1", "-2"}},
        {"--display", {"sRGB", "P3"}},
        {"--view", {"Filmic", "Standard"}},
        {"--video-codec", {"hevc", "ffv1"}},
        {"--crf", {"18", "23"}},
        {"--fov", {"200", "180"}},
        {"--dir-offset", {"0,0,1", "0,1,0"}},
        {"--param", {"fov=200", "fov=180"}},
        {"--connect", {"fov=200", "fov=180"}},
        {"--aov", {"direction", "stmap"}},
        {"-o", {"d.exr", "d.%04d.png"}},
        {"--output", {"d.exr", "d.%04d.png"}},
        {"--max-env-pixels", {"1000", "2000"}},
        {"--colorspace-in", {"linear", "raw"}},
        {"--colorspace-out", {"linear", "raw"}},
        {"--frames", {"1-2", "1-4x2"}},
        {"--env-raw", {"4x2:rgb24", "4x2:rgb48le"}},
        {"--out-raw", {"rgb24", "rgba"}},
        {"--remap-source", {"8x4", "16x8"}},
        {"--bits", {"16", "8"}},
        {"--exr-compression", {"piz", "none"}},
    };
    return values;
}

std::string keyed(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"korvalx-render"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    return keyed_options(parse_options(static_cast<int>(argv.size()), argv.data()));
}

// Every option of the table: one that reaches the rays or the lookups
// changes the key a plan is kept under, each of its values another way;
// one that reaches neither leaves it as it was. A new option needs its
// values here, so that it is tried too.
TEST(KeyedOptions, EveryOptionThatReachesTheRaysOrLookupsChangesTheKeyAndNoOtherDoes) {
    const std::vector<std::string> base = {"--size", "64x64", "--fov", "180"};
    const std::string base_key = keyed(base);
    EXPECT_FALSE(base_key.empty());
    for (const OptionFacts& option : every_option()) {
        std::vector<std::string> first = base, second = base;
        first.push_back(option.name), second.push_back(option.name);
        bool two_values = false;
        if (option.takes_value) {
            const auto values = example_values().find(option.name);
            ASSERT_NE(values, example_values().end()) << option.name << ": give it two values in example_values()";
            first.push_back(values->second.first), second.push_back(values->second.second);
            two_values = values->second.first != values->second.second;
        }
        const std::string with_first = keyed(first), with_second = keyed(second);
        const bool reaches = option.reaches != Reaches::neither;
        EXPECT_EQ(with_first != base_key, reaches) << option.name << " (reaches the rays or lookups: " << reaches << ")";
        if (two_values) {
            EXPECT_EQ(with_first != with_second, reaches) << option.name << " given " << first.back() << " and "
                                                          << second.back();
        }
        // Given again, it is keyed again: what counts is what was given.
        std::vector<std::string> twice = first;
        twice.insert(twice.end(), first.begin() + static_cast<std::ptrdiff_t>(base.size()), first.end());
        EXPECT_EQ(keyed(twice) != with_first, reaches) << option.name << " given twice";
    }
}

// The key follows the order given, as the options take effect in it (the
// last --param of a name is the one the shader sees).
TEST(KeyedOptions, FollowTheOrderGivenAndTellTheirValuesApart) {
    EXPECT_NE(keyed({"--param", "fov=180", "--param", "fov=200"}), keyed({"--param", "fov=200", "--param", "fov=180"}));
    EXPECT_NE(keyed({"--param", "a=bc"}), keyed({"--param", "ab=c"}));
    EXPECT_EQ(keyed({"--threads", "2", "--size", "64x64", "-o", "a.png"}), keyed({"--size", "64x64", "--quiet"}));
}

} // namespace
} // namespace korvalx::render
