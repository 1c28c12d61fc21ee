// SPDX-License-Identifier: Apache-2.0
// Environments beyond panoramas, end to end: cube maps in every layout and
// as six files, fisheye pictures (dome masters) and the renderer's own
// pinhole camera. Point lookups of known texels, round trips, pictures
// ffmpeg's v360 writes, sequences and pipes, and every refusal.
// Usage: projection_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace korvalx::test {
namespace {

constexpr double kPi = 3.141592653589793;

// Values passed through unchanged, so a texel's code comes back as it is.
const std::vector<std::string> kRaw = {"--colorspace-in", "raw", "--colorspace-out", "raw"};
const std::vector<std::string> kDome = {"--rotate", "0,90,0", "--flip-y"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// korvalx-render as render() runs it, but with the renderer's own camera
// (--lens none) no library is named: the command refuses one then.
CommandResult run_render(const std::vector<std::string>& args, const TempDir& dir, const std::string& before = "") {
    if (std::find(args.begin(), args.end(), "--lens") == args.end()) return render(args, dir, before);
    std::string command = before + quote(paths().render) + " --quiet";
    for (std::string a : args) {
        if (a.rfind("@DIR/", 0) == 0) a = dir / a.substr(5);
        command += " " + quote(a);
    }
    return run_shell(command, dir);
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A picture whose every texel says where it is: red its column, green its
// row (8-bit codes), blue 200.
void write_addressed(const std::string& path, int width, int height) {
    write_picture(path, width, height, 3, OIIO::TypeDesc::UINT8, [](int x, int y, int c) {
        return (c == 0 ? x : c == 1 ? y : 200) / 255.0f;
    });
}

// The unit direction of an equirectangular pixel centre.
std::array<double, 3> equirect_direction(int x, int y, int width, int height) {
    const double longitude = ((x + 0.5) / width - 0.5) * 2.0 * kPi, latitude = (0.5 - (y + 0.5) / height) * kPi;
    return {std::sin(longitude) * std::cos(latitude), std::sin(latitude), -std::cos(longitude) * std::cos(latitude)};
}

// A panorama coloured by direction (so any turned or mirrored face shows),
// with stripes of about `period` pixels over it (so a seam or a blurred
// edge shows); 16-bit.
void write_direction_panorama(const std::string& path, int width, int height, double period) {
    write_picture(path, width, height, 3, OIIO::TypeDesc::UINT16, [&](int x, int y, int c) {
        const std::array<double, 3> d = equirect_direction(x, y, width, height);
        const double k = 2.0 * kPi * width / (2.0 * kPi * period);
        const double stripes = period > 0 ? 0.12 * std::sin(k * d[0] + 0.7 * k * d[1]) * std::sin(k * d[2] - 0.4 * k * d[1]) : 0.0;
        return static_cast<float>(0.5 + 0.3 * d[static_cast<std::size_t>(c)] + stripes);
    });
}

// The face (px nx py ny pz nz as 0..5) of the direction a dome master's
// pixel shows, or -1 outside radius `rim`.
int dome_face(int i, int j, int size, double rim, double* radius = nullptr) {
    const double u = 2.0 * (i + 0.5) / size - 1.0, v = 1.0 - 2.0 * (j + 0.5) / size;
    const double r = std::sqrt(u * u + v * v);
    if (radius != nullptr) *radius = r;
    if (!(r < rim)) return -1;
    const double theta = r * kPi / 2.0, k = r > 0 ? std::sin(theta) / r : 0.0;
    const double d[3] = {u * k, std::cos(theta), v * k};
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
        if (std::fabs(d[a]) > std::fabs(d[axis])) axis = a;
    }
    return 2 * axis + (d[axis] < 0 ? 1 : 0);
}

const char* const kFaceNames[] = {"px", "nx", "py", "ny", "pz", "nz"};

// PSNR of two pictures' RGB over the dome master's disc (r < 0.97): in all,
// the worst of its 8-pixel rings, and per face its interior and its edges
// (pixels within 3 of another face), each edge named by its two faces.
struct DomeAgreement {
    double all = 0, worst_ring = 0, rim = 0;
    std::map<std::string, double> interiors, edges;
    std::string describe() const {
        std::string s = "inside the disc " + std::to_string(all) + " dB, worst ring " + std::to_string(worst_ring) +
                        " dB, rim (r 0.9-0.97) " + std::to_string(rim) + " dB";
        for (const auto& [name, db] : interiors) s += "; " + name + " interior " + std::to_string(db);
        for (const auto& [name, db] : edges) s += "; seam " + name + " " + std::to_string(db);
        return s;
    }
};

double psnr(double squared, double count) { return count > 0 ? 10.0 * std::log10(count / std::max(squared, 1e-30)) : 999; }

DomeAgreement compare_domes(const Picture& a, const Picture& b) {
    DomeAgreement out;
    const int n = a.width;
    std::map<std::string, std::pair<double, double>> interiors, edges;
    std::vector<std::pair<double, double>> rings(static_cast<std::size_t>(n / 16 + 1));
    double sum = 0, count = 0, rim_sum = 0, rim_count = 0;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            double r = 0;
            const int face = dome_face(i, j, n, 0.97, &r);
            if (face < 0) continue;
            double e = 0;
            for (int c = 0; c < 3; ++c) {
                const double d = 255.0 * (a.at(i, j)[c] - b.at(i, j)[c]);
                e += d * d / (255.0 * 255.0 * 3.0);
            }
            sum += e, count += 1;
            auto& ring = rings[static_cast<std::size_t>(r * n / 2 / 8)];
            ring.first += e, ring.second += 1;
            if (r >= 0.9) rim_sum += e, rim_count += 1;
            int other = face;
            for (int dj = -3; dj <= 3 && other == face; ++dj) {
                for (int di = -3; di <= 3 && other == face; ++di) {
                    const int f = dome_face(i + di, j + dj, n, 2.0);
                    if (f >= 0 && f != face) other = f;
                }
            }
            auto& slot = other == face ? interiors[kFaceNames[face]]
                                       : edges[std::string(kFaceNames[std::min(face, other)]) + "|" + kFaceNames[std::max(face, other)]];
            slot.first += e, slot.second += 1;
        }
    }
    out.all = psnr(sum, count);
    out.rim = psnr(rim_sum, rim_count);
    out.worst_ring = 999;
    for (const auto& ring : rings) {
        if (ring.second > 0) out.worst_ring = std::min(out.worst_ring, psnr(ring.first, ring.second));
    }
    for (const auto& [name, v] : interiors) out.interiors[name] = psnr(v.first, v.second);
    for (const auto& [name, v] : edges) out.edges[name] = psnr(v.first, v.second);
    return out;
}

// --------------------------------------------------------- point lookups

struct PointCase {
    const char* name;
    const char* projection;
    int width, height;
    double yaw, pitch; // the pinhole's one ray, 1x1
    int column, row;   // the texel it must read
};

void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }

class PointLookups : public ::testing::TestWithParam<PointCase> {};

