// SPDX-License-Identifier: Apache-2.0
// korvalx-render end to end on EXRs written the way renderers and
// compositors write them: layered channel names, several parts, other
// primaries than Rec.709's. Each must give the dome master of the plain
// file holding the same picture. Files are written here through
// OpenImageIO, independently of the command's readers.
// Usage: exr_layers_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace korvalx::test {
namespace {

// picture_value divides by these sizes, so its gradients span the whole picture, and its alpha
// edge at kWidth / 4 falls on column 16.
constexpr int kWidth = 64, kHeight = 32;

// The picture: every channel its own smooth pattern, so that a swap of any
// two shows; alpha below 1 on part of it.
float picture_value(int x, int y, int c) {
    // Red runs from 0.1 to 0.8875, green from 0.9 down to about 0.222 and blue from 0.2 to about
    // 0.67. All stay below 1, while other_value starts at 3, so a channel taken by mistake is far
    // from any right value.
    switch (c) {
    case 0: return 0.1f + 0.8f * static_cast<float>(x) / kWidth;
    case 1: return 0.9f - 0.7f * static_cast<float>(y) / kHeight;
    case 2: return 0.2f + 0.5f * static_cast<float>((x + 2 * y) % 17) / 17.0f;
    // Channel 3 is the alpha: 0.5 on columns 0 to 15 and 1 on the rest, so a reader that drops or
    // misplaces alpha changes the left quarter.
    default: return x < kWidth / 4 ? 0.5f : 1.0f;
    }
}

// Values no channel of the picture has, for the channels that must be left out.
float other_value(int x, int y, int c) { return 3.0f + 0.01f * static_cast<float>(x + y + 7 * c); }

// One part (an OpenImageIO subimage): its name, its channels, and which of
// them hold the picture's R, G, B, A (-1: another value).
struct PartLayout {
    // When empty, write_parts leaves the subimage name attribute unset, as for a file of a single
    // unnamed part.
    std::string name;
    std::vector<std::string> channels;
    // The indices point into `channels`: {3, 4, 5, 6} beside gloss.R, gloss.G, gloss.B, R, G, B, A
    // puts the picture in the plain channels. Left at the default, the whole part holds other
    // values.
    std::array<int, 4> picture{-1, -1, -1, -1}; // channel index of R, G, B, A
};

// Writes one EXR with a subimage for each entry of `parts`, in order. It returns void because the
// ASSERT_ macros need that. A failed one leaves this function but does not by itself stop the test
// that called it.
void write_parts(const std::string& path, const std::vector<PartLayout>& parts) {
    std::vector<OIIO::ImageSpec> specs;
    for (const PartLayout& part : parts) {
        // The file holds half floats while the pixels below are float; OpenImageIO converts them
        // in write_image. Plain and layered files both go through here, so their values round
        // alike.
        OIIO::ImageSpec image_spec(kWidth, kHeight, static_cast<int>(part.channels.size()), OIIO::TypeDesc::HALF);
        image_spec.channelnames = part.channels;
        // The ImageSpec constructor marks channel 3 as alpha when there are four or more channels,
        // whatever names are set afterwards. Clearing the mark leaves the names as what says which
        // channel is alpha.
        image_spec.alpha_channel = -1;
        if (!part.name.empty()) image_spec.attribute("oiio:subimagename", part.name);
        image_spec.attribute("compression", "zip");
        specs.push_back(image_spec);
    }
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << OIIO::geterror();
    // Several parts have to be declared together: OpenImageIO takes all the specs in this first
    // open, before any pixels, and leaves the first part ready for writing.
    ASSERT_TRUE(out->open(path, static_cast<int>(specs.size()), specs.data())) << out->geterror();
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (p > 0) {
            // Moves on to the next declared part. Part 0 is skipped because the open above already
            // selected it.
            ASSERT_TRUE(out->open(path, specs[p], OIIO::ImageOutput::AppendSubimage)) << out->geterror();
        }
        const PartLayout& part = parts[p];
        const std::size_t n = part.channels.size();
        // Pixels are interleaved: channel c of (x, y) is at (y * 64 + x) * n + c. With four
        // channels, channel 1 of pixel (2, 1) is value 265.
        std::vector<float> px(static_cast<std::size_t>(kWidth) * kHeight * n);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (std::size_t c = 0; c < n; ++c) {
                    // Looks `picture` up backwards, from the channel index to the R, G, B or A it
                    // carries. -1 remains when the channel carries none of them.
                    int role = -1;
                    for (int i = 0; i < 4; ++i)
                        if (part.picture[static_cast<std::size_t>(i)] == static_cast<int>(c)) role = i;
                    // The 4 * p shifts the pattern from part to part, so channel 0 of the second
                    // part differs from channel 0 of the first. This keeps parts of up to four
                    // channels distinct from each other.
                    px[(static_cast<std::size_t>(y) * kWidth + x) * n + c] =
                        role >= 0 ? picture_value(x, y, role) : other_value(x, y, static_cast<int>(c + 4 * p));
                }
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data())) << out->geterror();
    }
    ASSERT_TRUE(out->close()) << out->geterror();
}

