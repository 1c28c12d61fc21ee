// SPDX-License-Identifier: Apache-2.0
// korvalx-render's threads: the pictures and files a render makes do not
// depend on how many threads made them. Run under ThreadSanitizer too.
// Usage: threads_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"

namespace korvalx::test {
namespace {

TEST(Threads, GiveTheSameBitsWithOneAndEight) {
    TempDir dir;
    write_quadrant_environment(dir / "env.exr", 1024, 512);
    for (const char* env : {"", "env"}) {
        SCOPED_TRACE(*env ? "image environment" : "calibration sky");
        for (const char* spp : {"1", "5"}) {
            std::vector<std::string> common = {"--size", "96x80", "--spp", spp, "--fov", "200"};
            if (*env) common.insert(common.end(), {"--env", dir / "env.exr"});
            auto one = common, eight = common;
            one.insert(one.end(), {"--threads", "1", "-o", dir / "one.exr"});
            eight.insert(eight.end(), {"--threads", "8", "-o", dir / "eight.exr"});
            ASSERT_EQ(render(one, dir).exit_code, 0);
            ASSERT_EQ(render(eight, dir).exit_code, 0);
            EXPECT_EQ(read_picture(dir / "one.exr").values, read_picture(dir / "eight.exr").values) << "spp " << spp;
            EXPECT_EQ(read_file(dir / "one.exr"), read_file(dir / "eight.exr")) << "the files themselves, spp " << spp;
        }
    }
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
