// SPDX-License-Identifier: Apache-2.0
// The README's shell recipes, run as the README writes them: each ```sh
// block is taken from README.md itself, its sizes scaled down where the
// point survives (every scaling must find its text, so a changed recipe
// fails here rather than running unchecked), and run with bash in a
// folder of its own with the built korvalx-render first on PATH. Each test
// then checks what the README says the recipe gives.
// Usage: readme_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"
#include "page_master.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace korvalx::test {
namespace {

std::string readme_path() { return paths().source + "/../README.md"; }

// A ```sh block of the README: its text, and where it starts.
struct Block {
    int line = 0;
    std::string text;
    std::string first_line() const { return text.substr(0, text.find('\n')); }
};

std::vector<Block> shell_blocks() {
    std::vector<Block> blocks;
    std::istringstream in(read_file(readme_path()));
    std::string line;
    int number = 0;
    Block* open = nullptr;
    while (std::getline(in, line)) {
        ++number;
        if (open == nullptr && line == "```sh") {
            blocks.push_back(Block{number + 1, ""});
            open = &blocks.back();
        } else if (open != nullptr && line.rfind("```", 0) == 0) {
            open = nullptr;
        } else if (open != nullptr) {
            open->text += line + "\n";
        }
    }
    return blocks;
}

// The one block whose first line starts with `start`.
Block block_starting(const std::string& start) {
    Block found;
    int count = 0;
    for (const Block& b : shell_blocks()) {
        if (b.first_line().rfind(start, 0) == 0) {
            found = b;
            ++count;
        }
    }
    EXPECT_EQ(count, 1) << "README blocks starting with '" << start << "'";
    return found;
}

using Changes = std::vector<std::pair<std::string, std::string>>;

// `text` with every occurrence of each `from` replaced; each must occur.
std::string changed(std::string text, const Changes& changes) {
    for (const auto& [from, to] : changes) {
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << "the recipe no longer holds '" << from << "':\n" << text;
        while (at != std::string::npos) {
            text.replace(at, from.size(), to);
            at = text.find(from, at + to.size());
        }
    }
    return text;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Runs `script` with bash in `dir`, the built command first on PATH.
CommandResult run_recipe(const std::string& script, const TempDir& dir, const std::string& path_first = "") {
    write_file(dir / "recipe.sh", script);
    const std::string path = (path_first.empty() ? "" : path_first + ":") + folder_of(paths().render) + ":$PATH";
    return run_shell("cd " + quote(dir.path()) + " && PATH=" + path + " bash -euo pipefail recipe.sh </dev/null >" +
                         quote(dir / "recipe.out"),
                     dir);
}

// What `command` prints on stdout, without its last newline.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// One line per stream of `file`: "codec|type|pixfmt|rate|duration|frames".
std::string streams_of(const std::string& file) {
    return output_of("ffprobe -v error -count_frames -show_entries "
                     "stream=codec_type,codec_name,pix_fmt,r_frame_rate,nb_read_frames,duration "
                     "-of compact=p=0:nk=1 " + quote(file));
}

// `converted` is `show` (25 fps, 2 s, sound) as a player plays it: the same
// frames and duration in H.264 yuv420p, and the same sound stream.
void expect_the_shows_streams(const std::string& converted, const std::string& show) {
    const std::string got = streams_of(converted), source = streams_of(show);
    ASSERT_EQ(source.substr(0, source.find('\n')), "h264|video|yuv420p|25/1|2.000000|50") << source;
    EXPECT_EQ(got, source) << "converted:\n" << got << "\nthe show:\n" << source;
}

const float kFront[3] = {0, 1, 0}, kBack[3] = {0, 0, 1}, kSky[3] = {1, 1, 0};

// A panorama whose front quarter (around the image's centre) is green, the
// rest blue, and its top sixth (above 60 degrees) yellow: enough to tell
// where the front and the zenith land.
void write_marked_panorama(const std::string& path, int width, int height, OIIO::TypeDesc type) {
    write_picture(path, width, height, 3, type, [&](int x, int y, int c) {
        if (y < height / 6) return kSky[c];
        return x >= 3 * width / 8 && x < 5 * width / 8 ? kFront[c] : kBack[c];
    });
}

void expect_colour(const Picture& p, int x, int y, const float* rgb, const std::string& what) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p.at(x, y)[c], rgb[c], 0.02) << what << " at " << x << "," << y << " channel " << c;
    EXPECT_EQ(p.at(x, y)[3], 1.0f) << what << " at " << x << "," << y;
}

// ------------------------------------------------------------ coverage