// Each direction, point-sampled (--mip nearest) through the renderer's own
// camera at 1x1, reads the texel it must; the picture's texels carry their
// own addresses. Faces of 5 texels (a face's centre is a texel's centre).
TEST_P(PointLookups, ReadTheTexelTheDirectionFalls) {
    const PointCase& c = GetParam();
    TempDir dir;
    const std::string projection = c.projection;
    std::string env = dir / "env.png";
    if (projection == "cube") {
        for (int f = 0; f < 6; ++f) {
            // Each face's texels carry the face in their rows: row + 5 * face.
            write_picture(dir / (std::string("face_") + kFaceNames[f] + ".png"), 5, 5, 3, OIIO::TypeDesc::UINT8,
                          [f](int x, int y, int ch) { return (ch == 0 ? x : ch == 1 ? y + 5 * f : 200) / 255.0f; });
        }
        env = dir / "face_{face}.png";
    } else {
        write_addressed(env, c.width, c.height);
    }
    char rotate[64];
    std::snprintf(rotate, sizeof rotate, "%.17g,%.17g,0", c.yaw, c.pitch);
    const CommandResult run = run_render(with(kRaw, {"--env", env, "--env-projection", projection, "--lens", "none",
                                                 "--size", "1x1", "--rotate", rotate, "--mip", "nearest", "-o", "@DIR/o.png"}),
                                     dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture p = read_picture(dir / "o.png");
    ASSERT_EQ(p.width, 1);
    const int column = static_cast<int>(std::lround(p.at(0, 0)[0] * 255)), row = static_cast<int>(std::lround(p.at(0, 0)[1] * 255));
    EXPECT_EQ(column, c.column) << c.name << ": yaw " << c.yaw << " pitch " << c.pitch << " read texel " << column << ","
                                << row << ", expected " << c.column << "," << c.row;
    EXPECT_EQ(row, c.row) << c.name << ": yaw " << c.yaw << " pitch " << c.pitch << " read texel " << column << "," << row
                          << ", expected " << c.column << "," << c.row;
}

// The direction yaw -30 (right), pitch 20 (up) lies on the front face at
// x/|z| = 0.577, y/|z| = 0.42: in a view of the front, 3 of 5 across, 1
// down; mirrored (2, 1) in OpenGL's nz face. Pitch 60, yaw -30 on the up
// face: right of centre and towards the front.
const PointCase kPointCases[] = {
    {"c3x2_front", "c3x2", 15, 10, 0, 0, 7, 7},
    {"c3x2_right", "c3x2", 15, 10, -90, 0, 2, 2},
    {"c3x2_left", "c3x2", 15, 10, 90, 0, 7, 2},
    {"c3x2_up", "c3x2", 15, 10, 0, 90, 12, 2},
    {"c3x2_down", "c3x2", 15, 10, 0, -90, 2, 7},
    {"c3x2_back", "c3x2", 15, 10, 180, 0, 12, 7},
    {"c3x2_front_right_up", "c3x2", 15, 10, -30, 20, 8, 6},
    {"c3x2_up_towards_front_right", "c3x2", 15, 10, -30, 60, 13, 3},
    {"c6x1_back", "c6x1", 30, 5, 180, 0, 27, 2},
    {"c6x1_front_right_up", "c6x1", 30, 5, -30, 20, 23, 1},
    {"c1x6_down", "c1x6", 5, 30, 0, -90, 2, 17},
    {"c1x6_front_right_up", "c1x6", 5, 30, -30, 20, 3, 21},
    {"cross_back", "cross", 20, 15, 180, 0, 7, 7},
    {"cross_front", "cross", 20, 15, 0, 0, 17, 7},
    {"cross_up", "cross", 20, 15, 0, 90, 7, 2},
    {"cross_front_right_up", "cross", 20, 15, -30, 20, 16, 6},
    // Equi-angular, 21x14: cells 5.667 x 3 between 2-pixel borders.
    {"eac_front", "eac", 21, 14, 0, 0, 10, 3},
    {"eac_left", "eac", 21, 14, 90, 0, 4, 3},
    {"eac_back", "eac", 21, 14, 180, 0, 10, 10},
    {"eac_up", "eac", 21, 14, 0, 90, 16, 10},
    // Six files: the face shows in the row (row + 5 * face).
    {"cube_front", "cube", 5, 5, 0, 0, 2, 27},
    {"cube_right", "cube", 5, 5, -90, 0, 2, 2},
    {"cube_up", "cube", 5, 5, 0, 90, 2, 12},
    {"cube_front_right_up", "cube", 5, 5, -30, 20, 1, 26},
    {"cube_up_towards_front_right", "cube", 5, 5, -30, 60, 3, 11},
    // A dome master 9 x 9: up at the centre, front at the bottom rim,
    // right at the right; 45 degrees up is half way out.
    {"fisheye_zenith_centre", "fisheye", 9, 9, 0, 90, 4, 4},
    {"fisheye_front_horizon_bottom", "fisheye", 9, 9, 0, 0.5, 4, 8},
    {"fisheye_back_horizon_top", "fisheye", 9, 9, 180, 0.5, 4, 0},
    {"fisheye_right_horizon_right", "fisheye", 9, 9, -90, 0.5, 8, 4},
    {"fisheye_front_45_half_way_down", "fisheye", 9, 9, 0, 45, 4, 6},
    // Two lenses of 180 degrees in 18 x 9: the front lens right, centre
    // (13.5, 4.5); the back lens left, mirrored, centre (4.5, 4.5). 80
    // degrees from an axis is 8/9 of the way out.
    {"dfisheye_front_centre_right", "dfisheye", 18, 9, 0, 0, 13, 4},
    {"dfisheye_back_centre_left", "dfisheye", 18, 9, 180, 0, 4, 4},
    {"dfisheye_right_80_on_the_front_lens", "dfisheye", 18, 9, -80, 0, 17, 4},
    {"dfisheye_left_80_from_the_back_mirrored", "dfisheye", 18, 9, 100, 0, 8, 4},
    {"dfisheye_up_60_on_the_front_lens", "dfisheye", 18, 9, 0, 60, 13, 1},
    // Half VR180 9 x 9: -90 to 90 degrees across, 90 to -90 down.
    {"hequirect_front", "hequirect", 9, 9, 0, 0, 4, 4},
    {"hequirect_right_45", "hequirect", 9, 9, -45, 0, 6, 4},
    {"hequirect_up_45", "hequirect", 9, 9, 0, 45, 4, 2},
    // Flat 9 x 9, 90 degrees across: tan 30 = 0.577 right, tan 20 = 0.364 up.
    {"flat_front", "flat", 9, 9, 0, 0, 4, 4},
    {"flat_right_30_up_20", "flat", 9, 9, -30, 20, 7, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, PointLookups, ::testing::ValuesIn(kPointCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EdgeCase {
    const char* name;
    double yaw, pitch;
    float red, green; // the blend of the texels either side, in 8-bit codes
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class EdgeLookups : public ::testing::TestWithParam<EdgeCase> {};

// A bilinear lookup on a face's edge blends the texel on this side with the
// one the cube continues onto on the next face, wherever the layout keeps
// it: no seam. c3x2 faces of 5 texels, --mip off.
TEST_P(EdgeLookups, BlendTheTexelsEitherSideOfAFaceEdge) {
    const EdgeCase& c = GetParam();
    TempDir dir;
    write_addressed(dir / "env.png", 15, 10);
    char rotate[64];
    std::snprintf(rotate, sizeof rotate, "%.17g,%.17g,0", c.yaw, c.pitch);
    const CommandResult run = run_render(with(kRaw, {"--env", "@DIR/env.png", "--env-projection", "c3x2", "--lens", "none",
                                                     "--size", "1x1", "--rotate", rotate, "--mip", "off", "-o", "@DIR/o.exr"}),
                                         dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture p = read_picture(dir / "o.exr");
    EXPECT_NEAR(p.at(0, 0)[0] * 255.0f, c.red, 1e-3f) << c.name;
    EXPECT_NEAR(p.at(0, 0)[1] * 255.0f, c.green, 1e-3f) << c.name;
}

// Front|right at yaw -45: right's texel (0, 2) and front's (9, 7). Up|front
// at pitch 45: up's texel (12, 4) and front's (7, 5).
const EdgeCase kEdgeCases[] = {
    {"front_right_edge", -45, 0, 4.5f, 4.5f},
    {"up_front_edge", 0, 45, 9.5f, 4.5f},
};
INSTANTIATE_TEST_SUITE_P(Table, EdgeLookups, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where a dual fisheye's lenses overlap the two are blended across the
// seam: a back lens all red and a front lens all blue, 200 degrees each,
// seen along the seam (right) and 5 degrees either side of it, where the
// band of overlap runs from 80 to 100 degrees from the front.
TEST(DualFisheyeEnvironment, BlendsTheLensesAcrossTheSeam) {
    TempDir dir;
    write_picture(dir / "two.png", 64, 32, 3, OIIO::TypeDesc::UINT8,
                  [](int x, int, int c) { return (x < 32 ? c == 0 : c == 2) ? 1.0f : 0.0f; });
    struct Case {
        const char* yaw;
        float red, blue;
    };
    for (const Case c : {Case{"-90", 0.5f, 0.5f}, Case{"-85", 0.25f, 0.75f}, Case{"-95", 0.75f, 0.25f},
                         Case{"-70", 0.0f, 1.0f}, Case{"-110", 1.0f, 0.0f}, Case{"90", 0.5f, 0.5f}}) {
        const CommandResult run = run_render(with(kRaw, {"--env", "@DIR/two.png", "--env-projection", "dfisheye", "--env-fov",
                                                         "200", "--lens", "none", "--size", "1x1", "--rotate",
                                                         std::string(c.yaw) + ",0,0", "--mip", "off", "-o", "@DIR/o.exr"}),
                                             dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        const Picture p = read_picture(dir / "o.exr");
        EXPECT_NEAR(p.at(0, 0)[0], c.red, 2e-3f) << "yaw " << c.yaw;
        EXPECT_NEAR(p.at(0, 0)[2], c.blue, 2e-3f) << "yaw " << c.yaw;
        EXPECT_NEAR(p.at(0, 0)[3], 1.0f, 1e-6f) << "yaw " << c.yaw;
    }
    // A nearest lookup keeps one texel's value: the lens on the direction's side.
    for (const auto& c : {std::pair<const char*, float>{"-85", 0.0f}, {"-95", 1.0f}}) {
        const CommandResult run = run_render(with(kRaw, {"--env", "@DIR/two.png", "--env-projection", "dfisheye", "--env-fov",
                                                         "200", "--lens", "none", "--size", "1x1", "--rotate",
                                                         std::string(c.first) + ",0,0", "--mip", "nearest", "-o", "@DIR/o.exr"}),
                                             dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_EQ(read_picture(dir / "o.exr").at(0, 0)[0], c.second) << "yaw " << c.first;
    }
}

// Rays VR180 and a flat picture do not hold see transparent black: behind
// the hemisphere, beyond the frame, behind the camera.
TEST(FrontOnlyEnvironments, WhatTheyDoNotHoldIsTransparentBlack) {
    TempDir dir;
    write_picture(dir / "front.png", 32, 32, 3, OIIO::TypeDesc::UINT8, [](int, int, int) { return 1.0f; });
    const std::pair<const char*, const char*> views[] = {{"hequirect", "180,0,0"}, {"hequirect", "120,10,0"},
                                                         {"flat", "180,0,0"}, {"flat", "0,60,0"}, {"flat", "-60,0,0"}};
    for (const auto& [projection, rotate] : views) {
        for (const char* mip : {"nearest", "off", "auto"}) {
            const CommandResult run = run_render({"--env", dir / "front.png", "--env-projection", projection, "--lens", "none",
                                                  "--pinhole-fov", "20", "--size", "8x8", "--rotate", rotate, "--mip", mip,
                                                  "-o", "@DIR/o.png"},
                                                 dir);
            ASSERT_EQ(run.exit_code, 0) << run.describe();
            const Picture p = read_picture(dir / "o.png");
            for (int j = 0; j < p.height; ++j) {
                for (int i = 0; i < p.width; ++i) {
                    EXPECT_EQ(p.at(i, j)[3], 0.0f) << projection << " " << rotate << " " << mip << " pixel " << i << "," << j;
                }
            }
        }
    }
}

// Rays beyond a fisheye picture's field of view see transparent black.
TEST(FisheyeEnvironment, BeyondItsFieldOfViewIsTransparentBlack) {
    TempDir dir;
    write_picture(dir / "dome.png", 16, 16, 3, OIIO::TypeDesc::UINT8, [](int, int, int) { return 1.0f; });
    for (const char* mip : {"nearest", "off", "auto"}) {
        const CommandResult run = run_render({"--env", dir / "dome.png", "--env-projection", "fisheye", "--env-fov", "120",
                                          "--lens", "none", "--size", "8x8", "--rotate", "0,-20,0", "--mip", mip,
                                          "-o", "@DIR/o.png"},
                                         dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        const Picture p = read_picture(dir / "o.png");
        ASSERT_EQ(p.channels, 4);
        for (int j = 0; j < p.height; ++j) {
            for (int i = 0; i < p.width; ++i) {
                for (int c = 0; c < 4; ++c) EXPECT_EQ(p.at(i, j)[c], 0.0f) << mip << " pixel " << i << "," << j;
            }
        }
    }
}

// --------------------------------------------------------- round trips

// A dome master read back as a fisheye environment with the settings it
// was made with gives itself back (filtered lookups, the default).
TEST(RoundTrip, DomeMasterThroughTheFisheyeEnvironmentGivesItselfBack) {
    TempDir dir;
    write_direction_panorama(dir / "pano.png", 1024, 512, 6);
    ASSERT_EQ(run_render(with(kDome, {"--env", "@DIR/pano.png", "--size", "256x256", "-o", "@DIR/dome.png"}), dir).exit_code, 0);
    for (const char* fov : {"180", "200"}) {
        const std::string made = std::string("made_") + fov + ".png", back = std::string("back_") + fov + ".png";
        ASSERT_EQ(run_render(with(kDome, {"--env", "@DIR/pano.png", "--fov", fov, "--size", "256x256", "-o", "@DIR/" + made}), dir)
                      .exit_code,
                  0);
        const CommandResult run = run_render(with(kDome, {"--env", "@DIR/" + made, "--env-projection", "fisheye", "--env-fov",
                                                      fov, "--fov", fov, "--size", "256x256", "-o", "@DIR/" + back}),
                                         dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        const DomeAgreement a = compare_domes(read_picture(dir / made), read_picture(dir / back));
        std::printf("fov %s: %s\n", fov, a.describe().c_str());
        EXPECT_GE(a.all, 45.0) << "fov " << fov << ": " << a.describe();
        EXPECT_GE(a.rim, 45.0) << "fov " << fov << ": " << a.describe();
    }
}

// The six 90-degree views of the renderer's own camera, as ffmpeg lays out
// its faces (right, left, up, down, front, back), stacked into one picture.
void make_faces(const TempDir& dir, const std::string& pano, int size) {
    const char* views[] = {"-90,0,0", "90,0,0", "0,90,0", "0,-90,0", "0,0,0", "180,0,0"};
    for (int f = 0; f < 6; ++f) {
        const CommandResult run = run_render({"--env", pano, "--lens", "none", "--size", std::to_string(size) + "x" + std::to_string(size),
                                          "--rotate", views[f], "-o", dir / ("view" + std::to_string(f) + ".png")},
                                         dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
    }
}

// A panorama to a cube map (six pinhole views) to a dome master agrees with
// the panorama's own dome master, with no face edge worse than its faces.
TEST(RoundTrip, PanoramaThroughSixPinholeFacesToADomeMaster) {
    TempDir dir;
    write_direction_panorama(dir / "pano.png", 2048, 1024, 24);
    make_faces(dir, dir / "pano.png", 256);
    std::string stack = "ffmpeg -loglevel error -y";
    for (int f = 0; f < 6; ++f) stack += " -i " + quote(dir / ("view" + std::to_string(f) + ".png"));
    ASSERT_EQ(std::system((stack + " -filter_complex hstack=inputs=6 " + quote(dir / "c6x1.png")).c_str()), 0);
    // OpenGL's faces: ffmpeg's side views mirrored across, its up and down
    // views mirrored down.
    const char* gl_turn[] = {"hflip", "hflip", "vflip", "vflip", "hflip", "hflip"};
    const char* view_face[] = {"px", "nx", "py", "ny", "nz", "pz"};
    for (int f = 0; f < 6; ++f) {
        const std::string mirror = "ffmpeg -loglevel error -y -i " + quote(dir / ("view" + std::to_string(f) + ".png")) +
                                   " -vf " + gl_turn[f] + " " + quote(dir / (std::string("gl_") + view_face[f] + ".png"));
        ASSERT_EQ(std::system(mirror.c_str()), 0);
    }
    ASSERT_EQ(run_render(with(kDome, {"--env", "@DIR/pano.png", "--size", "384x384", "-o", "@DIR/direct.png"}), dir).exit_code, 0);
    const Picture direct = read_picture(dir / "direct.png");
    const std::pair<const char*, const char*> inputs[] = {{"c6x1", "c6x1.png"}, {"cube", "gl_{face}.png"}};
    for (const auto& [projection, file] : inputs) {
        const CommandResult run = run_render(with(kDome, {"--env", dir / file, "--env-projection", projection, "--size",
                                                      "384x384", "-o", "@DIR/via.png"}),
                                         dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        const DomeAgreement a = compare_domes(direct, read_picture(dir / "via.png"));
        std::printf("%s: %s\n", projection, a.describe().c_str());
        SCOPED_TRACE(std::string(projection) + ": " + a.describe());
        EXPECT_GE(a.all, 40.0);
        EXPECT_GE(a.worst_ring, 36.0);
        double interior = 999;
        for (const auto& [name, db] : a.interiors) interior = std::min(interior, db);
        for (const auto& [name, db] : a.edges) EXPECT_GE(db, interior - 3.0) << "seam " << name;
    }
}

// --------------------------------------------------------- ffmpeg's pictures

struct PeerCase {
    const char* name;
    const char* filter;     // v360 output options, from an equirectangular panorama
    const char* projection; // ours
    std::vector<std::string> extra;
    std::vector<std::string> view = kDome; // the dome masters compared
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class FfmpegPictures : public ::testing::TestWithParam<PeerCase> {};

// Cube maps and fisheye pictures ffmpeg's v360 writes from a panorama, read
// by us into a dome master, agree with our own conversion of the panorama.
TEST_P(FfmpegPictures, ReadIntoADomeMasterAgreeWithOursFromThePanorama) {
    const PeerCase& c = GetParam();
    TempDir dir;
    write_direction_panorama(dir / "pano.png", 2048, 1024, 0);
    const std::string convert = "ffmpeg -loglevel error -y -i " + quote(dir / "pano.png") + " -vf v360=input=e:" +
                                c.filter + " -pix_fmt rgb48be " + quote(dir / "peer.png");
    ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
    ASSERT_EQ(run_render(with(with(kRaw, c.view), {"--env", "@DIR/pano.png", "--size", "256x256", "-o", "@DIR/ours.png"}), dir)
                  .exit_code,
              0);
    const CommandResult run = run_render(with(with(with(kRaw, c.view), c.extra), {"--env", "@DIR/peer.png", "--env-projection",
                                                                             c.projection, "--size", "256x256", "-o",
                                                                             "@DIR/theirs.png"}),
                                     dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const DomeAgreement a = compare_domes(read_picture(dir / "ours.png"), read_picture(dir / "theirs.png"));
    std::printf("%s: %s\n", c.name, a.describe().c_str());
    EXPECT_GE(a.all, 40.0) << c.name << " (" << c.filter << "): " << a.describe();
    EXPECT_GE(a.worst_ring, 36.0) << c.name << " (" << c.filter << "): " << a.describe();
}

const PeerCase kPeerCases[] = {
    {"c3x2", "c3x2:w=768:h=512", "c3x2", {}},
    {"c6x1", "c6x1:w=1536:h=256", "c6x1", {}},
    {"c1x6", "c1x6:w=256:h=1536", "c1x6", {}},
    {"eac", "eac:w=768:h=512", "eac", {}},
    {"fisheye_dome_master", "fisheye:h_fov=180:v_fov=180:pitch=90:w=512:h=512", "fisheye", {}},
    {"fisheye_200", "fisheye:h_fov=200:v_fov=200:pitch=90:w=512:h=512", "fisheye", {"--env-fov", "200"}},
    // Faces in another order and turned, as ffmpeg's out_forder and
    // out_frot write them and its in_forder and in_frot read them.
    {"c3x2_faces_reordered_and_turned", "c3x2:w=768:h=512:out_forder=fbrlud:out_frot=012301", "c3x2",
     {"--env-face-order", "fbrlud", "--env-face-rotation", "012301"}},
    {"c6x1_faces_reordered", "c6x1:w=1536:h=256:out_forder=udfblr", "c6x1", {"--env-face-order", "udfblr"}},
    {"c1x6_faces_turned", "c1x6:w=256:h=1536:out_frot=333120", "c1x6", {"--env-face-rotation", "333120"}},
    // A 360 camera's two lenses, the dome master across their seam.
    {"dfisheye_180", "dfisheye:h_fov=180:v_fov=180:w=1024:h=512", "dfisheye", {}},
    {"dfisheye_200_blended", "dfisheye:h_fov=200:v_fov=200:w=1024:h=512", "dfisheye", {"--env-fov", "200"}},
    {"dfisheye_240_blended", "dfisheye:h_fov=240:v_fov=240:w=1024:h=512", "dfisheye", {"--env-fov", "240"}},
    // VR180 and a flat picture hold the front only: seen looking front,
    // with a disc inside what they hold.
    {"hequirect", "hequirect:w=512:h=512", "hequirect", {}, {"--fov", "170"}},
    {"flat_90", "flat:h_fov=90:v_fov=73.739795:w=640:h=480", "flat", {"--env-fov", "90"}, {"--fov", "70"}},
};
INSTANTIATE_TEST_SUITE_P(Peers, FfmpegPictures, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------- sequences and pipes

std::string frame_name(const TempDir& dir, const char* pattern, int n) {
    char name[256];
    std::snprintf(name, sizeof name, pattern, n);
    return dir / name;
}

// The frames of cube-map and fisheye sequences equal their single
// conversions, bit for bit.
TEST(Sequences, FramesEqualTheirSingleConversions) {
    struct Kind {
        const char* projection;
        int width, height;
        const char* pattern;
        std::vector<std::string> extra;
    };
    const Kind kinds[] = {{"c3x2", 96, 64, "env.%04d.png", {}},
                          {"fisheye", 80, 80, "env.%04d.png", {}},
                          {"cube", 32, 32, "env.{face}.%04d.png", {}},
                          {"dfisheye", 96, 48, "env.%04d.png", {"--env-fov", "210"}},
                          {"hequirect", 64, 64, "env.%04d.png", {}},
                          {"flat", 80, 60, "env.%04d.png", {"--env-fov", "120"}}};
    for (const Kind& k : kinds) {
        TempDir dir;
        for (int n = 1; n <= 3; ++n) {
            for (int f = 0; f < (std::string(k.projection) == "cube" ? 6 : 1); ++f) {
                std::string name = frame_name(dir, k.pattern, n);
                const std::size_t at = name.find("{face}");
                if (at != std::string::npos) name.replace(at, 6, kFaceNames[f]);
                write_picture(name, k.width, k.height, 4, OIIO::TypeDesc::UINT8, [&](int x, int y, int c) {
                    return c == 3 ? 1.0f : static_cast<float>((x * (c + 1) + y * (n + 2) + 37 * f) % 256) / 255.0f;
                });
            }
        }
        const std::vector<std::string> view = with(with(kDome, {"--env-projection", k.projection, "--size", "48x48"}), k.extra);
        const CommandResult run =
            run_render(with(view, {"--env", dir / k.pattern, "--frames", "1-3", "-o", dir / "d.%04d.png"}), dir);
        ASSERT_EQ(run.exit_code, 0) << k.projection << ": " << run.describe();
        for (int n = 1; n <= 3; ++n) {
            std::string env = frame_name(dir, k.pattern, n);
            const CommandResult still = run_render(with(view, {"--env", env, "-o", "@DIR/still.png"}), dir);
            ASSERT_EQ(still.exit_code, 0) << still.describe();
            EXPECT_EQ(read_file(frame_name(dir, "d.%04d.png", n)), read_file(dir / "still.png"))
                << k.projection << " frame " << n << " differs from its single conversion";
        }
    }
}

// Footprints that reach over a cube face's edge (or a fisheye picture's
// rim) are kept as their taps' texels and replayed like every other
// lookup: the --stats line counts no sample kept as a ray looked up in full
// again, and the frames still equal their single conversions bit for bit.
// Faces of a few texels against a dome master of many more pixels take one
// tap a sample (magnified), faces of many against fewer take grids of taps
// (minified), and a fisheye picture's taps reach past its rim.
struct EdgeSequence {
    const char* name;
    const char* projection;
    int width, height; // of the environment
    std::vector<std::string> view;
};

const EdgeSequence kEdgeSequences[] = {
    {"c3x2_magnified", "c3x2", 48, 32, {"--size", "96x96"}},
    {"c3x2_minified", "c3x2", 384, 256, {"--size", "40x40"}},
    {"c3x2_minified_spp4", "c3x2", 384, 256, {"--size", "24x24", "--spp", "4"}},
    {"eac_minified", "eac", 384, 256, {"--size", "40x40"}},
    {"fisheye_to_its_rim", "fisheye", 96, 96, {"--size", "64x64"}},
    {"fisheye_minified_past_its_rim", "fisheye", 384, 384, {"--size", "40x40", "--fov", "200"}},
};

class EdgeSequences : public testing::TestWithParam<EdgeSequence> {};

TEST_P(EdgeSequences, ReplayTheirTapsAndEqualTheirSingleConversions) {
    const EdgeSequence& c = GetParam();
    TempDir dir;
    for (int n = 1; n <= 3; ++n) {
        write_picture(frame_name(dir, "env.%04d.png", n), c.width, c.height, 3, OIIO::TypeDesc::UINT8, [&](int x, int y, int ch) {
            return static_cast<float>((x * (ch + 3) + y * (n + 5) + 11 * ch) % 256) / 255.0f;
        });
    }
    const std::vector<std::string> view = with(with(kDome, {"--env-projection", c.projection}), c.view);
    const CommandResult run = run_render(
        with(view, {"--stats", "--env", dir / "env.%04d.png", "--frames", "1-3", "-o", dir / "d.%04d.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
    EXPECT_NE(run.err.find("(0 of them as rays,"), std::string::npos)
        << c.name << ": samples kept as rays, looked up in full on every frame\n" << run.err;
    EXPECT_NE(run.err.find("lookups kept of "), std::string::npos) << c.name << "\n" << run.err;
    for (int n = 1; n <= 3; ++n) {
        const CommandResult still = run_render(with(view, {"--env", frame_name(dir, "env.%04d.png", n), "-o", "@DIR/still.png"}), dir);
        ASSERT_EQ(still.exit_code, 0) << still.describe();
        EXPECT_EQ(read_file(frame_name(dir, "d.%04d.png", n)), read_file(dir / "still.png"))
            << c.name << " frame " << n << " differs from its single conversion";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EdgeSequences, ::testing::ValuesIn(kEdgeSequences),
                         [](const testing::TestParamInfo<EdgeSequence>& info) { return std::string(info.param.name); });

// A one-picture layout through the raw pipe equals the same picture read
// from its file.
TEST(Pipes, ACubeMapThroughTheRawPipeEqualsItsFile) {
    TempDir dir;
    write_picture(dir / "c3x2.png", 96, 64, 3, OIIO::TypeDesc::UINT8,
                  [](int x, int y, int c) { return static_cast<float>((x * 3 + y * 5 * (c + 1)) % 256) / 255.0f; });
    const std::vector<std::string> view = with(kDome, {"--env-projection", "c3x2", "--size", "48x48", "--colorspace-in", "sRGB"});
    ASSERT_EQ(run_render(with(view, {"--env", "@DIR/c3x2.png", "-o", "@DIR/still.png"}), dir).exit_code, 0);
    const CommandResult run = run_render(with(view, {"--env", "-", "--env-raw", "96x64:rgb24", "-o", "@DIR/p.%04d.png"}), dir,
                                     "ffmpeg -loglevel error -i " + quote(dir / "c3x2.png") +
                                         " -f rawvideo -pix_fmt rgb24 - | ");
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(read_file(dir / "p.0001.png"), read_file(dir / "still.png"));
}

// --------------------------------------------------------- what is said

TEST(Stats, NameTheProjectionRead) {
    TempDir dir;
    write_addressed(dir / "c.png", 30, 20);
    const CommandResult run = run_render({"--env", "@DIR/c.png", "--env-projection", "c3x2", "--size", "8x8", "--stats", "-o", "@DIR/o.png"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_NE(run.err.find("stats: environment c3x2 cube map of 10x10 faces"), std::string::npos) << run.err;
}

// A picture shaped like a cube layout read without --env-projection is
// read as a panorama, and a note says so and names the option.
TEST(Notes, ACubeShapedPictureReadAsAPanoramaIsNoted) {
    TempDir dir;
    const std::pair<const char*, std::pair<int, int>> shapes[] = {
        {"c3x2", {60, 40}}, {"c6x1", {60, 10}}, {"c1x6", {10, 60}}, {"cross", {40, 30}}};
    for (const auto& [layout, size] : shapes) {
        write_addressed(dir / "c.png", size.first, size.second);
        const CommandResult run = run_render({"--env", "@DIR/c.png", "--size", "8x8", "-o", "@DIR/o.png"}, dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_NE(run.err.find(std::string("shape of a ") + layout + " cube map"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--env-projection"), std::string::npos) << run.err;
        EXPECT_EQ(run_render({"--env", "@DIR/c.png", "--env-projection", "equirect", "--size", "8x8", "-o", "@DIR/o.png"}, dir).err, "");
    }
    write_addressed(dir / "p.png", 64, 32);
    EXPECT_EQ(run_render({"--env", "@DIR/p.png", "--size", "8x8", "-o", "@DIR/o.png"}, dir).err, "");
}

// A picture whose shape its projection doubts is read, with one line of
// note saying why; a shape it expects gives none.
TEST(Notes, DoubtfulShapesForTheirProjectionAreNoted) {
    TempDir dir;
    struct Case {
        const char* projection;
        int width, height;
        const char* note; // empty: none
    };
    const Case cases[] = {
        {"fisheye", 64, 32, "64x32 has the shape of an equirectangular panorama or a dual fisheye"},
        {"fisheye", 40, 30, "40x30 is not square"},
        {"fisheye", 32, 32, ""},
        {"dfisheye", 48, 32, "48x32 is not 2:1"},
        {"dfisheye", 64, 32, ""},
        {"hequirect", 64, 32, "64x32 has the shape of a whole equirectangular panorama"},
        {"hequirect", 32, 32, ""},
    };
    for (const Case& c : cases) {
        write_addressed(dir / "p.png", c.width, c.height);
        const CommandResult run =
            run_render({"--env", "@DIR/p.png", "--env-projection", c.projection, "--size", "8x8", "-o", "@DIR/o.png"}, dir);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        if (*c.note == '\0') {
            EXPECT_EQ(run.err, "") << c.projection << " " << c.width << "x" << c.height;
            continue;
        }
        EXPECT_NE(run.err.find(c.note), std::string::npos) << c.projection << ": " << run.err;
        EXPECT_NE(run.err.find(std::string("(--env-projection ") + c.projection + ")"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// The panorama's longer name is the same projection, bit for bit.
TEST(Aliases, EquirectangularIsEquirect) {
    TempDir dir;
    write_addressed(dir / "p.png", 64, 32);
    ASSERT_EQ(run_render({"--env", "@DIR/p.png", "--env-projection", "equirect", "--size", "16x16", "-o", "@DIR/a.png"}, dir).exit_code, 0);
    ASSERT_EQ(run_render({"--env", "@DIR/p.png", "--env-projection", "equirectangular", "--size", "16x16", "-o", "@DIR/b.png"}, dir).exit_code, 0);
    EXPECT_EQ(read_file(dir / "a.png"), read_file(dir / "b.png"));
}

// --------------------------------------------------------- refusals

// Puts a gAMA chunk of `gamma_100000` after the PNG's IHDR (and takes out
// any sRGB chunk, which would win), so that its colour is read otherwise.
void add_gamma_chunk(const std::string& path, std::uint32_t gamma_100000) {
    std::string png = read_file(path);
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    auto crc32 = [](const std::string& bytes) {
        std::uint32_t crc = 0xffffffffu;
        for (const char ch : bytes) {
            crc ^= static_cast<unsigned char>(ch);
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    const std::size_t srgb = png.find("sRGB");
    if (srgb != std::string::npos) png.erase(srgb - 4, 4 + 4 + 1 + 4);
    const std::string body = "gAMA" + be32(gamma_100000);
    png.insert(8 + 25, be32(4) + body + be32(crc32(body)));
    write_file(path, png);
}

struct Refusal {
    const char* name;
    std::vector<std::string> args; // "@DIR/x": x in the test's folder
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, EndWithOneLineAndWriteNothing) {
    const Refusal& c = GetParam();
    TempDir dir;
    write_addressed(dir / "c3x2.png", 30, 20);
    write_addressed(dir / "odd.png", 31, 20);
    write_addressed(dir / "oblong.png", 30, 18);
    for (int f = 0; f < 6; ++f) {
        const std::string face = kFaceNames[f];
        write_addressed(dir / ("good_" + face + ".png"), 8, 8);
        write_addressed(dir / ("size_" + face + ".png"), face == "ny" ? 4 : 8, face == "ny" ? 4 : 8);
        write_addressed(dir / ("flat_" + face + ".png"), 8, face == "pz" ? 6 : 8);
        if (face != "nz") write_addressed(dir / ("gap_" + face + ".png"), 8, 8);
        if (face == "py") {
            write_picture(dir / "deep_py.png", 8, 8, 3, OIIO::TypeDesc::UINT16, [](int, int, int) { return 0.5f; });
        } else {
            write_addressed(dir / ("deep_" + face + ".png"), 8, 8);
        }
        write_addressed(dir / ("gamma_" + face + ".png"), 8, 8);
        if (face == "nx") add_gamma_chunk(dir / "gamma_nx.png", 45455);
    }
    // Standard input is empty: a refusal must not wait for frames.
    // Frames from standard input need a numbered output.
    const bool raw = std::find(c.args.begin(), c.args.end(), "--env-raw") != c.args.end();
    const CommandResult run = run_render(with(c.args, {"-o", raw ? "@DIR/out.%04d.png" : "@DIR/out.png"}), dir, "true | ");
    std::string args;
    for (const std::string& a : c.args) args += " " + a;
    SCOPED_TRACE(std::string(c.name) + ":" + args + "\n" + run.describe());
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find(c.message), std::string::npos);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "not one line";
    EXPECT_FALSE(exists(dir / "out.png"));
    EXPECT_FALSE(exists(dir / "out.0000.png"));
}

const Refusal kRefusals[] = {
    {"layout_not_whole_faces", {"--env", "@DIR/odd.png", "--env-projection", "c3x2"}, "odd.png: 31x20 is not a whole number of square faces of a 3 x 2 c3x2 layout"},
    {"layout_faces_not_square", {"--env", "@DIR/oblong.png", "--env-projection", "c3x2"}, "30x18 is not a whole number of square faces"},
    {"layout_as_another", {"--env", "@DIR/c3x2.png", "--env-projection", "c6x1"}, "30x20 is not a whole number of square faces of a 6 x 1 c6x1 layout"},
    {"eac_not_three_cells_across", {"--env", "@DIR/odd.png", "--env-projection", "eac"}, "odd.png: 31x20 is not an equi-angular cube map, which is 3 x 2 cells with 2-pixel borders: its width a multiple of 3 and at least 9, its height a multiple of 2 and at least 10"},
    {"faces_of_two_sizes", {"--env", "@DIR/size_{face}.png", "--env-projection", "cube"}, "size_ny.png: 4x4, but"},
    {"face_not_square", {"--env", "@DIR/flat_{face}.png", "--env-projection", "cube"}, "flat_pz.png: 8x6 is not square"},
    {"faces_of_two_sample_types", {"--env", "@DIR/deep_{face}.png", "--env-projection", "cube"}, "deep_py.png: its samples are 16-bit, but "},
    {"faces_of_two_colours", {"--env", "@DIR/gamma_{face}.png", "--env-projection", "cube"}, "gamma_nx.png: its colour is gAMA chunk 0.45455, but "},
    {"face_missing", {"--env", "@DIR/gap_{face}.png", "--env-projection", "cube"}, "gap_nz.png"},
    {"faces_beyond_the_pixel_limit", {"--env", "@DIR/good_{face}.png", "--env-projection", "cube", "--max-env-pixels", "383"}, "good_px.png: six faces of 8x8 are 384 pixels, more than --max-env-pixels 383"},
    {"cube_without_placeholder", {"--env", "@DIR/c3x2.png", "--env-projection", "cube"}, "needs {face} in the name"},
    {"cube_through_a_pipe", {"--env", "-", "--env-raw", "8x48:rgb24", "--env-projection", "cube"}, "six cube faces cannot come through one pipe"},
    {"raw_frames_not_whole_faces", {"--env", "-", "--env-raw", "31x20:rgb24", "--env-projection", "c3x2"}, "--env-raw 31x20: 31x20 is not a whole number of square faces"},
    {"unknown_projection", {"--env", "@DIR/c3x2.png", "--env-projection", "mercator"}, "--env-projection mercator: expected equirect"},
    {"projection_of_the_sky", {"--env-projection", "c3x2"}, "--env-projection c3x2: needs --env"},
    {"env_fov_without_fisheye", {"--env", "@DIR/c3x2.png", "--env-fov", "180"}, "--env-fov: only for a fisheye picture"},
    {"env_fov_zero", {"--env", "@DIR/c3x2.png", "--env-projection", "fisheye", "--env-fov", "0"}, "--env-fov 0: expected degrees above 0 and up to 360"},
    {"env_fov_beyond_360", {"--env", "@DIR/c3x2.png", "--env-projection", "fisheye", "--env-fov", "361"}, "up to 360"},
    {"env_fov_of_a_flat_picture_180", {"--env", "@DIR/c3x2.png", "--env-projection", "flat", "--env-fov", "180"}, "--env-fov 180: expected degrees above 0 and below 180 for a flat picture"},
    {"env_fov_of_half_a_panorama", {"--env", "@DIR/c3x2.png", "--env-projection", "hequirect", "--env-fov", "180"}, "--env-fov: only for a fisheye picture or another with a field of view (--env-projection fisheye, dfisheye or flat)"},
    {"stmap_of_a_dual_fisheye", {"--env", "@DIR/c3x2.png", "--env-projection", "dfisheye", "--aov", "remap", "--remap-source", "8x8"}, "not a dfisheye environment"},
    {"lens_unknown", {"--lens", "pinhole"}, "--lens pinhole: expected none"},
    {"shader_parameter_without_shader", {"--lens", "none", "--fov", "120"}, "--fov: a parameter of the lens shader; --lens none"},
    {"flip_without_shader", {"--lens", "none", "--flip-y"}, "--flip-y: a parameter of the lens shader"},
    {"shader_with_lens_none", {"--lens", "none", "--shader", "@DIR/c3x2.png"}, "--shader: not used with --lens none"},
    {"pinhole_fov_without_lens_none", {"--pinhole-fov", "60"}, "--pinhole-fov: only for the renderer's own camera"},
    {"pinhole_fov_180", {"--lens", "none", "--pinhole-fov", "180"}, "--pinhole-fov 180: expected degrees above 0 and below 180"},
    {"face_order_letter_twice", {"--env", "@DIR/c3x2.png", "--env-projection", "c3x2", "--env-face-order", "rrudfb"}, "--env-face-order rrudfb: expected six letters, each of r l u d f b once"},
    {"face_order_too_short", {"--env", "@DIR/c3x2.png", "--env-projection", "c3x2", "--env-face-order", "rludf"}, "--env-face-order rludf: expected six letters"},
    {"face_rotation_digit_4", {"--env", "@DIR/c3x2.png", "--env-projection", "c3x2", "--env-face-rotation", "000400"}, "--env-face-rotation 000400: expected six digits 0 to 3"},
    {"face_order_of_an_equi_angular_map", {"--env", "@DIR/c3x2.png", "--env-projection", "eac", "--env-face-order", "fbrlud"}, "--env-face-order: only for a cube map of ffmpeg's layouts or six files (--env-projection c3x2, c6x1, c1x6, cube)"},
    {"face_rotation_of_a_panorama", {"--env", "@DIR/c3x2.png", "--env-face-rotation", "111111"}, "--env-face-rotation: only for a cube map of ffmpeg's layouts or six files"},
    {"lens_of_a_projection_with_a_field_of_view", {"--lens", "fisheye"}, "--lens fisheye: expected none, equirect, c3x2, c6x1, c1x6, eac, cross, cube, hequirect"},
    {"six_files_out_without_placeholder", {"--lens", "cube", "--size", "8x48"}, "--lens cube writes six files; name them with {face}"},
    {"six_files_out_of_a_sequence", {"--env", "-", "--env-raw", "8x4:rgb24", "--lens", "cube", "--size", "8x48"}, "--lens cube: writes six files, one picture each, from one picture in; not a sequence"},
    {"lens_picture_not_whole_faces", {"--lens", "c3x2", "--size", "100x100"}, "--size: 100x100 is not a whole number of square faces of a 3 x 2 c3x2 layout (--lens c3x2)"},
    {"shader_parameter_with_a_spherical_camera", {"--lens", "equirect", "--fov", "120"}, "--fov: a parameter of the lens shader; --lens equirect renders through the renderer's own spherical camera"},
    {"pinhole_fov_with_a_spherical_camera", {"--lens", "c6x1", "--size", "60x10", "--pinhole-fov", "60"}, "--pinhole-fov: only for the renderer's own camera (--lens none)"},
    {"shader_with_a_spherical_camera", {"--lens", "eac", "--shader", "@DIR/c3x2.png"}, "--shader: not used with --lens eac"},
    {"stmap_of_a_cube", {"--env", "@DIR/c3x2.png", "--env-projection", "c3x2", "--aov", "stmap"}, "--aov stmap: ST and remap maps address an equirectangular panorama, not a c3x2"},
};
INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------- pictures out

// The renderer's own spherical camera traces the panorama's directions:
// each pixel centre's longitude and latitude, front at the centre, up at
// the top.
TEST(SphericalCamera, EquirectBakesThePanoramasDirections) {
    TempDir dir;
    const CommandResult run = run_render({"--lens", "equirect", "--size", "16x8", "--aov", "direction", "-o", "@DIR/d.exr"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture p = read_picture(dir / "d.exr");
    for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 16; ++i) {
            const std::array<double, 3> d = equirect_direction(i, j, 16, 8);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(p.at(i, j)[c], d[static_cast<std::size_t>(c)], 2e-6) << i << "," << j << " axis " << c;
            EXPECT_EQ(p.at(i, j)[3], 1.0f) << i << "," << j;
        }
    }
}

// Six files out, in OpenGL's orientation as six files are read: each
// face's pixel (i, j) looks along its major axis with s = (i + 1/2)/N
// across and t = (j + 1/2)/N down running as the README's table says.
TEST(SphericalCamera, SixFilesAreOpenGLsFaces) {
    TempDir dir;
    const CommandResult run =
        run_render({"--lens", "cube", "--size", "4x24", "--aov", "direction", "-o", "@DIR/d_{face}.exr"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // The direction of (s, t) of each face, as the README's table has it.
    auto direction = [](int face, double s, double t) -> std::array<double, 3> {
        const double a = 2 * s - 1, b = 2 * t - 1;
        switch (face) {
        case 0: return {1, -b, -a};
        case 1: return {-1, -b, a};
        case 2: return {a, 1, b};
        case 3: return {a, -1, -b};
        case 4: return {a, -b, 1};
        default: return {-a, -b, -1};
        }
    };
    for (int f = 0; f < 6; ++f) {
        const Picture p = read_picture(dir / (std::string("d_") + kFaceNames[f] + ".exr"));
        ASSERT_EQ(p.width, 4);
        ASSERT_EQ(p.height, 4);
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                const std::array<double, 3> d = direction(f, (i + 0.5) / 4, (j + 0.5) / 4);
                const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                for (int c = 0; c < 3; ++c) {
                    EXPECT_NEAR(p.at(i, j)[c] / std::sqrt(p.at(i, j)[0] * p.at(i, j)[0] + p.at(i, j)[1] * p.at(i, j)[1] +
                                                          p.at(i, j)[2] * p.at(i, j)[2]),
                                d[static_cast<std::size_t>(c)] / n, 1e-5)
                        << kFaceNames[f] << " pixel " << i << "," << j << " axis " << c;
                }
            }
        }
    }
    // Read back as six files they give the dome master of the same faces
    // laid out as c3x2.
    write_direction_panorama(dir / "pano.png", 1024, 512, 8);
    ASSERT_EQ(run_render({"--env", "@DIR/pano.png", "--lens", "cube", "--size", "128x768", "-o", "@DIR/f_{face}.png"}, dir).exit_code, 0);
    ASSERT_EQ(run_render({"--env", "@DIR/pano.png", "--lens", "c3x2", "--size", "384x256", "-o", "@DIR/c3x2.png"}, dir).exit_code, 0);
    ASSERT_EQ(run_render(with(kDome, {"--env", "@DIR/f_{face}.png", "--env-projection", "cube", "--size", "256x256", "-o", "@DIR/a.png"}), dir).exit_code, 0);
    ASSERT_EQ(run_render(with(kDome, {"--env", "@DIR/c3x2.png", "--env-projection", "c3x2", "--size", "256x256", "-o", "@DIR/b.png"}), dir).exit_code, 0);
    const DomeAgreement a = compare_domes(read_picture(dir / "a.png"), read_picture(dir / "b.png"));
    EXPECT_GE(a.all, 55.0) << a.describe();
    // A size that is not six square faces stacked is refused, nothing written.
    const CommandResult odd = run_render({"--lens", "cube", "--size", "8x8", "-o", "@DIR/g_{face}.png"}, dir);
    EXPECT_NE(odd.exit_code, 0);
    EXPECT_EQ(odd.err, "korvalx-render: --size: 8x8 is not a whole number of square faces of a 1 x 6 cube layout (--lens cube)\n");
    EXPECT_FALSE(exists(dir / "g_px.png"));
}

// Six files stored in another order and turned, as a game's skybox may be,
// are read back with the order and turns named: the front and back files
// swapped, px turned half round and py a quarter clockwise give the faces'
// own dome master again with --env-face-order rludbf --env-face-rotation
// 201000 (the places are the files px nx py ny nz pz).
TEST(SixFiles, InAnotherOrderAndTurnedAreReadWithTheirOrderAndTurns) {
    TempDir dir;
    write_direction_panorama(dir / "pano.png", 1024, 512, 8);
    ASSERT_EQ(run_render({"--env", "@DIR/pano.png", "--lens", "cube", "--size", "128x768", "-o", "@DIR/f_{face}.png"}, dir).exit_code, 0);
    const std::map<std::string, std::string> stored = {{"px", "f_px.png --rotate180"}, {"nx", "f_nx.png"},
                                                       {"py", "f_py.png --rotate90"},  {"ny", "f_ny.png"},
                                                       {"pz", "f_nz.png"},             {"nz", "f_pz.png"}};
    for (const auto& [face, how] : stored) {
        const std::string command = "cd " + quote(dir.path()) + " && oiiotool " + how + " -o g_" + face + ".png";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    ASSERT_EQ(run_render(with(kDome, {"--env", "@DIR/f_{face}.png", "--env-projection", "cube", "--size", "256x256", "-o", "@DIR/a.png"}), dir).exit_code, 0);
    const CommandResult turned = run_render(with(kDome, {"--env", "@DIR/g_{face}.png", "--env-projection", "cube", "--env-face-order", "rludbf",
                                                         "--env-face-rotation", "201000", "--size", "256x256", "-o", "@DIR/b.png"}), dir);
    ASSERT_EQ(turned.exit_code, 0) << turned.describe();
    const DomeAgreement same = compare_domes(read_picture(dir / "a.png"), read_picture(dir / "b.png"));
    EXPECT_GE(same.all, 60.0) << same.describe();
    // Read as they are named, they give another sky.
    ASSERT_EQ(run_render(with(kDome, {"--env", "@DIR/g_{face}.png", "--env-projection", "cube", "--size", "256x256", "-o", "@DIR/c.png"}), dir).exit_code, 0);
    EXPECT_LT(compare_domes(read_picture(dir / "a.png"), read_picture(dir / "c.png")).all, 30.0);
}

// A cross's cells that hold no face show nothing.
TEST(SphericalCamera, ACrossLeavesItsEmptyCellsTransparent) {
    TempDir dir;
    const CommandResult run = run_render({"--lens", "cross", "--size", "32x24", "-o", "@DIR/x.png"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture p = read_picture(dir / "x.png");
    EXPECT_EQ(p.at(2, 2)[3], 0.0f);
    EXPECT_EQ(p.at(28, 21)[3], 0.0f);
    EXPECT_EQ(p.at(12, 2)[3], 1.0f);  // up
    EXPECT_EQ(p.at(2, 12)[3], 1.0f);  // left
    EXPECT_EQ(p.at(12, 21)[3], 1.0f); // down
}

struct LensPeerCase {
    const char* name;
    const char* lens;
    const char* size;
    const char* filter; // v360 from the same input
    const char* input;  // "pano": the panorama; else ffmpeg's c3x2 of it, read as such
};

void PrintTo(const LensPeerCase& c, std::ostream* os) { *os << c.name; }

class FfmpegPicturesOut : public ::testing::TestWithParam<LensPeerCase> {};

// The cube maps the spherical camera writes of a panorama coloured by its
// own directions agree with ffmpeg's v360 of it, and so does the panorama
// it writes of a cube map; over the whole picture.
TEST_P(FfmpegPicturesOut, AgreeWithFfmpegsOfTheSameInput) {
    const LensPeerCase& c = GetParam();
    TempDir dir;
    write_direction_panorama(dir / "pano.png", 2048, 1024, 0);
    std::string input = dir / "pano.png", from = "e";
    if (std::string(c.input) != "pano") {
        const std::string cube = "ffmpeg -loglevel error -y -i " + quote(dir / "pano.png") +
                                 " -vf v360=input=e:c3x2:w=1536:h=1024 -pix_fmt rgb48be " + quote(dir / "cube.png");
        ASSERT_EQ(std::system(cube.c_str()), 0) << cube;
        input = dir / "cube.png", from = "c3x2";
    }
    const std::string convert = "ffmpeg -loglevel error -y -i " + quote(input) + " -vf v360=input=" + from + ":" +
                                c.filter + " -pix_fmt rgb48be " + quote(dir / "peer.png");
    ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
    std::vector<std::string> args = with(kRaw, {"--env", input, "--lens", c.lens, "--size", c.size, "-o", "@DIR/ours.png"});
    if (from != "e") args = with(args, {"--env-projection", from});
    const CommandResult run = run_render(args, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture ours = read_picture(dir / "ours.png"), theirs = read_picture(dir / "peer.png");
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    double sum = 0;
    for (int j = 0; j < ours.height; ++j) {
        for (int i = 0; i < ours.width; ++i) {
            for (int ch = 0; ch < 3; ++ch) {
                const double d = ours.at(i, j)[ch] - theirs.at(i, j)[ch];
                sum += d * d;
            }
            EXPECT_EQ(ours.at(i, j)[3], 1.0f) << c.name << " pixel " << i << "," << j;
        }
    }
    const double db = psnr(sum, 3.0 * ours.width * ours.height);
    std::printf("%s: %.1f dB\n", c.name, db);
    EXPECT_GE(db, 45.0) << c.name << " (" << c.filter << ")";
}

const LensPeerCase kLensPeerCases[] = {
    {"c3x2", "c3x2", "384x256", "c3x2:w=384:h=256", "pano"},
    {"c6x1", "c6x1", "768x128", "c6x1:w=768:h=128", "pano"},
    {"c1x6", "c1x6", "128x768", "c1x6:w=128:h=768", "pano"},
    {"eac", "eac", "384x256", "eac:w=384:h=256", "pano"},
    {"hequirect", "hequirect", "256x256", "hequirect:w=256:h=256", "pano"},
    {"equirect_of_a_cube_map", "equirect", "512x256", "e:w=512:h=256", "c3x2"},
};
INSTANTIATE_TEST_SUITE_P(Peers, FfmpegPicturesOut, ::testing::ValuesIn(kLensPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

double picture_psnr(const Picture& a, const Picture& b) {
    double sum = 0;
    for (int j = 0; j < a.height; ++j) {
        for (int i = 0; i < a.width; ++i) {
            for (int c = 0; c < 3; ++c) {
                const double d = a.at(i, j)[c] - b.at(i, j)[c];
                sum += d * d;
            }
        }
    }
    return psnr(sum, 3.0 * a.width * a.height);
}

// A panorama into a cube map and back, and a dome master into a panorama
// and back, come back as they went (the figures are in the README).
TEST(RoundTrip, PanoramaThroughACubeMapAndDomeMasterThroughAPanorama) {
    TempDir dir;
    write_direction_panorama(dir / "pano.png", 1024, 512, 24);
    ASSERT_EQ(run_render({"--env", "@DIR/pano.png", "--lens", "c3x2", "--size", "768x512", "-o", "@DIR/cube.png"}, dir).exit_code, 0);
    ASSERT_EQ(run_render({"--env", "@DIR/cube.png", "--env-projection", "c3x2", "--lens", "equirect", "--size", "1024x512", "-o",
                          "@DIR/back.png"},
                         dir)
                  .exit_code,
              0);
    const double panorama = picture_psnr(read_picture(dir / "pano.png"), read_picture(dir / "back.png"));
    ASSERT_EQ(run_render(with(kDome, {"--env", "@DIR/pano.png", "--size", "512x512", "-o", "@DIR/dome.png"}), dir).exit_code, 0);
    ASSERT_EQ(run_render({"--env", "@DIR/dome.png", "--env-projection", "fisheye", "--lens", "equirect", "--size", "2048x1024",
                          "-o", "@DIR/dome-pano.png"},
                         dir)
                  .exit_code,
              0);
    ASSERT_EQ(run_render(with(kDome, {"--env", "@DIR/dome-pano.png", "--size", "512x512", "-o", "@DIR/dome-back.png"}), dir).exit_code,
              0);
    const DomeAgreement dome = compare_domes(read_picture(dir / "dome.png"), read_picture(dir / "dome-back.png"));
    std::printf("panorama -> c3x2 -> panorama: %.1f dB; dome master -> panorama -> dome master: %s\n", panorama,
                dome.describe().c_str());
    EXPECT_GE(panorama, 38.0);
    EXPECT_GE(dome.all, 40.0) << dome.describe();
    EXPECT_GE(dome.worst_ring, 34.0) << dome.describe();
}

// A sequence through the spherical camera equals its single conversions.
TEST(Sequences, CubeMapFramesEqualTheirSingleConversions) {
    TempDir dir;
    for (int n = 1; n <= 3; ++n) {
        write_picture(frame_name(dir, "p.%04d.png", n), 64, 32, 3, OIIO::TypeDesc::UINT8, [&](int x, int y, int c) {
            return static_cast<float>((x * (c + 1) + y * (n + 2)) % 256) / 255.0f;
        });
    }
    const std::vector<std::string> view = {"--lens", "c3x2", "--size", "48x32"};
    const CommandResult run = run_render(with(view, {"--env", dir / "p.%04d.png", "--frames", "1-3", "-o", dir / "c.%04d.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    for (int n = 1; n <= 3; ++n) {
        const CommandResult still = run_render(with(view, {"--env", frame_name(dir, "p.%04d.png", n), "-o", "@DIR/still.png"}), dir);
        ASSERT_EQ(still.exit_code, 0) << still.describe();
        EXPECT_EQ(read_file(frame_name(dir, "c.%04d.png", n)), read_file(dir / "still.png")) << "frame " << n;
    }
}

// --------------------------------------------------------- the pinhole

// The renderer's own camera traces the pinhole's rays: its direction bake
// is (u tan(fov/2), v tan(fov/2) H/W, -1) at each pixel centre, y up.
TEST(Pinhole, BakesThePinholesDirections) {
    TempDir dir;
    const CommandResult run =
        run_render({"--lens", "none", "--pinhole-fov", "60", "--size", "8x4", "--aov", "direction", "-o", "@DIR/d.exr"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const Picture p = read_picture(dir / "d.exr");
    const double k = std::tan(30.0 * kPi / 180.0);
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 8; ++i) {
            const double u = 2.0 * (i + 0.5) / 8 - 1, v = 2.0 * (4 - 1 - j + 0.5) / 4 - 1;
            EXPECT_NEAR(p.at(i, j)[0], u * k, 1e-6) << i << "," << j;
            EXPECT_NEAR(p.at(i, j)[1], v * k * 0.5, 1e-6) << i << "," << j;
            EXPECT_EQ(p.at(i, j)[2], -1.0f) << i << "," << j;
        }
    }
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
