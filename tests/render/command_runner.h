// SPDX-License-Identifier: Apache-2.0
// Running korvalx-render in tests: the command's paths, a temporary folder
// per test, the command's exit status and stderr, pictures read back
// through OpenImageIO (independent of the command's own readers), and the
// small environments the tests render.
#ifndef KORVALX_TESTS_RENDER_COMMAND_RUNNER_H
#define KORVALX_TESTS_RENDER_COMMAND_RUNNER_H

#include "support/temp_dir.h"
#include "support/test_main.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace korvalx::test {

// Set by main from the command line: the built command, library and the
// test sources' folder.
struct Paths {
    std::string render, library, source;
};
inline Paths& paths() {
    static Paths p;
    return p;
}

struct CommandResult {
    int exit_code;
    std::string err;
    std::string describe() const { return "exit " + std::to_string(exit_code) + ", stderr:\n" + err; }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs `command` through the shell; `prefix` comes before it (a pipe's
// left side, an environment assignment).
inline CommandResult run_shell(const std::string& command, const TempDir& dir) {
    const std::string err_path = dir.path() + ".stderr";
    const int status = std::system((command + " 2> " + quote(err_path)).c_str());
    CommandResult r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(err_path)};
    std::remove(err_path.c_str());
    return r;
}

// korvalx-render with `args` (quiet, the built library unless --shader is
// given); "@DIR/x" stands for x in `dir`.
inline CommandResult render(const std::vector<std::string>& args, const TempDir& dir, const std::string& before = "",
                            const std::string& after = "") {
    std::string command = before + quote(paths().render) + " --quiet";
    if (std::find(args.begin(), args.end(), "--shader") == args.end()) command += " --shader " + quote(paths().library);
    for (std::string a : args) {
        if (a.rfind("@DIR/", 0) == 0) a = dir / a.substr(5);
        command += " " + quote(a);
    }
    return run_shell(command + after, dir);
}

struct Picture {
    int width = 0, height = 0, channels = 0;
    std::vector<float> values; // every channel, as float (8-bit 0..1)
    const float* at(int column, int row) const {
        return &values[(static_cast<std::size_t>(row) * width + column) * channels];
    }
};

// Through OpenImageIO, not the command's own readers; the values as the
// file stores them (no alpha association, no colour conversion).
inline Picture read_picture(const std::string& path) {
    Picture p;
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
        return p;
    }
    const OIIO::ImageSpec header = in->spec_dimensions(0, 0);
    p.width = header.width;
    p.height = header.height;
    p.channels = header.nchannels;
    p.values.resize(static_cast<std::size_t>(p.width) * p.height * p.channels);
    EXPECT_TRUE(in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::FLOAT, p.values.data())) << path;
    return p;
}

// Writes `width` x `height` pixels of `channels` from `pixel(x, y, c)` in
// the type of `format`; the file's extension picks its format.
inline void write_picture(const std::string& path, int width, int height, int channels, OIIO::TypeDesc format,
                          const std::function<float(int, int, int)>& pixel) {
    std::vector<float> px(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) px[(static_cast<std::size_t>(y) * width + x) * channels + c] = pixel(x, y, c);
    auto out = OIIO::ImageOutput::create(path);
    OIIO::ImageSpec layout(width, height, channels, format);
    // The values are written as given: no division by alpha on the way.
    layout.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out && out->open(path, layout) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) && out->close())
        << path;
}

// An equirectangular environment unlike itself in every direction that
// matters: red over the front-right quarter, green over the front-left,
// blue over the back-right, yellow over the back-left (so a mirrored or
// turned lookup shows), darker in the lower half (so a flipped one does).
inline void write_quadrant_environment(const std::string& path, int width = 256, int height = 128) {
    write_picture(path, width, height, 3, OIIO::TypeDesc::FLOAT, [&](int x, int y, int c) {
        const bool right = x >= width / 2, front = x >= width / 4 && x < 3 * width / 4;
        const float lower = y >= height / 2 ? 0.5f : 1.0f;
        const float colours[4][3] = {{1, 1, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}}; // back-left, front-left, front-right, back-right
        const int quadrant = front ? (right ? 2 : 1) : (right ? 3 : 0);
        return colours[quadrant][c] * lower;
    });
}

// Runs the test binary's gtest main with the command's paths after the
// gtest flags: TEST_BINARY KORVALX_RENDER KORVALX_SO SOURCE_DIR.
inline int run_command_tests(int argc, char** argv) {
    return run_tests_given(argc, argv, 3, "KORVALX_RENDER KORVALX_SO SOURCE_DIR",
                           [](char** given) { paths() = Paths{given[0], given[1], given[2]}; });
}

} // namespace korvalx::test

#endif