// Every shell block of the README is run by a test below, or by a gate of
// its own (named here with where).
TEST(Readme, EveryShellBlockIsRunByATest) {
    const std::map<std::string, std::string> starts = {
        {"./run demo", "the gates themselves: .ci/run runs ./run test"},
        {"cmake --preset library", "Readme.InstallHoldsWhatItSaysAndRuns; the configure and build lines are the library-alone and unit gates"},
        {"apt-get install", "Readme.RunTimePackagesHoldWhatTheCommandLoads"},
        {"korvalx-render --env pano.exr --size 4096x4096 --dome", "Readme.ConvertsAPanoramaAndMakesADomeMaster"},
        {"korvalx-render --env dome.png --env-projection fisheye --dome", "Readme.DomeMasterReTiltedAndWidened"},
        {"korvalx-render --env dome.png --env-projection fisheye --lens none", "Readme.SeatSeesTheFrontOfTheDome"},
        {"n=1024; i=0", "Readme.SixFacesMakeTheCubeMapLayouts"},
        {"korvalx-render --env pair.png --env-projection dfisheye", "Readme.CameraPicturesBecomeFisheyes"},
        {"korvalx-render --env dome.png --env-projection fisheye --lens equirect", "Readme.PicturesOutConvertBackAndAcross"},
        {"korvalx-render --env pano.png --size 4096x4096", "Readme.PreviewRecipeMakesADomeMaster"},
        {"korvalx-render --env shot/", "Readme.SequenceConvertsEveryFrameAndResumes"},
        {"korvalx-render --env show.mp4", "Readme.VideoFileInOneCommand"},
        {"rate=$(ffprobe", "Readme.VideoKeepsTheShowsRateDurationAndAudio"},
        {"korvalx-render --aov stmap", "Readme.StMapGivesTheRenderAtTheMapsSize"},
        {"korvalx-render --aov remap", "Readme.RemapMapsGiveTheNearestLookupAndAPlayableVideo"},
        {"KORVALX_ENV=", "Readme.FarmSubmissionIsTheArrayItDescribes"},
        {"KORVALX_OUT=dome.mp4", "Readme.FarmVideoSubmissionIsTheArrayAndItsJoin"},
    };
    for (const Block& b : shell_blocks()) {
        bool known = false;
        for (const auto& [start, where] : starts) known = known || b.first_line().rfind(start, 0) == 0;
        EXPECT_TRUE(known) << "README line " << b.line << ": no test runs the block\n" << b.text;
    }
}

// ------------------------------------------------------------- install

TEST(Readme, InstallHoldsWhatItSaysAndRuns) {
    TempDir dir;
    // The configure and build lines built this test; the install and PATH
    // lines run here, into a prefix of the test's own.
    const std::string block = block_starting("cmake --preset library").text;
    std::string script;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("cmake --install", 0) == 0 || line.rfind("export PATH", 0) == 0) script += line + "\n";
    }
    const std::string build = folder_of(folder_of(paths().render));
    script = changed(script, {{"build/release", quote(build)}, {"/opt/korvalx", quote(dir / "opt/korvalx")}});
    write_marked_panorama(dir / "pano.exr", 64, 32, OIIO::TypeDesc::HALF);
    // The examples below it then run the installed command, which finds its
    // library and format modules in the prefix.
    script += "[ \"$(command -v korvalx-render)\" = " + quote(dir / "opt/korvalx/bin/korvalx-render") + " ]\n"
              "korvalx-render --quiet --env pano.exr --size 32x32 -o out.png\n"
              "korvalx-render --quiet --size 32x32 -o page.html\n";
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    for (const char* file : {"lib/korvaLX.so", "include/korvaLX.mi", "bin/korvalx-render", "lib/korvalx/korvalx-exr.so",
                             "lib/korvalx/korvalx-oiio.so", "lib/korvalx/korvalx-ocio.so", "lib/korvalx/korvalx-video.so",
                             "README.md", "LICENSE", "farm/korvalx-shot.sbatch", "farm/korvalx-join.sbatch",
                             "farm/submit-shot.sh"}) {
        struct stat st {};
        EXPECT_EQ(stat((dir / "opt/korvalx/" + std::string(file)).c_str(), &st), 0) << file;
    }
    EXPECT_EQ(read_picture(dir / "out.png").width, 32);
    // The installed command writes the installed page.
    const PageMaster page = page_master(read_file(dir / "page.html"));
    EXPECT_TRUE(page.found && page.page == read_file(dir / "opt/korvalx/korvalx-dome.html"))
        << "the installed command's page.html is not the installed korvalx-dome.html with a master";
}

// The packages the README names hold every library the command and its
// modules load that Debian does not always have (libc, libstdc++, zlib).
TEST(Readme, RunTimePackagesHoldWhatTheCommandLoads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer build also needs the sanitizers' runtimes, which the archive does not";
#endif
    if (std::system("command -v dpkg-query >/dev/null") != 0) GTEST_SKIP() << "not a Debian system";
    const std::string line = block_starting("apt-get install").text;
    std::istringstream words(line.substr(std::string("apt-get install").size()));
    std::set<std::string> named;
    for (std::string w; words >> w;) named.insert(w);
    // A named package's own dependencies come with it.
    std::set<std::string> brought = named;
    for (const std::string& p : named) {
        const std::string depends = output_of("dpkg-query -W -f='${Depends}' " + quote(p));
        EXPECT_FALSE(depends.empty()) << p << " is not installed here, or has no dependencies";
        std::istringstream list(depends);
        for (std::string item; std::getline(list, item, ',');) {
            std::istringstream name(item);
            std::string n;
            name >> n;
            brought.insert(n.substr(0, n.find(':')));
        }
    }
    // The libraries each file names itself; what those need in turn their
    // packages bring.
    const std::string dir = folder_of(paths().render);
    for (const std::string file : {"korvalx-render", "korvalx-exr.so", "korvalx-oiio.so", "korvalx-ocio.so", "korvalx-video.so"}) {
        const std::string path = quote(dir + "/" + file);
        std::istringstream libraries(output_of("objdump -p " + path + " | awk '$1 == \"NEEDED\" { print $2 }'"));
        for (std::string library; std::getline(libraries, library);) {
            // Where the loader finds it, /usr or not (Debian 12 merges /lib into /usr/lib).
            std::string found = output_of("ldd " + path + " | awk '$1 == \"" + library + "\" { print $3 }'");
            if (found.rfind("/usr/", 0) == 0) found = found.substr(4);
            const std::string owner = output_of("dpkg -S " + quote("*" + found) + " 2>/dev/null | head -n 1 | cut -d: -f1");
            ASSERT_FALSE(owner.empty()) << file << " needs " << library << ", which no package holds";
            const std::string priority = output_of("dpkg-query -W -f='${Priority}' " + quote(owner));
            if (priority == "required" || owner == "libstdc++6" || owner == "libgcc-s1") continue;
            EXPECT_TRUE(brought.count(owner) == 1) << file << " needs " << library << " of " << owner
                                                   << ", which the README's apt-get line neither names nor brings";
        }
    }
}

