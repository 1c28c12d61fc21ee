// SPDX-License-Identifier: Apache-2.0
// command/: frame patterns and ranges.
#include "command/frames.h"
#include "command/pipeline.h"
#include "support/tasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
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
TEST(ThreadPlan, RenderThreadsLeaveTheDecodersTheirCores) {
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
        const ThreadPlan plan = plan_threads(c.asked, c.cores, c.reads_files_ahead);
        EXPECT_EQ(plan.workers, c.workers) << "asked " << c.asked << ", " << c.cores << " cores, ahead "
                                           << c.reads_files_ahead;
        EXPECT_EQ(plan.files_ahead, c.files_ahead) << "asked " << c.asked << ", " << c.cores << " cores";
    }
}

} // namespace
} // namespace korvalx::render