// Both renders of a comparison take their arguments from here, so they differ in the input, the
// output and whatever flags a test appends.
std::vector<std::string> dome_args(const std::string& env, const std::string& output) {
    return {"--env", env, "--size", "48x48", "--rotate", "0,90,0", "--flip-y", "--spp", "2", "-o", output};
}

struct LayerCase {
    const char* name;
    std::vector<PartLayout> parts;
    // Tested with *c.layer, so it must be a string and not nullptr.
    const char* layer; // --env-layer; empty: none
};

// GoogleTest finds this by argument-dependent lookup and prints it when a case fails. A channel
// that carries the picture is shown with its role, such as gloss.R=R; the others show their name
// alone.
void PrintTo(const LayerCase& c, std::ostream* os) {
    *os << c.name << " {";
    for (const PartLayout& p : c.parts) {
        *os << "part '" << p.name << "':";
        for (std::size_t i = 0; i < p.channels.size(); ++i) {
            int role = -1;
            for (int k = 0; k < 4; ++k)
                if (p.picture[static_cast<std::size_t>(k)] == static_cast<int>(i)) role = k;
            *os << " " << p.channels[i] << (role >= 0 ? std::string("=") + "RGBA"[role] : "");
        }
        *os << "; ";
    }
    *os << "--env-layer '" << c.layer << "'}";
}

// An empty last field leaves the choice of layer to the command. In the multi-part cases that name
// one, "right" matches the prefix of the channel names, since the part is called subimage01, while
// "gloss" matches the part name, since its channels are plain R, G, B, A.
const LayerCase kLayerCases[] = {
    {"beauty_layer", {{"", {"beauty.R", "beauty.G", "beauty.B", "beauty.A"}, {0, 1, 2, 3}}}, ""},
    {"view_layer_combined_beside_its_passes",
     {{"", {"ViewLayer.Combined.R", "ViewLayer.Combined.G", "ViewLayer.Combined.B", "ViewLayer.Combined.A",
            "ViewLayer.Depth.Z", "ViewLayer.Normal.X", "ViewLayer.Normal.Y", "ViewLayer.Normal.Z",
            "ViewLayer.UV.U", "ViewLayer.UV.V", "ViewLayer.UV.A"},
       {0, 1, 2, 3}}},
     ""},
    {"lower_case", {{"", {"beauty.r", "beauty.g", "beauty.b", "beauty.a"}, {0, 1, 2, 3}}}, ""},
    {"long_names", {{"", {"diffuse.red", "diffuse.green", "diffuse.blue", "diffuse.alpha"}, {0, 1, 2, 3}}}, ""},
    {"long_names_capitalised", {{"", {"rgba.Red", "rgba.Green", "rgba.Blue", "rgba.Alpha"}, {0, 1, 2, 3}}}, ""},
    {"plain_channels_before_a_layer",
     {{"", {"gloss.R", "gloss.G", "gloss.B", "R", "G", "B", "A"}, {3, 4, 5, 6}}}, ""},
    {"layer_beside_a_plain_depth", {{"", {"Z", "beauty.R", "beauty.G", "beauty.B", "beauty.A"}, {1, 2, 3, 4}}}, ""},
    {"env_layer_names_a_pass", {{"", {"R", "G", "B", "A", "gloss.R", "gloss.G", "gloss.B", "gloss.A"}, {4, 5, 6, 7}}}, "gloss"},
    {"env_layer_names_a_nested_pass",
     {{"", {"ViewLayer.Combined.R", "ViewLayer.Combined.G", "ViewLayer.Combined.B", "ViewLayer.Combined.A",
            "ViewLayer.DiffCol.R", "ViewLayer.DiffCol.G", "ViewLayer.DiffCol.B", "ViewLayer.DiffCol.A"},
       {4, 5, 6, 7}}},
     "ViewLayer.DiffCol"},
    {"multi_part_plain_first", {{"rgba", {"R", "G", "B", "A"}, {0, 1, 2, 3}}, {"depth", {"Z"}}}, ""},
    {"multi_part_named_channels",
     {{"depth", {"depth.Z"}}, {"diffuse", {"diffuse.red", "diffuse.green", "diffuse.blue", "diffuse.alpha"}, {0, 1, 2, 3}}},
     ""},
    {"multi_part_env_layer_by_the_channels_own_layer",
     {{"subimage00", {"left.R", "left.G", "left.B", "left.A"}}, {"subimage01", {"right.R", "right.G", "right.B", "right.A"}, {0, 1, 2, 3}}},
     "right"},
    {"multi_part_env_layer_names_a_part", {{"rgba", {"R", "G", "B", "A"}}, {"gloss", {"R", "G", "B", "A"}, {0, 1, 2, 3}}}, "gloss"},
};

class ExrLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ExrLayers, GiveTheDomeMasterOfThePlainFile) {
    const LayerCase& c = GetParam();
    TempDir dir;
    write_parts(dir / "plain.exr", {{"", {"R", "G", "B", "A"}, {0, 1, 2, 3}}});
    write_parts(dir / "layered.exr", c.parts);
    const CommandResult plain = render(dome_args(dir / "plain.exr", dir / "plain.png"), dir);
    ASSERT_EQ(plain.exit_code, 0) << plain.describe();
    std::vector<std::string> args = dome_args(dir / "layered.exr", dir / "layered.png");
    // The flag is left out altogether when no layer is given, because an empty name is an error in
    // itself, as ExrLayerOption checks below.
    if (*c.layer) args.insert(args.end(), {"--env-layer", c.layer});
    const CommandResult layered = render(args, dir);
    ASSERT_EQ(layered.exit_code, 0) << layered.describe();
    // Compares whole files, so any pixel that came from another channel, or from a different
    // alpha, fails the case.
    EXPECT_EQ(read_file(dir / "layered.png"), read_file(dir / "plain.png")) << "the dome masters differ";
}

// The case name becomes the end of the test name, so it must be unique in the table and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Namings, ExrLayers, ::testing::ValuesIn(kLayerCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::vector<PartLayout> parts;
    const char* layer;
    // Each is searched for separately anywhere in the message; their order is not checked.
    std::vector<const char*> listed; // layer names the message must hold
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name << " --env-layer '" << c.layer << "'"; }

// No part sets `picture`, as no render is expected to succeed. "(unnamed)" is how the message must
// list plain R, G, B channels that have no layer prefix.
const RefusalCase kRefusals[] = {
    {"two_passes_with_colour_none_unnamed",
     {{"", {"ViewLayer.Combined.R", "ViewLayer.Combined.G", "ViewLayer.Combined.B", "ViewLayer.DiffCol.R",
            "ViewLayer.DiffCol.G", "ViewLayer.DiffCol.B", "ViewLayer.Depth.Z"}}},
     "",
     {"ViewLayer.Combined", "ViewLayer.DiffCol", "--env-layer"}},
    {"no_such_layer", {{"", {"R", "G", "B", "gloss.R", "gloss.G", "gloss.B"}}}, "diffuse", {"'diffuse'", "gloss", "(unnamed)"}},
    {"two_parts_with_colour", {{"left", {"left.R", "left.G", "left.B"}}, {"right", {"right.R", "right.G", "right.B"}}},
     "",
     {"left", "right", "--env-layer"}},
};

class ExrLayerRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ExrLayerRefusal, IsOneLineListingTheLayers) {
    const RefusalCase& c = GetParam();
    TempDir dir;
    write_parts(dir / "layered.exr", c.parts);
    std::vector<std::string> args = dome_args(dir / "layered.exr", dir / "out.png");
    if (*c.layer) args.insert(args.end(), {"--env-layer", c.layer});
    const CommandResult r = render(args, dir);
    EXPECT_NE(r.exit_code, 0) << r.describe();
    // The first newline must be the last character, which makes the message one line. An empty
    // message would pass this too, since npos equals 0 - 1 in size_t; the prefix check that
    // follows rules it out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.describe();
    // rfind with position 0 can match at the start alone, so this tests a prefix without searching
    // the rest.
    EXPECT_EQ(r.err.rfind("korvalx-render: --env " + (dir / "layered.exr") + ": ", 0), 0) << r.describe();
    for (const char* name : c.listed) EXPECT_NE(r.err.find(name), std::string::npos) << name << " in " << r.err;
    struct stat status {};
    // stat fails when the path does not exist, so a refusal must come before the output file is
    // created.
    EXPECT_NE(stat((dir / "out.png").c_str(), &status), 0) << "a picture was written";
}