// ------------------------------------------------------------ pictures

// The first examples are upright: the dome masters' zenith at the centre
// and front at the bottom, the fisheye's sky at the top.
TEST(Readme, ConvertsAPanoramaAndMakesADomeMaster) {
    TempDir dir;
    write_marked_panorama(dir / "pano.png", 256, 128, OIIO::TypeDesc::UINT8);
    write_marked_panorama(dir / "pano.exr", 256, 128, OIIO::TypeDesc::HALF);
    const std::string script =
        changed(block_starting("korvalx-render --env pano.exr --size 4096x4096 --dome").text, {{"2048x2048", "128x128"}, {"4096x4096", "128x128"}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture fisheye = read_picture(dir / "fisheye.png"), dome = read_picture(dir / "dome.png"),
                  tilted = read_picture(dir / "dome-tilted.png");
    for (const Picture* p : {&fisheye, &dome, &tilted}) {
        ASSERT_EQ(p->width, 128);
        ASSERT_EQ(p->channels, 4);
        EXPECT_EQ(p->at(0, 0)[3], 0.0f) << "transparent outside the disc";
    }
    expect_colour(fisheye, 64, 64, kFront, "the fisheye's centre: the front");
    expect_colour(fisheye, 64, 7, kSky, "the fisheye's top: the sky");
    expect_colour(dome, 64, 64, kSky, "the dome master's centre: the zenith");
    expect_colour(dome, 64, 120, kFront, "the dome master's bottom: the front");
    expect_colour(dome, 64, 7, kBack, "the dome master's top: the back");
    // A fifth of the way to the front from the centre the level dome looks
    // 72 degrees up, into the sky; the dome tilted 20 degrees looks 52 up.
    expect_colour(dome, 64, 77, kSky, "the dome master, towards the front: 72 degrees up");
    expect_colour(tilted, 64, 64, kSky, "the tilted dome master's centre: 70 degrees up");
    expect_colour(tilted, 64, 77, kFront, "the tilted dome master, towards the front: 52 degrees up");
    expect_colour(tilted, 64, 120, kFront, "the tilted dome master's bottom: the front, below the horizon");
}

// A dome master of the marked panorama, as the README's first recipe
// makes it: zenith (yellow) at the centre, front (green) at the bottom.
void write_marked_dome_master(const TempDir& dir, int size) {
    write_marked_panorama(dir / "pano.png", 4 * size, 2 * size, OIIO::TypeDesc::UINT8);
    const std::string side = std::to_string(size) + "x" + std::to_string(size);
    const CommandResult run =
        render({"--env", dir / "pano.png", "--size", side, "--rotate", "0,90,0", "--flip-y", "-o", dir / "dome.png"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
}

void expect_transparent(const Picture& p, int x, int y, const std::string& what) {
    EXPECT_EQ(p.at(x, y)[3], 0.0f) << what << " at " << x << "," << y;
}

// Pitched 60 degrees, the dome looks 30 degrees lower at the front: past
// the zenith towards the back above the centre, the front's low sky below
// it, and under the front horizon what the dome master never held. At 200
// degrees the ring beyond the master's 180 is empty.
TEST(Readme, DomeMasterReTiltedAndWidened) {
    TempDir dir;
    write_marked_dome_master(dir, 128);
    const std::string script =
        changed(block_starting("korvalx-render --env dome.png --env-projection fisheye --dome").text,
                {{"4096x4096", "128x128"}, {"-o wide.png", "--size 128x128 -o wide.png"}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    const Picture tilted = read_picture(dir / "tilted.png"), wide = read_picture(dir / "wide.png");
    ASSERT_EQ(tilted.width, 128);
    ASSERT_EQ(wide.width, 128);
    expect_colour(tilted, 64, 40, kSky, "tilted, above the centre: past the zenith");
    expect_colour(tilted, 64, 100, kFront, "tilted, below the centre: the front, 9 degrees up");
    expect_transparent(tilted, 64, 124, "tilted, at the bottom: below the master's horizon");
    expect_colour(wide, 64, 64, kSky, "wide, the centre: the zenith");
    expect_colour(wide, 64, 115, kFront, "wide, the bottom: the front, 9 degrees up");
    expect_transparent(wide, 64, 125, "wide, past the master's 180 degrees");
}

// From the dome's centre, 30 degrees up at the front, 100 degrees wide: the
// front's sky at the middle, the zenith's cap at the top edge, and below the
// spring line nothing.
TEST(Readme, SeatSeesTheFrontOfTheDome) {
    TempDir dir;
    write_marked_dome_master(dir, 256);
    const std::string script =
        changed(block_starting("korvalx-render --env dome.png --env-projection fisheye --lens none").text, {{"1280x720", "128x72"}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    const Picture seat = read_picture(dir / "seat.png");
    ASSERT_EQ(seat.width, 128);
    ASSERT_EQ(seat.height, 72);
    expect_colour(seat, 64, 36, kFront, "the middle: the front, 30 degrees up");
    expect_colour(seat, 64, 1, kSky, "the top: 64 degrees up");
    expect_transparent(seat, 64, 71, "the bottom: below the spring line");
}

// The six views stacked as ffmpeg's layouts are read back as those layouts
// into the dome master the panorama itself gives.
TEST(Readme, SixFacesMakeTheCubeMapLayouts) {
    TempDir dir;
    write_marked_panorama(dir / "pano.exr", 256, 128, OIIO::TypeDesc::HALF);
    const std::string script =
        changed(block_starting("n=1024; i=0").text, {{"n=1024", "n=32"}, {"ffmpeg ", "ffmpeg -loglevel error "}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    const Picture c6x1 = read_picture(dir / "c6x1.exr"), c3x2 = read_picture(dir / "c3x2.exr");
    EXPECT_EQ(c6x1.width, 192);
    EXPECT_EQ(c6x1.height, 32);
    EXPECT_EQ(c3x2.width, 96);
    EXPECT_EQ(c3x2.height, 64);
    for (const char* layout : {"c6x1", "c3x2"}) {
        const CommandResult dome = render({"--env", dir / (std::string(layout) + ".exr"), "--env-projection", layout, "--size",
                                           "64x64", "--rotate", "0,90,0", "--flip-y", "-o", dir / "dome.png"},
                                          dir);
        ASSERT_EQ(dome.exit_code, 0) << dome.describe();
        const Picture p = read_picture(dir / "dome.png");
        expect_colour(p, 32, 32, kSky, std::string(layout) + ": the zenith");
        expect_colour(p, 32, 58, kFront, std::string(layout) + ": the front");
        expect_colour(p, 32, 5, kBack, std::string(layout) + ": the back");
    }
}

// The preview's recipe makes the dome master the page is then given, and
// the page with that master in it (what the page shows is the browser
// tests').
TEST(Readme, PreviewRecipeMakesADomeMaster) {
    TempDir dir;
    write_marked_panorama(dir / "pano.png", 256, 128, OIIO::TypeDesc::UINT8);
    const std::string script =
        changed(block_starting("korvalx-render --env pano.png --size 4096x4096").text, {{"4096x4096", "128x128"}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture dome = read_picture(dir / "dome.png");
    ASSERT_EQ(dome.width, 128);
    expect_colour(dome, 64, 64, kSky, "the centre: the zenith");
    expect_colour(dome, 64, 120, kFront, "the bottom: the front");
    const PageMaster page = page_master(read_file(dir / "dome.html"));
    ASSERT_TRUE(page.found) << "dome.html holds no master";
    EXPECT_TRUE(page.png == read_file(dir / "dome.png")) << "dome.html does not hold dome.png";
    EXPECT_EQ(page.name, "dome.html");
}

// The gallery's captions are commands: each gives its picture's pixels.
TEST(Readme, GalleryCommandsGiveTheGalleryPictures) {
    const std::string readme = read_file(readme_path());
    const std::string mark = "](docs/gallery/";
    int count = 0;
    for (std::size_t at = readme.find(mark); at != std::string::npos; at = readme.find(mark, at + 1)) {
        const std::size_t name_end = readme.find(')', at);
        const std::string picture = readme.substr(at + 2, name_end - at - 2);
        const std::size_t open = readme.find('`', name_end), close = readme.find('`', open + 1);
        // A picture captioned in words (not a command) is made by a recipe
        // of its own, which the tests of the recipes run.
        if (readme.compare(name_end + 1, 2, " `") != 0) continue;
        const std::string command = readme.substr(open + 1, close - open - 1);
        ASSERT_EQ(command.rfind("korvalx-render ", 0), 0u) << picture << ": caption " << command;
        TempDir dir;
        // A caption may read another gallery picture by its name.
        ASSERT_EQ(std::system(("cp " + quote(paths().source + "/../docs/gallery") + "/*.png " + quote(dir.path())).c_str()), 0);
        const CommandResult run = run_recipe(command + " --quiet\n", dir);
        ASSERT_EQ(run.exit_code, 0) << command << "\n" << run.describe();
        const Picture got = read_picture(dir / "korvalx.png"), want = read_picture(paths().source + "/../" + picture);
        ASSERT_EQ(got.values.size(), want.values.size()) << picture;
        std::size_t differ = 0;
        for (std::size_t i = 0; i < got.values.size(); ++i) differ += got.values[i] != want.values[i];
        EXPECT_EQ(differ, 0u) << command << " differs from " << picture << " in " << differ << " values";
        ++count;
    }
    EXPECT_EQ(count, 5);
}

// ------------------------------------------------------- sequences, video

TEST(Readme, SequenceConvertsEveryFrameAndResumes) {
    TempDir dir;
    ASSERT_EQ(std::system(("mkdir -p " + quote(dir / "shot") + " " + quote(dir / "dome")).c_str()), 0);
    for (int n = 1; n <= 3; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "shot/pano.%04d.exr", n);
        write_picture(dir / name, 128, 64, 3, OIIO::TypeDesc::HALF,
                      [&](int x, int y, int c) { return static_cast<float>((x * (c + 1) + y * n) % 17) / 16.0f; });
    }
    const std::string script =
        changed(block_starting("korvalx-render --env shot/").text, {{"--frames 1-2400", "--frames 1-3"}, {"4096x4096", "64x64"}});
    CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    for (int n = 1; n <= 3; ++n) {
        char in[32], out[32];
        std::snprintf(in, sizeof in, "shot/pano.%04d.exr", n);
        std::snprintf(out, sizeof out, "dome/dome.%04d.png", n);
        const CommandResult still =
            render({"--env", dir / in, "--size", "64x64", "--rotate", "0,90,0", "--flip-y", "-o", dir / "still.png"}, dir);
        ASSERT_EQ(still.exit_code, 0) << still.describe();
        EXPECT_EQ(read_file(dir / out), read_file(dir / "still.png")) << out;
    }
    // The second line took the frames there are.
    EXPECT_NE(run.err.find("no --frames: taking the frames of --env shot/pano.%04d.exr that exist, 1-3 (3 frames)"),
              std::string::npos)
        << run.err;
    run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_NE(run.err.find("3 frames already existed"), std::string::npos) << run.err;
}

// A 25 fps show of 2 s with sound comes out 2 s of 25 fps with the same
// sound, in yuv420p.
TEST(Readme, VideoKeepsTheShowsRateDurationAndAudio) {
    TempDir dir;
    const std::string show = "ffmpeg -loglevel error -f lavfi -i testsrc2=size=256x128:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                             quote(dir / "show.mp4");
    ASSERT_EQ(std::system(show.c_str()), 0) << show;
    const std::string script = changed(block_starting("rate=$(ffprobe").text,
                                       {{"3840x1920", "256x128"}, {"2048x2048", "64x64"}, {"ffmpeg ", "ffmpeg -loglevel error "}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    expect_the_shows_streams(dir / "dome.mp4", dir / "show.mp4");
    EXPECT_EQ(output_of("ffprobe -v error -select_streams v:0 -show_entries "
                        "stream=width,height,color_space,color_primaries,color_transfer,color_range -of csv=p=0 " +
                        quote(dir / "dome.mp4")),
              "64,64,tv,bt709,iec61966-2-1,bt709");
    // A show of another size than the recipe says: the pipeline fails and
    // leaves the dome it made before.
    const std::string before = read_file(dir / "dome.mp4");
    const std::string wrong = changed(block_starting("rate=$(ffprobe").text,
                                      {{"3840x1920", "200x100"}, {"2048x2048", "64x64"}, {"ffmpeg ", "ffmpeg -loglevel error "}});
    const CommandResult refused = run_recipe(wrong, dir);
    EXPECT_NE(refused.exit_code, 0) << refused.describe();
    EXPECT_NE(refused.err.find("is cut short"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(dir / "dome.mp4"), before) << "the dome made before";
}

// The one-command recipe: the whole show in H.264 with its sound, its
// rate, duration and frames, tagged BT.709; and a range of its frames in
// ProRes 4444.
TEST(Readme, VideoFileInOneCommand) {
    TempDir dir;
    const std::string show = "ffmpeg -loglevel error -f lavfi -i testsrc2=size=256x128:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                             quote(dir / "show.mp4");
    ASSERT_EQ(std::system(show.c_str()), 0) << show;
    const std::string script =
        changed(block_starting("korvalx-render --env show.mp4").text, {{"2048x2048", "64x64"}, {"241-480", "11-20"}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    expect_the_shows_streams(dir / "dome.mp4", dir / "show.mp4");
    EXPECT_EQ(output_of("ffprobe -v error -select_streams v:0 -show_entries "
                        "stream=width,height,color_space,color_primaries,color_transfer,color_range -of csv=p=0 " +
                        quote(dir / "dome.mp4")),
              "64,64,tv,bt709,bt709,bt709");
    const std::string part = streams_of(dir / "dome-11-20.mov");
    EXPECT_EQ(part.substr(0, part.find('\n')), "prores|video|yuva444p12le|25/1|0.400000|10") << part;
}

// ----------------------------------------------------------------- maps

// PSNR of the colour over the pixels the map covers, leaving out those by
// the seam: where s jumps from 1 to 0 between neighbours (st_warp's filter
// follows the jump), and within a texel of it (st_warp does not wrap
// across it; a render does).
double psnr_away_from_the_seam(const Picture& a, const Picture& b, const Picture& map, int pano_width, int& counted) {
    const float texel = 1.0f / static_cast<float>(pano_width);
    double error = 0;
    counted = 0;
    for (int y = 1; y + 1 < map.height; ++y) {
        for (int x = 1; x + 1 < map.width; ++x) {
            bool seam = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) seam = seam || std::fabs(map.at(x + dx, y + dy)[0] - map.at(x, y)[0]) > 0.25f;
            const float s = map.at(x, y)[0];
            // (The render's rim pixels are smoothed; the map's are their centres.)
            if (seam || s < texel || s > 1.0f - texel || map.at(x, y)[3] != 1.0f || b.at(x, y)[3] != 1.0f) continue;
            for (int c = 0; c < 3; ++c) {
                const double d = a.at(x, y)[c] - b.at(x, y)[c];
                error += d * d;
            }
            ++counted;
        }
    }
    return error == 0 ? 999 : 10 * std::log10(3.0 * counted / error);
}

struct StMapCase {
    const char* name;
    int pano_width, pano_height, map_size;
};

class ReadmeStMap : public ::testing::TestWithParam<StMapCase> {};

// The map larger than the panorama's height (as a 4096² dome master from a
// 4096×2048 panorama), larger than the whole panorama, and smaller.
TEST_P(ReadmeStMap, GivesTheRenderAtTheMapsSize) {
    const StMapCase& c = GetParam();
    TempDir dir;
    const std::string source = "ffmpeg -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(c.pano_width) + "x" +
                               std::to_string(c.pano_height) + " -frames:v 1 " + quote(dir / "t.png") + " && oiiotool " +
                               quote(dir / "t.png") + " --colorconvert sRGB linear -o " + quote(dir / "pano.exr");
    ASSERT_EQ(std::system(source.c_str()), 0) << source;
    const std::string size = std::to_string(c.map_size) + "x" + std::to_string(c.map_size);
    const std::string script = changed(block_starting("korvalx-render --aov stmap").text, {{"2048x2048", size}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
    const CommandResult ours = render({"--env", dir / "pano.exr", "--mip", "off", "--size", size, "--fov", "200", "--rotate",
                                       "0,90,0", "--flip-y", "-o", dir / "ours.exr"},
                                      dir);
    ASSERT_EQ(ours.exit_code, 0) << ours.describe();
    const Picture dome = read_picture(dir / "dome.exr"), map = read_picture(dir / "stmap.exr"),
                  want = read_picture(dir / "ours.exr");
    ASSERT_EQ(dome.width, c.map_size) << c.name;
    ASSERT_EQ(dome.height, c.map_size) << c.name;
    ASSERT_EQ(dome.channels, 4) << c.name << ": alpha kept";
    int outside = 0;
    for (int y = 0; y < c.map_size; ++y) {
        for (int x = 0; x < c.map_size; ++x) {
            if (map.at(x, y)[3] != 0.0f) continue;
            ++outside;
            for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(dome.at(x, y)[ch], 0.0f) << c.name << ": outside at " << x << "," << y;
        }
        for (int x = 0; x < c.map_size; ++x) ASSERT_EQ(dome.at(x, y)[3], map.at(x, y)[3]) << c.name << " at " << x << "," << y;
    }
    EXPECT_GT(outside, 0) << c.name;
    int counted = 0;
    const double psnr = psnr_away_from_the_seam(dome, want, map, c.pano_width, counted);
    EXPECT_GT(counted, c.map_size * c.map_size / 2) << c.name;
    EXPECT_GT(psnr, 100.0) << c.name << ": over " << counted << " pixels";
    std::printf("%s: the ST-map recipe against the render: %.1f dB over %d pixels\n", c.name, psnr, counted);
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeStMap,
                         ::testing::Values(StMapCase{"map_taller_than_the_panorama", 256, 128, 256},
                                           StMapCase{"map_larger_than_the_panorama", 128, 64, 192},
                                           StMapCase{"map_smaller_than_the_panorama", 512, 256, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

// The still is the nearest-pixel render; the video keeps the show's frames,
// duration and sound, in yuv420p.
TEST(Readme, RemapMapsGiveTheNearestLookupAndAPlayableVideo) {
    TempDir dir;
    const std::string inputs =
        "ffmpeg -loglevel error -f lavfi -i testsrc2=size=256x128 -frames:v 1 " + quote(dir / "pano.png") +
        " && ffmpeg -loglevel error -f lavfi -i testsrc2=size=256x128:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
        "-c:v libx264 -pix_fmt yuv420p -c:a aac " + quote(dir / "show.mp4");
    ASSERT_EQ(std::system(inputs.c_str()), 0) << inputs;
    const std::string script = changed(block_starting("korvalx-render --aov remap").text,
                                       {{"3840x1920", "256x128"}, {"2048x2048", "64x64"}, {"ffmpeg ", "ffmpeg -loglevel error "}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    const CommandResult nearest = render({"--env", dir / "pano.png", "--mip", "nearest", "--size", "64x64", "--rotate", "0,90,0",
                                          "--flip-y", "-o", dir / "nearest.png"},
                                         dir);
    ASSERT_EQ(nearest.exit_code, 0) << nearest.describe();
    const Picture got = read_picture(dir / "dome.png"), want = read_picture(dir / "nearest.png");
    ASSERT_EQ(got.width, 64);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            if (want.at(x, y)[3] != 1.0f) continue;
            for (int c = 0; c < 3; ++c) ASSERT_EQ(got.at(x, y)[c], want.at(x, y)[c]) << "pixel " << x << "," << y;
        }
    }
    expect_the_shows_streams(dir / "dome.mp4", dir / "show.mp4");
}

// ------------------------------------------------------------------ farm

// Submitted through a stand-in sbatch that keeps its arguments: the shot
// of 240 frames in chunks of 8 is the array 0-29, the options after --
// reach the job script word for word, and the settings reach the tasks.
// A 360 camera's pair, a VR180 still and a photo, each made by ffmpeg's
// v360 from the marked panorama: the dome master from the pair has the
// zenith at its centre and the front at its bottom, the fisheye of VR180
// the front at its centre and nothing behind, the photo's fisheye the
// front at its centre and nothing beyond the photo's 65 degrees.
TEST(Readme, CameraPicturesBecomeFisheyes) {
    TempDir dir;
    write_marked_panorama(dir / "pano.png", 512, 256, OIIO::TypeDesc::UINT8);
    const std::string make = "ffmpeg -loglevel error -y -i pano.png -vf v360=input=e:output=";
    ASSERT_EQ(run_shell("cd " + quote(dir.path()) + " && " + make + "dfisheye:h_fov=200:v_fov=200:w=512:h=256 pair.png && " +
                            make + "hequirect:w=256:h=256 vr180.png && " + make +
                            "flat:h_fov=65:v_fov=50:w=260:h=195 -q:v 2 photo.jpg",
                        dir)
                  .exit_code,
              0);
    const std::string script = changed(block_starting("korvalx-render --env pair.png --env-projection dfisheye").text,
                                       {{"4096x4096", "128x128"}, {"2048x2048 -o front", "128x128 -o front"},
                                        {"2048x2048 --fov", "128x128 --fov"}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    const Picture dome = read_picture(dir / "dome.png"), front = read_picture(dir / "front.png"),
                  photo = read_picture(dir / "photo-fisheye.png");
    expect_colour(dome, 64, 64, kSky, "the pair's dome master, the centre: the zenith");
    expect_colour(dome, 64, 110, kFront, "the pair's dome master, the bottom: the front");
    expect_colour(dome, 64, 20, kBack, "the pair's dome master, the top: the back");
    expect_colour(front, 64, 64, kFront, "VR180's fisheye, the centre: the front");
    expect_colour(front, 20, 64, kBack, "VR180's fisheye, left of the front");
    expect_colour(photo, 64, 64, kFront, "the photo's fisheye, the centre: the front");
    expect_transparent(photo, 64, 5, "the photo's fisheye, the top: beyond the photo");
}

// The marked dome master back to a panorama, the marked panorama to a
// c3x2 cube map and that to an equi-angular one: the zenith at the top of
// the panorama and the front at its centre, below it; the front and up
// faces in their cells.
TEST(Readme, PicturesOutConvertBackAndAcross) {
    TempDir dir;
    write_marked_dome_master(dir, 128);
    write_marked_panorama(dir / "pano.exr", 512, 256, OIIO::TypeDesc::FLOAT);
    const std::string script = changed(block_starting("korvalx-render --env dome.png --env-projection fisheye --lens equirect").text,
                                       {{"4096x2048", "256x128"}, {"3072x2048 -o c3x2", "192x128 -o c3x2"},
                                        {"3072x2048 -o eac", "192x128 -o eac"}, {"1024x6144", "64x384"}});
    const CommandResult run = run_recipe(script, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    const Picture pano = read_picture(dir / "pano.png"), c3x2 = read_picture(dir / "c3x2.exr"), eac = read_picture(dir / "eac.exr");
    ASSERT_EQ(pano.width, 256);
    ASSERT_EQ(c3x2.width, 192);
    ASSERT_EQ(eac.width, 192);
    expect_colour(pano, 128, 5, kSky, "the panorama's top: the zenith");
    expect_colour(pano, 128, 50, kFront, "the panorama's centre, above the horizon: the front");
    expect_colour(pano, 20, 50, kBack, "the panorama's left edge: the back");
    expect_transparent(pano, 128, 100, "the panorama below the dome master's horizon");
    expect_colour(c3x2, 96, 96, kFront, "c3x2: the front face's centre");
    expect_colour(c3x2, 160, 32, kSky, "c3x2: the up face's centre");
    expect_colour(c3x2, 32, 32, kBack, "c3x2: the right face's centre");
    expect_colour(eac, 96, 32, kFront, "eac: the front face's centre");
    expect_colour(eac, 160, 96, kSky, "eac: the up face's centre");
    const Picture front = read_picture(dir / "face_nz.exr"), up = read_picture(dir / "face_py.exr");
    ASSERT_EQ(front.width, 64);
    ASSERT_EQ(front.height, 64);
    expect_colour(front, 32, 32, kFront, "face_nz: the front face's centre");
    expect_colour(up, 32, 32, kSky, "face_py: the up face's centre");
}

TEST(Readme, FarmSubmissionIsTheArrayItDescribes) {
    TempDir dir;
    const std::string shot = dir / "shots/sq12 sh040";
    ASSERT_EQ(std::system(("mkdir -p " + quote(shot + "/dome") + " " + quote(dir / "bin")).c_str()), 0);
    for (const char* frame : {"pano.1001.exr", "pano.1240.exr"}) {
        write_marked_panorama(shot + "/" + frame, 64, 32, OIIO::TypeDesc::HALF);
    }
    write_file(dir / "bin/sbatch", "#!/bin/sh\nprintf '%s\\n' \"$@\" > sbatch.args\nenv | grep '^KORVALX_' | sort > sbatch.env\n"
                                   "echo 'Submitted batch job 4242'\n");
    ASSERT_EQ(chmod((dir / "bin/sbatch").c_str(), 0755), 0);
    const std::string script = changed(block_starting("KORVALX_ENV=").text,
                                       {{"/opt/korvalx/bin/korvalx-render", quote(paths().render)},
                                        {"farm/submit-shot.sh", quote(paths().source + "/../farm/submit-shot.sh")}});
    const CommandResult run = run_recipe(script, dir, dir / "bin");
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    EXPECT_EQ(read_file(dir / "recipe.out"), "Submitted batch job 4242\n");
    const std::string job_script = paths().source + "/../farm/korvalx-shot.sbatch";
    const std::string real_job_script = output_of("readlink -f " + quote(job_script));
    std::string args = read_file(dir / "sbatch.args");
    const std::size_t at = args.find(real_job_script);
    if (at != std::string::npos) args.replace(at, real_job_script.size(), "JOB");
    EXPECT_EQ(args, "--export=ALL\n--array=0-29\n--partition=render\n-c\n16\nJOB\n--size\n4096x4096\n--fov\n180\n--rotate\n"
                    "0,90,0\n--flip-y\n--spp\n4\n");
    EXPECT_EQ(read_file(dir / "sbatch.env"),
              "KORVALX_CHUNK=8\nKORVALX_ENV=shots/sq12 sh040/pano.%04d.exr\nKORVALX_FIRST=1001\nKORVALX_LAST=1240\n"
              "KORVALX_OUT=shots/sq12 sh040/dome/dome.%04d.png\nKORVALX_RENDER=" + paths().render + "\nKORVALX_STEP=1\n");
}

// A video shot: its frames counted from the video (50 at 25 fps in 2 s, so
// chunks of 20 are the array 0-2), the array submitted, then the join that
// waits for it, each with the sbatch options.
TEST(Readme, FarmVideoSubmissionIsTheArrayAndItsJoin) {
    TempDir dir;
    ASSERT_EQ(std::system(("mkdir -p " + quote(dir / "bin")).c_str()), 0);
    const std::string show = "ffmpeg -loglevel error -f lavfi -i testsrc2=size=256x128:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                             quote(dir / "show.mp4");
    ASSERT_EQ(std::system(show.c_str()), 0) << show;
    // Each call's arguments and settings in files of their own; job ids 4242 on.
    write_file(dir / "bin/sbatch", "#!/bin/sh\nn=$(ls sbatch.*.args 2>/dev/null | wc -l)\n"
                                   "printf '%s\\n' \"$@\" > sbatch.$n.args\nenv | grep '^KORVALX_' | sort > sbatch.$n.env\n"
                                   "echo $((4242 + n))\n");
    ASSERT_EQ(chmod((dir / "bin/sbatch").c_str(), 0755), 0);
    const std::string script = changed(block_starting("KORVALX_OUT=dome.mp4").text,
                                       {{"/opt/korvalx/bin/korvalx-render", quote(paths().render)},
                                        {"KORVALX_CHUNK=240", "KORVALX_CHUNK=20"},
                                        {"4096x4096", "64x64"},
                                        {"farm/submit-shot.sh", quote(paths().source + "/../farm/submit-shot.sh")}});
    const CommandResult run = run_recipe(script, dir, dir / "bin");
    ASSERT_EQ(run.exit_code, 0) << run.describe() << "\n" << script;
    EXPECT_EQ(read_file(dir / "recipe.out"), "Submitted batch job 4242 (the chunks of dome.mp4)\n"
                                             "Submitted batch job 4243 (joins them into dome.mp4 once they are all done)\n");
    const std::string farm = output_of("readlink -f " + quote(paths().source + "/../farm"));
    auto args = [&](const std::string& file) {
        std::string text = read_file(dir / file);
        for (std::size_t at; (at = text.find(farm)) != std::string::npos;) text.replace(at, farm.size(), "FARM");
        return text;
    };
    EXPECT_EQ(args("sbatch.0.args"), "--parsable\n--export=ALL\n--array=0-2\n--partition=render\n-c\n16\n"
                                     "FARM/korvalx-shot.sbatch\n--size\n64x64\n--rotate\n0,90,0\n--flip-y\n");
    EXPECT_EQ(args("sbatch.1.args"), "--parsable\n--export=ALL\n--job-name=korvalx-join\n--output=korvalx-join-%j.log\n"
                                     "--partition=render\n-c\n16\n--dependency=afterok:4242\n--kill-on-invalid-dep=yes\n"
                                     "FARM/korvalx-join.sbatch\n");
    const std::string settings = "KORVALX_CHUNK=20\nKORVALX_ENV=show.mp4\nKORVALX_FIRST=1\nKORVALX_LAST=50\n"
                                 "KORVALX_OUT=dome.mp4\nKORVALX_RENDER=" + paths().render +
                                 "\nKORVALX_SHOT_SCRIPT=FARM/korvalx-shot.sbatch\nKORVALX_STEP=1\n";
    EXPECT_EQ(args("sbatch.0.env"), settings);
    EXPECT_EQ(args("sbatch.1.env"), settings);
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
