// SPDX-License-Identifier: Apache-2.0
// -o NAME.html: the dome preview page as installed, with the dome master
// the same run writes as -o NAME.png inside it, named, and at the lens's
// field of view; written whole or not at all. (What the page shows of it
// is the browser tests', browser_written_page.)
#include "command_runner.h"
#include "page_master.h"

#include <string>
#include <vector>

namespace korvalx::test {
namespace {

std::string installed_page() { return read_file(paths().source + "/../preview/korvalx-dome.html"); }

const std::vector<std::string> kDome = {"--size", "48x48", "--spp", "2", "--rotate", "0,90,0", "--flip-y"};

struct PageCase {
    const char* name;
    std::vector<std::string> args;
    std::string output;     // the page's file name
    std::string name_attr;  // data-name as written
    std::string fov_attr;   // data-fov as written
    bool lens = true;       // through the korvaLX lens, as a dome master; else the renderer's own camera
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

// korvalx-render with `args`; without the lens, the built library is not
// named either (--lens none takes no --shader).
CommandResult run_page(const std::vector<std::string>& args, const TempDir& dir, bool lens) {
    if (lens) return render(args, dir);
    std::string command = quote(paths().render) + " --quiet";
    for (const std::string& a : args) command += " " + quote(a);
    return run_shell(command, dir);
}

class PreviewPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(PreviewPage, HoldsThePictureOfTheRunNamedAndAtTheLensFov) {
    const PageCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = c.lens ? kDome : std::vector<std::string>{"--size", "48x32"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> page_args = args, png_args = args;
    page_args.insert(page_args.end(), {"-o", dir / c.output});
    png_args.insert(png_args.end(), {"-o", dir / "same.png"});
    const CommandResult page_run = run_page(page_args, dir, c.lens), png_run = run_page(png_args, dir, c.lens);
    ASSERT_EQ(page_run.exit_code, 0) << page_run.describe();
    ASSERT_EQ(png_run.exit_code, 0) << png_run.describe();
    const PageMaster m = page_master(read_file(dir / c.output));
    ASSERT_TRUE(m.found) << c.name << ": no master's element in " << c.output;
    EXPECT_EQ(m.name, c.name_attr) << c.name;
    EXPECT_EQ(m.fov, c.fov_attr) << c.name;
    EXPECT_TRUE(m.png == read_file(dir / "same.png")) << c.name << ": the page's PNG (" << m.png.size()
                                                       << " bytes) is not the one -o same.png writes";
    EXPECT_TRUE(m.page == installed_page()) << c.name << ": the page around the master is not preview/korvalx-dome.html";
    EXPECT_EQ(dir.files(), (std::vector<std::string>{c.output, "same.png"})) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PreviewPage,
    ::testing::Values(
        PageCase{"declared_fov", {}, "page.html", "page.html", "180"},
        PageCase{"fov_220", {"--fov", "220"}, "page.html", "page.html", "220"},
        PageCase{"fov_mirrored_by_param", {"--param", "fov=-180"}, "page.html", "page.html", "-180"},
        PageCase{"fov_connected", {"--connect", "fov=200"}, "page.html", "page.html", "200"},
        PageCase{"last_fov_given_counts", {"--fov", "90", "--param", "fov=250.5"}, "page.html", "page.html", "250.5"},
        // A pinhole picture has no field of view of the lens's kind.
        PageCase{"pinhole_camera_none", {"--lens", "none"}, "page.html", "page.html", "", false},
        PageCase{"name_made_safe", {}, "a&\"b'<c>.html", "a&amp;&quot;b&#39;&lt;c&gt;.html", "180"},
        PageCase{"htm_in_capitals", {}, "PAGE.HTM", "PAGE.HTM", "180"}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

// A page cut short by a file-size limit leaves the page that was there, and
// no temporary file.
TEST(PreviewPageWrite, CutShortLeavesTheOldPage) {
    TempDir dir;
    write_file(dir / "page.html", "previous page");
    std::vector<std::string> args = kDome;
    args.insert(args.end(), {"-o", dir / "page.html"});
    const CommandResult run = render(args, dir, "ulimit -f 40; ");
    EXPECT_NE(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.err.rfind("korvalx-render: -o " + (dir / "page.html") + ": ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
    EXPECT_EQ(dir.files(), std::vector<std::string>{"page.html"});
    EXPECT_EQ(read_file(dir / "page.html"), "previous page");
}

// A sequence writes a page a frame, each named after its own file.
TEST(PreviewPageWrite, EachFrameOfASequenceIsAPage) {
    TempDir dir;
    std::vector<std::string> args = {"--size", "16x16", "--env", "-", "--env-raw", "8x4:rgb24", "-o", dir / "dome.%02d.html"};
    const CommandResult run = render(args, dir, "head -c 192 /dev/zero | ");
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"dome.01.html", "dome.02.html"}));
    for (const char* frame : {"dome.01.html", "dome.02.html"}) {
        const PageMaster m = page_master(read_file(dir / frame));
        EXPECT_TRUE(m.found && m.name == frame && m.page == installed_page()) << frame << " names " << m.name;
    }
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