INSTANTIATE_TEST_SUITE_P(Files, ExrLayerRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ primaries

using Matrix = std::array<double, 9>;
// Linear Rec.709 to ACES2065-1 (AP0) and to ACEScg (AP1), Bradford from D65
// to the ACES white, as ACES publishes them.
constexpr Matrix kRec709ToAp0 = {0.4397010, 0.3829780, 0.1773350, 0.0897923, 0.8134230,
                                 0.0967616, 0.0175440, 0.1115440, 0.8707040};
// Row-major, like the others: each row gives one output channel from R, G, B. The rows sum to 1
// within rounding, so equal R, G and B stay equal and white stays white.
constexpr Matrix kRec709ToAp1 = {0.6131324, 0.3395381, 0.0473296, 0.0701934, 0.9163539,
                                 0.0134527, 0.0206155, 0.1095697, 0.8698148};
constexpr Matrix kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Eight numbers in the order of OpenEXR's chromaticities attribute: x and y of red, green, blue,
// then white.
constexpr std::array<float, 8> kAp0 = {0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.0770f, 0.32168f, 0.33767f};
constexpr std::array<float, 8> kAp1 = {0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f};
constexpr std::array<float, 8> kRec709 = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};

// The picture, its colour through `m`, in float, with the chromaticities
// attribute when `xy` is given.
void write_primaries(const std::string& path, const Matrix& m, const std::array<float, 8>* xy) {
    // Float rather than half: rounding to half can move a value by nearly 5e-4 of itself, which
    // would use up the tolerance of the comparison below.
    OIIO::ImageSpec image_spec(kWidth, kHeight, 4, OIIO::TypeDesc::FLOAT);
    image_spec.alpha_channel = 3;
    // One attribute holding an array of eight floats. With a null `xy` the file says nothing about
    // its primaries.
    if (xy) image_spec.attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8), xy->data());
    std::vector<float> px(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            float* p = &px[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            const float alpha = picture_value(x, y, 3);
            // Colour up to 4, premultiplied as EXR holds it.
            const double rgb[3] = {4.0 * picture_value(x, y, 0), picture_value(x, y, 1), 2.0 * picture_value(x, y, 2)};
            // Row r of the matrix times the colour, then times alpha. At pixel (0, 0) the colour
            // is 0.4, 0.9, 0.4 and alpha 0.5: the identity stores red as 0.2, and kRec709ToAp0
            // stores it as about 0.296.
            for (int r = 0; r < 3; ++r)
                p[r] = static_cast<float>(alpha * (m[3 * r] * rgb[0] + m[3 * r + 1] * rgb[1] + m[3 * r + 2] * rgb[2]));
            p[3] = alpha;
        }
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, image_spec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) && out->close())
        << path;
}

struct PrimariesCase {
    const char* name;
    const Matrix* written;          // the Rec.709 picture through this
    const std::array<float, 8>* xy; // the file's chromaticities; nullptr: none
    const char* colorspace_in;      // --colorspace-in; empty: none
    // Written to a file without chromaticities and rendered as the reference. It is the identity
    // when the command must undo `written`, and equal to `written` when the values must be used as
    // stored.
    const Matrix* seen;             // what the dome master must show: the Rec.709 picture through this
    bool same_bytes;                // the same PNG bytes as the plain file's
    const char* stats;              // in --stats
};

void PrintTo(const PrimariesCase& c, std::ostream* os) {
    *os << c.name << " {chromaticities " << (c.xy ? "given" : "none") << ", --colorspace-in '" << c.colorspace_in << "'}";
}

const PrimariesCase kPrimariesCases[] = {
    {"aces_ap0", &kRec709ToAp0, &kAp0, "", &kIdentity, false, "ACES AP0 primaries converted to Rec.709"},
    {"aces_ap1", &kRec709ToAp1, &kAp1, "", &kIdentity, false, "ACES AP1 primaries converted to Rec.709"},
    {"rec709_said_is_left_alone", &kIdentity, &kRec709, "", &kIdentity, true, "linear (from the file's OpenEXR)"},
    // The command line says what the values are: they are used as stored.
    {"colorspace_in_wins", &kRec709ToAp0, &kAp0, "linear", &kRec709ToAp0, false, "linear (from --colorspace-in)"},
};

