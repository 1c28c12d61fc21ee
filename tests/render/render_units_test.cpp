// SPDX-License-Identifier: Apache-2.0
// The pieces of korvalx-render that are pure functions over plain values:
// sample positions, the equirectangular convention, colour quantisers,
// texture addressing and filtering, frame patterns, temporary names.
#include "atomic_file.h"
#include "colour.h"
#include "equirect.h"
#include "frames.h"
#include "image_environment.h"
#include "replay_stream.h"
#include "sampling.h"
#include "texture.h"
#include "texture_lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace korvalx::render {
namespace {

class SerialTasks final : public TaskRunner {
  public:
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        for (std::size_t i = 0; i < count; ++i) task(i);
    }
    unsigned threads() const override { return 1; }
};

// ------------------------------------------------------------ sampling

class Strata : public ::testing::TestWithParam<int> {};

// Every sample lies in its pixel and in a stratum of its own, so a box
// filter over them covers the pixel evenly: a floor where the grid's rows
// need a ceiling, or a sample outside its pixel, fails here.
TEST_P(Strata, PutEverySampleInItsPixelAndInACellOfItsOwn) {
    const int spp = GetParam();
    const StrataGrid grid = strata_for(spp);
    ASSERT_GE(grid.across * grid.down, spp);
    ASSERT_LT(grid.across * (grid.down - 1), spp) << "a whole empty row of strata";
    for (int pixel = 0; pixel < 50; ++pixel) {
        const int column = pixel * 7 % 23, row = pixel * 5 % 19;
        std::vector<bool> used(static_cast<std::size_t>(grid.across * grid.down), false);
        for (int s = 0; s < spp; ++s) {
            const RasterPoint p = sample_position(column, row, 23, s, spp);
            SCOPED_TRACE("spp " + std::to_string(spp) + " pixel " + std::to_string(column) + "," + std::to_string(row) +
                         " sample " + std::to_string(s) + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
            ASSERT_GE(p.x, column);
            ASSERT_LT(p.x, column + 1);
            ASSERT_GE(p.y, row);
            ASSERT_LT(p.y, row + 1);
            if (spp == 1) {
                EXPECT_EQ(p.x, column + 0.5f);
                EXPECT_EQ(p.y, row + 0.5f);
                continue;
            }
            const int cell_x = static_cast<int>((p.x - column) * grid.across);
            const int cell_y = static_cast<int>((p.y - row) * grid.down);
            const std::size_t cell = static_cast<std::size_t>(cell_y * grid.across + cell_x);
            ASSERT_FALSE(used[cell]) << "two samples in one stratum";
            used[cell] = true;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SamplesPerPixel, Strata, ::testing::Values(1, 2, 3, 5, 7, 16));

// ------------------------------------------------------------ equirect

TEST(Equirect, FacesFrontAtTheCentreAndRightToTheRight) {
    struct Case {
        const char* name;
        Dir d;
        float s, t_down;
    } const cases[] = {
        {"front", {0, 0, -1}, 0.5f, 0.5f},    {"right", {1, 0, 0}, 0.75f, 0.5f}, {"left", {-1, 0, 0}, 0.25f, 0.5f},
        {"up", {0, 1, 0}, 0.5f, 0.0f},        {"down", {0, -1, 0}, 0.5f, 1.0f},  {"back", {0, 0, 1}, 1.0f, 0.5f},
        {"up right 45", {0.70710678f, 0.70710678f, 0}, 0.75f, 0.25f},
    };
    for (const Case& c : cases) {
        const EquirectPoint p = equirect_from_direction(c.d);
        EXPECT_NEAR(p.s, c.s, 1e-6f) << c.name;
        EXPECT_NEAR(p.t_down, c.t_down, 1e-6f) << c.name;
    }
}

TEST(FastAtan2, StaysWithin3e7RadiansOfTheExactAngle) {
    double worst = 0;
    float worst_y = 0, worst_x = 0;
    for (int i = -400; i <= 400; ++i) {
        for (int j = -400; j <= 400; ++j) {
            // Both tiny and ordinary magnitudes, and the axes themselves.
            const float y = static_cast<float>(i) * (i % 3 == 0 ? 1e-6f : 0.0025f);
            const float x = static_cast<float>(j) * (j % 5 == 0 ? 1e-6f : 0.0025f);
            const double error = std::fabs(fast_atan2(y, x) - std::atan2(static_cast<double>(y), static_cast<double>(x)));
            // atan2(0, -x) is pi either way round the seam.
            const double wrapped = std::min(error, std::fabs(error - 6.283185307179586));
            if (wrapped > worst) worst = wrapped, worst_y = y, worst_x = x;
        }
    }
    EXPECT_LE(worst, 3e-7) << "at atan2(" << worst_y << ", " << worst_x << ")";
}

// -------------------------------------------------------------- colour

TEST(Quantiser8, RoundsTheDoublePrecisionEncodingOfEveryValue) {
    const TransferCurve curves[] = {{TransferCurve::srgb, 1.0}, {TransferCurve::linear, 1.0}, {TransferCurve::gamma, 2.2}};
    for (const TransferCurve& curve : curves) {
        const Quantiser8 quantise(curve);
        auto expected = [&](float v) {
            if (!(v > 0.0f)) return 0;
            const double code = std::floor(curve.encode(v) * 255.0 + 0.5);
            return code > 255 ? 255 : static_cast<int>(code);
        };
        std::vector<float> values = {0.0f, -1.0f, 1.0f, 2.0f, 1e-30f, std::numeric_limits<float>::infinity()};
        // Every code boundary and its neighbours, where an off-by-one shows.
        for (int k = 0; k < 256; ++k) {
            const float at = static_cast<float>(curve.decode((k + 0.5) / 255.0));
            values.insert(values.end(), {at, std::nextafter(at, 0.0f), std::nextafter(at, 2.0f)});
        }
        for (int i = 0; i <= 100000; ++i) values.push_back(static_cast<float>(i) / 100000.0f);
        for (const float v : values) {
            ASSERT_EQ(quantise(v), expected(v)) << curve.name() << " of " << v;
        }
        EXPECT_EQ(quantise(std::numeric_limits<float>::quiet_NaN()), 0) << curve.name();
    }
    EXPECT_EQ(Quantiser8(TransferCurve{TransferCurve::srgb, 1.0})(0.5f), 188);
}

// ------------------------------------------------------------- texture

// width x height RGBA pixels of `type`, to be filled in.
RgbaImage unfilled_image(int width, int height, SampleType type, int file_channels) {
    RgbaImage image;
    image.header.width = width;
    image.header.height = height;
    image.header.type = type;
    image.header.file_channels = file_channels;
    image.memory = PixelMemory(static_cast<std::size_t>(width) * height * 4 * sample_bytes(type));
    return image;
}

// A 4x2 float texture whose texels are their own numbers, in red.
Texture numbered_texture(SerialTasks& tasks, int width = 4, int height = 2) {
    RgbaImage image = unfilled_image(width, height, SampleType::f32, 4);
    for (int i = 0; i < width * height; ++i) {
        const float texel[4] = {static_cast<float>(i), 0.0f, 0.0f, 1.0f};
        std::memcpy(image.memory.data() + 16 * i, texel, 16);
    }
    return Texture(std::move(image), TransferCurve{}, tasks);
}

TEST(Bilinear, AddressesTexelCentresWrapsTheSeamAndClampsThePoles) {
    SerialTasks tasks;
    const Texture texture = numbered_texture(tasks);
    const TextureLevel& level = texture.level(0);
    struct Case {
        const char* name;
        float x, y, red;
    } const cases[] = {
        {"centre of texel 0", 0.5f, 0.5f, 0.0f},
        {"centre of texel 6", 2.5f, 1.5f, 6.0f},
        {"between texels 1 and 2", 2.0f, 0.5f, 1.5f},
        {"across the seam, right edge", 4.0f, 0.5f, 1.5f},   // texels 3 and 0
        {"across the seam, left edge", 0.0f, 0.5f, 1.5f},
        {"past the top row", 0.5f, 0.0f, 0.0f},
        {"past the bottom row", 0.5f, 2.0f, 4.0f},
        {"between the rows", 0.5f, 1.0f, 2.0f},
        {"far past the seam", 8.5f, 0.5f, 0.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(bilinear(level, c.x, c.y).r, c.red) << c.name;
}

// Weights that do not sum to one change a flat colour; taps that leave the
// footprint change nothing here, so the next test looks at them.
TEST(FilteredLookup, KeepsAFlatColourForEveryFootprintPolesIncluded) {
    SerialTasks tasks;
    RgbaImage image = unfilled_image(64, 32, SampleType::u8, 3);
    for (int i = 0; i < 64 * 32; ++i) {
        const unsigned char texel[4] = {200, 100, 50, 255};
        std::memcpy(image.memory.data() + 4 * i, texel, 4);
    }
    const Texture texture(std::move(image), TransferCurve{TransferCurve::srgb, 1.0}, tasks);
    const Rgba flat = point_lookup(texture, Dir{0, 0, -1});
    const float sizes[] = {0.001f, 0.05f, 0.2f, 1.0f};
    const Dir places[] = {{0, 0, -1}, {0.6f, 0.8f, 0}, {0, 1, 0}, {0.0001f, -1, 0}};
    for (const float size : sizes) {
        for (const Dir& d : places) {
            const Footprint footprint{{size, 0, size * 0.3f}, {0, size, size * 0.5f}};
            const Rgba c = filtered_lookup(texture, d, footprint);
            EXPECT_NEAR(c.r, flat.r, 1e-5f) << "size " << size << " at " << d.x << "," << d.y << "," << d.z;
            EXPECT_NEAR(c.g, flat.g, 1e-5f);
            EXPECT_NEAR(c.a, 1.0f, 1e-5f);
        }
    }
}

// On a texture whose value grows linearly with longitude, the box over a
// footprint is the value at its centre; a footprint mapped to the wrong
// side, the wrong size or the wrong level moves it.
TEST(FilteredLookup, AveragesALinearRampToItsCentreValue) {
    SerialTasks tasks;
    const int width = 1024, height = 512;
    RgbaImage image = unfilled_image(width, height, SampleType::f32, 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float texel[4] = {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, 0.0f, 1.0f};
            std::memcpy(image.memory.data() + (static_cast<std::size_t>(y) * width + x) * 16, texel, 16);
        }
    }
    const Texture texture(std::move(image), TransferCurve{}, tasks);
    // Around the front, well away from the seam and the poles.
    const Dir dir{0, 0, -1};
    for (const float texels : {0.5f, 1.0f, 1.4f, 3.0f, 9.0f, 40.0f}) {
        const float step = texels * 6.283185307f / width;
        const Rgba c = filtered_lookup(texture, dir, Footprint{{step, 0, 0}, {0, step, 0}});
        EXPECT_NEAR(c.r, width / 2.0f, 0.02f * texels + 0.01f) << texels << " texels";
        EXPECT_NEAR(c.g, height / 2.0f, 0.02f * texels + 0.01f) << texels << " texels";
    }
}

// ---------------------------------------------- kept and planned lookups

// An 8-bit sRGB panorama with a different value in every texel, so that a
// lookup that reads other texels, or weighs them otherwise, changes bits.
std::shared_ptr<const Texture> patterned_texture(SerialTasks& tasks, int width, int height) {
    RgbaImage image = unfilled_image(width, height, SampleType::u8, 3);
    for (int i = 0; i < width * height; ++i) {
        const unsigned char texel[4] = {static_cast<unsigned char>(i * 7), static_cast<unsigned char>(i / 3 * 5),
                                        static_cast<unsigned char>(i % 251), 255};
        std::memcpy(image.memory.data() + 4 * static_cast<std::size_t>(i), texel, 4);
    }
    return std::make_shared<const Texture>(std::move(image), TransferCurve{TransferCurve::srgb, 1.0}, tasks);
}

// Footprints that take each way a lookup is made on a 2048 x 1024
// panorama (a texel is about 0.00307 radians).
struct LookupCase {
    const char* name;
    Dir dir;
    Footprint footprint;
    LookupStep::Kind kind;
    ResolvedStep::Kind resolved;
};
const LookupCase kLookupCases[] = {
    {"one tap", {0, 0, -1}, {{0.0003f, 0, 0}, {0, 0.0003f, 0}}, LookupStep::bilinear, ResolvedStep::none},
    {"box of a texel", {0.3f, 0.2f, -0.93f}, {{0.003f, 0, 0}, {0, 0.003f, 0}}, LookupStep::box,
     ResolvedStep::texels_of_box},
    {"box at the seam", {0.001f, 0.1f, 0.995f}, {{0.0035f, 0, 0}, {0, 0.0025f, 0}}, LookupStep::box,
     ResolvedStep::texels_of_box},
    {"long and thin: a grid", {0, 0, -1}, {{0.01f, 0, 0}, {0, 0.003f, 0}}, LookupStep::taps,
     ResolvedStep::texels_of_grid},
    {"wide: a grid on a MIP level", {0, 0, -1}, {{0.018f, 0, 0}, {0, 0.0125f, 0}}, LookupStep::taps,
     ResolvedStep::texels_of_grid},
    {"thin and diagonal, wider than a grid: taps", {0, 0, -1}, {{0.06f, 0.06f, 0}, {0.002f, -0.002f, 0}},
     LookupStep::taps, ResolvedStep::none},
    {"round the pole", {0.001f, 1, 0}, {{0.05f, 0, 0}, {0, 0, 0.05f}}, LookupStep::full, ResolvedStep::none},
};

// A sequence's rays are kept from a picture of the first frame's size
// before its pixels are read: each lookup must be made exactly as the
// image's own would make it.
TEST(PlannedLookup, MakesTheStepsAndResolvesTheTexelsOfTheImagesOwnLookups) {
    SerialTasks tasks;
    const auto image = image_environment(patterned_texture(tasks, 2048, 1024), Filtering::automatic);
    const auto planned = planned_environment(2048, 1024, Filtering::automatic, tasks);
    for (const LookupCase& c : kLookupCases) {
        LookupStep made, planned_step;
        ResolvedStep resolved, planned_resolved;
        image->lookup(c.dir, &c.footprint, &made, &resolved);
        planned->lookup(c.dir, &c.footprint, &planned_step, &planned_resolved);
        EXPECT_EQ(static_cast<int>(made.kind), static_cast<int>(c.kind)) << c.name;
        EXPECT_EQ(static_cast<int>(resolved.kind), static_cast<int>(c.resolved)) << c.name;
        EXPECT_EQ(std::memcmp(&made, &planned_step, sizeof made), 0) << c.name;
        ASSERT_EQ(resolved.kind, planned_resolved.kind) << c.name;
        if (resolved.kind == ResolvedStep::texels_of_box) {
            const BoxTexels &a = resolved.box, &b = planned_resolved.box;
            EXPECT_EQ(std::tie(a.first_x, a.first_y, a.nx, a.ny), std::tie(b.first_x, b.first_y, b.nx, b.ny)) << c.name;
            EXPECT_EQ(std::memcmp(a.wx, b.wx, sizeof(float) * a.nx), 0) << c.name;
            EXPECT_EQ(std::memcmp(a.wy, b.wy, sizeof(float) * a.ny), 0) << c.name;
        } else if (resolved.kind == ResolvedStep::texels_of_grid) {
            const TexelGrid &a = resolved.grid, &b = planned_resolved.grid;
            EXPECT_EQ(std::tie(a.first_x, a.first_y, a.level, a.nx, a.ny), std::tie(b.first_x, b.first_y, b.level, b.nx, b.ny))
                << c.name;
            EXPECT_EQ(std::memcmp(a.weights, b.weights, sizeof(float) * a.nx * a.ny), 0) << c.name;
        }
    }
}

bool same_bits(const Rgba& a, const Rgba& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every kind of kept sample, replayed many at once and one by one, gives
// the bits of the lookup it was kept from.
TEST(ReplayStream, GivesBackEveryKeptLookupToTheBit) {
    SerialTasks tasks;
    const auto environment = image_environment(patterned_texture(tasks, 2048, 1024), Filtering::automatic);
    // Texels beyond 32767 take the wide form of a box.
    const auto wide = image_environment(patterned_texture(tasks, 40000, 4), Filtering::automatic);
    struct Kept {
        const Environment* environment;
        Dir dir;
        Footprint footprint;
    };
    std::vector<Kept> samples;
    for (const LookupCase& c : kLookupCases) samples.push_back({environment.get(), c.dir, c.footprint});
    samples.push_back({wide.get(), {0.7f, 0.0f, 0.714f}, {{0.0002f, 0, 0}, {0, 0.0002f, 0}}});
    for (const Kept& k : samples) {
        ReplayStream stream;
        LookupStep made;
        ResolvedStep resolved;
        const Rgba looked_up = k.environment->lookup(k.dir, &k.footprint, &made, &resolved);
        if (k.environment == wide.get()) {
            ASSERT_EQ(resolved.kind, ResolvedStep::texels_of_box);
            ASSERT_GT(resolved.box.first_x, 32767);
        }
        stream.keep_colour(Rgba{0, 0, 0, 0});
        stream.keep_step(made, resolved, k.dir, &k.footprint);
        stream.keep_colour(Rgba{0.25f, 0.5f, 1.0f, 1.0f});
        ReplayArena arena(1);
        arena.keep(0, stream);
        Rgba all[3];
        ReplayReader many = arena.reader(0);
        k.environment->replay(many, all, 3);
        ReplayReader one = arena.reader(0);
        const Rgba first = one.next(*k.environment), second = one.next(*k.environment), third = one.next(*k.environment);
        const std::string where = "lookup at " + std::to_string(k.dir.x) + "," + std::to_string(k.dir.y) + "," +
                                  std::to_string(k.dir.z) + " kind " + std::to_string(made.kind);
        EXPECT_TRUE(same_bits(all[0], Rgba{0, 0, 0, 0}) && same_bits(first, all[0])) << where;
        EXPECT_TRUE(same_bits(all[1], looked_up)) << where;
        EXPECT_TRUE(same_bits(second, looked_up)) << where;
        EXPECT_TRUE(same_bits(all[2], Rgba{0.25f, 0.5f, 1.0f, 1.0f}) && same_bits(third, all[2])) << where;
    }
}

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

// ------------------------------------------------------ temporary names

TEST(TemporaryName, FitsAFileSystemNameAndCutsBetweenCharacters) {
    const std::string long_name = std::string(240, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9.png"; // 252 bytes, é x3
    const std::string temp = temporary_name(long_name);
    EXPECT_LE(temp.size(), 255u);
    EXPECT_EQ(temp[0], '.');
    // No byte of a cut character is left dangling.
    for (std::size_t i = 0; i + 1 < temp.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(temp[i]), next = static_cast<unsigned char>(temp[i + 1]);
        if ((c & 0xc0) == 0xc0) {
            EXPECT_EQ(next & 0xc0, 0x80) << "at " << i;
        }
    }
    EXPECT_NE(temporary_name("out.png").find("out.png"), std::string::npos);
}

// Two writes of one target may overlap; they must never share a file.
TEST(TemporaryName, DiffersForEveryWriteOfOneTarget) {
    const std::string first = temporary_name("out.png"), second = temporary_name("out.png");
    EXPECT_NE(first, second);
    const std::string cut = std::string(252, 'c') + ".png";
    EXPECT_NE(temporary_name(cut), temporary_name(cut)) << "a name cut to fit keeps its number";
}

} // namespace
} // namespace korvalx::render