class ExrPrimaries : public ::testing::TestWithParam<PrimariesCase> {};

// Renders both files to a float and to an 8-bit output. The stats text is checked as well as the
// pixels, so the conversion must also be reported for the right reason.
TEST_P(ExrPrimaries, GiveTheDomeMasterOfTheRec709Picture) {
    const PrimariesCase& c = GetParam();
    TempDir dir;
    write_primaries(dir / "seen.exr", *c.seen, nullptr);
    write_primaries(dir / "file.exr", *c.written, c.xy);
    for (const char* extension : {".exr", ".png"}) {
        SCOPED_TRACE(extension);
        const CommandResult expected = render(dome_args(dir / "seen.exr", dir / (std::string("seen.out") + extension)), dir);
        ASSERT_EQ(expected.exit_code, 0) << expected.describe();
        std::vector<std::string> args = dome_args(dir / "file.exr", dir / (std::string("file.out") + extension));
        args.push_back("--stats");
        if (*c.colorspace_in) args.insert(args.end(), {"--colorspace-in", c.colorspace_in});
        const CommandResult r = render(args, dir);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_NE(r.err.find(c.stats), std::string::npos) << r.describe();
        const Picture want = read_picture(dir / (std::string("seen.out") + extension));
        const Picture got = read_picture(dir / (std::string("file.out") + extension));
        ASSERT_EQ(got.values.size(), want.values.size());
        // With same_bytes the .exr output takes this branch too, and the limit of 0.0 then demands
        // equal values in both formats.
        if (c.same_bytes || std::string(extension) == ".png") {
            // 8-bit: within one level (a value on a code's edge may round either way).
            double worst = 0;
            for (std::size_t i = 0; i < got.values.size(); ++i) worst = std::max(worst, std::fabs(double(got.values[i]) - want.values[i]));
            // One level is 1/255; the 1e-6 absorbs float rounding of the decoded values. Codes 100
            // and 101 pass, 100 and 102 do not.
            EXPECT_LE(worst, c.same_bytes ? 0.0 : 1.0 / 255 + 1e-6);
        } else {
            // Float: within the published matrices' digits (sources differ
            // in the fourth), against the pixel's largest value.
            int wrong = 0;
            for (std::size_t i = 0; i < got.values.size(); ++i) {
                // Integer division finds the pixel's first value, taking four channels per pixel:
                // value 10 belongs to the pixel starting at 8.
                const std::size_t pixel = i / 4 * 4;
                const double scale =
                    1 + std::max({std::fabs(want.values[pixel]), std::fabs(want.values[pixel + 1]), std::fabs(want.values[pixel + 2])});
                // The allowance grows with the pixel's brightest colour: 0.0005 on black, 0.002
                // where the largest value is 3. Written as a negated <=, it also counts a NaN as
                // wrong. Every wrong value is counted, but just the first five are printed.
                if (!(std::fabs(got.values[i] - want.values[i]) <= 5e-4 * scale) && wrong++ < 5) {
                    ADD_FAILURE() << "value " << i << " (pixel " << i / 4 << " " << "RGBA"[i % 4] << "): got " << got.values[i]
                                  << ", want " << want.values[i];
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ExrPrimaries, ::testing::ValuesIn(kPrimariesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three ways to misuse the flag: without an --env file, on a format that has no layers, and with
// an empty name. Each must fail with a message that holds the given text.
TEST(ExrLayerOption, IsRefusedWhereNoFileHasLayers) {
    TempDir dir;
    write_picture(dir / "pano.png", kWidth, kHeight, 3, OIIO::TypeDesc::UINT8, picture_value);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--env-layer", "beauty", "-o", "@DIR/out.png"}, "--env-layer beauty: needs --env FILE"},
        {{"--env", "@DIR/pano.png", "--env-layer", "beauty", "-o", "@DIR/out.png"}, "no layer 'beauty' (--env-layer); a PNG file has none"},
        {{"--env", "@DIR/pano.png", "--env-layer", "", "-o", "@DIR/out.png"}, "the name is empty"},
    };
    for (const auto& c : cases) {
        const CommandResult r = render(c.args, dir);
        EXPECT_NE(r.exit_code, 0) << r.describe();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.describe();
    }
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
