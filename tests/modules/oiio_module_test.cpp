// SPDX-License-Identifier: Apache-2.0
// korvalx-oiio.so opened as korvalx-render opens it. Fixtures are written and
// checked with OpenImageIO directly, independently of the module.
// Usage: oiio_module_test korvalx-oiio.so
#include "module_test_support.h"

#include <Imath/half.h>
#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace korvalx::test {
namespace {

using render::SampleType;
using render::Transfer;

// The sides differ, so a reader or writer that swaps width and height, or steps rows by the wrong
// one, cannot pass the comparisons.
constexpr int kWidth = 23, kHeight = 17;

// Distinct in every channel, and often above alpha, which premultiplied
// data can never be: a multiplication or division by alpha shows.
std::uint32_t pattern(int x, int y, int c, OIIO::TypeDesc type) {
    // For x = 1, y = 2, c = 3 this gives 4099 + 1466 + 30021 = 35586, and the line below gives 37
    // + 22 + 177 = 236. Half and float also take the line below, so their values stay under 256
    // before they are scaled.
    if (type == OIIO::TypeDesc::UINT16) return static_cast<std::uint32_t>((x * 4099 + y * 733 + c * 10007) % 65536);
    return static_cast<std::uint32_t>((x * 37 + y * 11 + c * 59) % 256);
}

// The pattern as a sample of `type`, in its raw bits: eighths for half and float.
std::uint32_t raw_pattern(int x, int y, int c, OIIO::TypeDesc type) {
    // The value 236 becomes 29.5 as half or float. Eighths up to 255 / 8 = 31.875 need no more
    // than 8 significant bits, so both types hold them exactly and the tests can compare bits
    // without a tolerance.
    const std::uint32_t p = pattern(x, y, c, type);
    if (type == OIIO::TypeDesc::HALF) return Imath::half(static_cast<float>(p) / 8.0f).bits();
    if (type == OIIO::TypeDesc::FLOAT) {
        const float v = static_cast<float>(p) / 8.0f;
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return bits;
    }
    // Integer samples are their own raw bits, in the low bytes of the result.
    return p;
}

// Packs the samples row by row with interleaved channels and no padding. For 16-bit RGBA, channel
// 3 of pixel (1, 2) lies at byte 2 * ((2 * 23 + 1) * 4 + 3) = 382.
std::vector<unsigned char> pattern_pixels(int channels, OIIO::TypeDesc type) {
    const std::size_t sample = type.size();
    std::vector<unsigned char> pixels(sample * channels * kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < channels; ++c) {
                const std::uint32_t raw = raw_pattern(x, y, c, type);
                // Copies the first bytes of a 32-bit value, which are its low bytes on a
                // little-endian machine. delivered_raw relies on the same byte order in the other
                // direction.
                std::memcpy(pixels.data() + sample * ((static_cast<std::size_t>(y) * kWidth + x) * channels + c), &raw,
                            sample);
            }
    return pixels;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves this helper alone: the
// calling test goes on, with the failure recorded.
void write_with_oiio(const std::string& path, OIIO::ImageSpec layout, const void* pixels, OIIO::TypeDesc type) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << OIIO::geterror();
    // Close is part of the condition because a writer may hold data back until then, so an error
    // can still appear there. A failed open skips the other two calls.
    ASSERT_TRUE(out->open(path, layout) && out->write_image(type, pixels) && out->close()) << out->geterror();
}

struct OiioFixture {
    const char* extension;
    OIIO::TypeDesc type;
    int channels;
    bool unassociated;
};

// Writes the fixture that OiioRead later compares with raw_pattern, so the samples must reach the
// file without conversion: the file's type and the type of the buffer are both f.type.
void write_pattern(const std::string& path, const OiioFixture& f) {
    OIIO::ImageSpec layout(kWidth, kHeight, f.channels, f.type);
    // Two channels mean grey and alpha, and four or more have alpha in the fourth place, so the
    // six-channel file has alpha at index 3 and two channels after it. One or three channels have
    // no alpha.
    if (f.channels == 2 || f.channels >= 4) layout.alpha_channel = f.channels == 2 ? 1 : 3;
    // Tells OpenImageIO that the colours are not multiplied by alpha. Without it, a format that
    // stores unassociated alpha would have its colours divided by alpha on writing, and the file
    // would no longer hold the pattern.
    if (f.unassociated) layout.attribute("oiio:UnassociatedAlpha", 1);
    const std::vector<unsigned char> pixels = pattern_pixels(f.channels, f.type);
    write_with_oiio(path, layout, pixels.data(), f.type);
}

// Delivered pixels have four channels whatever the file had, hence the fixed 4 in the offset. The
// sample size comes from the delivered header, so callers check the type first.
std::uint32_t delivered_raw(const Delivered& d, int x, int y, int c) {
    const std::size_t sample = sample_bytes(d.header.type);
    // Starts at zero because a narrow sample fills just part of the value; the rest must be zero
    // to compare equal with raw_pattern.
    std::uint32_t raw = 0;
    std::memcpy(&raw, d.pixels.data() + sample * ((static_cast<std::size_t>(y) * d.header.width + x) * 4 + c), sample);
    return raw;
}

// The bits of full alpha, which a module must fill in where the file has none: the largest value
// for integers, 1.0 for half and float.
std::uint32_t opaque_raw(SampleType type) {
    switch (type) {
    case SampleType::u8: return 0xff;
    case SampleType::u16: return 0xffff;
    case SampleType::f16: return Imath::half(1.0f).bits();
    case SampleType::f32: break;
    }
    // The bits of 1.0f, reached by the f32 case.
    return 0x3f800000;
}

// ---------------------------------------------------------------- reading

struct OiioReadCase {
    const char* name;
    OiioFixture file;
    SampleType type;
    // Compared just for files that have alpha; the false in the grey and RGB rows has no effect.
    bool alpha_associated;
    // The note expected when some of the file's channels are left out, or empty text when the
    // header should carry none.
    const char* note;
};

void PrintTo(const OiioReadCase& c, std::ostream* os) {
    *os << c.name << " {" << c.file.extension << " " << c.file.type.c_str() << " x " << c.file.channels
        << (c.file.unassociated ? ", unassociated alpha" : "") << "}";
}

using OIIO::TypeDesc;
// The two 8-bit TIFF rows with four channels differ in the kind of alpha alone, and both expect
// the stored samples unchanged. Together they show that the module reports the kind and leaves the
// multiplication to its caller.
const OiioReadCase kReadCases[] = {
    {"tiff_8_bit_rgba_unassociated", {".tif", TypeDesc::UINT8, 4, true}, SampleType::u8, false, ""},
    {"tiff_16_bit_rgba_unassociated", {".tif", TypeDesc::UINT16, 4, true}, SampleType::u16, false, ""},
    {"tiff_8_bit_rgba_associated", {".tif", TypeDesc::UINT8, 4, false}, SampleType::u8, true, ""},
    {"tiff_8_bit_grey", {".tif", TypeDesc::UINT8, 1, false}, SampleType::u8, false, ""},
    {"tiff_16_bit_grey_alpha_unassociated", {".tif", TypeDesc::UINT16, 2, true}, SampleType::u16, false, ""},
    {"tiff_float_rgb", {".tif", TypeDesc::FLOAT, 3, false}, SampleType::f32, false, ""},
    {"tiff_8_bit_six_channels", {".tif", TypeDesc::UINT8, 6, true}, SampleType::u8, false,
     "6 channels: using R, G, B, A"},
    {"png_8_bit_grey_alpha", {".png", TypeDesc::UINT8, 2, true}, SampleType::u8, false, ""},
    {"tga_8_bit_rgba", {".tga", TypeDesc::UINT8, 4, true}, SampleType::u8, false, ""},
    {"bmp_8_bit_rgb", {".bmp", TypeDesc::UINT8, 3, false}, SampleType::u8, false, ""},
    {"exr_half_rgba", {".exr", TypeDesc::HALF, 4, false}, SampleType::f16, true, ""},
};

class OiioRead : public ::testing::TestWithParam<OiioReadCase> {};

TEST_P(OiioRead, KeepsTheFileValuesInRgba) {
    const OiioReadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / (std::string("in") + c.file.extension);
    write_pattern(path, c.file);
    // Gives the module a runner with three threads, where the colour tests below use SerialTasks.
    ThreadTasks tasks(3);
    const Delivered d = read_through_module(path, tasks);

    // One allocation is expected for a whole picture. A second one would refill the buffer and
    // discard what had been delivered before it.
    EXPECT_EQ(d.allocations, 1);
    EXPECT_EQ(d.header.width, kWidth);
    EXPECT_EQ(d.header.height, kHeight);
    EXPECT_EQ(d.header.file_channels, c.file.channels);
    // Stops the test on a mismatch, because delivered_raw takes its sample size from this type and
    // the comparison below would report nothing but noise.
    ASSERT_EQ(d.header.type, c.type);
    const bool has_alpha = c.file.channels == 2 || c.file.channels >= 4;
    EXPECT_EQ(d.header.has_alpha, has_alpha);
    if (has_alpha) {
        EXPECT_EQ(d.header.alpha_associated, c.alpha_associated);
    }
    EXPECT_EQ(d.header.channel_note, c.note);

    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int i = 0; i < 4; ++i) {
                const bool grey = c.file.channels <= 2;
                // Grey is copied to R, G and B, and the second channel supplies alpha. For grey
                // and alpha at (1, 2) in 8 bits, the first three samples should be 59 and the
                // fourth 118. With one channel, the index 1 is not used, because filled is then
                // true for alpha.
                const int source = grey ? (i < 3 ? 0 : 1) : i;
                const bool filled = i == 3 && !has_alpha;
                const std::uint32_t want = filled ? opaque_raw(c.type) : raw_pattern(x, y, source, c.file.type);
                const std::uint32_t got = delivered_raw(d, x, y, i);
                if (got != want && wrong++ < 5) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << "RGBA"[i] << ": got 0x"
                                  << std::hex << got << ", want 0x" << want;
                }
            }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, OiioRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ColourCase {
    const char* name;
    const char* extension;
    const char* attribute; // what the test asks OpenImageIO to store, if anything
    const char* value;
    Transfer transfer;
    // Compared just when the transfer is gamma; the 1.0 in the other rows is a filler.
    float gamma;
    const char* tag_name;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name << " {" << c.extension << (c.attribute ? std::string(" ") + c.attribute + "=" + c.value : "")
        << "}";
}

// The JPEG, Radiance and DPX rows expect a colour space that the test does not set by that name.
// The DPX row also shows that a tag the module cannot turn into a transfer is still reported by
// name, while the TIFF row expects no name at all.
const ColourCase kColourCases[] = {
    {"png_srgb", ".png", "oiio:ColorSpace", "sRGB", Transfer::srgb, 1.0f, "oiio:ColorSpace sRGB"},
    {"png_gamma_1_8", ".png", "oiio:ColorSpace", "Gamma1.8", Transfer::gamma, 1.8f, "oiio:ColorSpace Gamma1.8"},
    {"png_linear", ".png", "oiio:ColorSpace", "Linear", Transfer::linear, 1.0f, "oiio:ColorSpace Linear"},
    {"jpeg", ".jpg", nullptr, nullptr, Transfer::srgb, 1.0f, "oiio:ColorSpace sRGB"},
    {"radiance_hdr", ".hdr", nullptr, nullptr, Transfer::linear, 1.0f, "oiio:ColorSpace linear"},
    {"dpx_logarithmic", ".dpx", "dpx:Transfer", "Logarithmic", Transfer::unknown, 1.0f, "oiio:ColorSpace KodakLog"},
    {"tiff_says_nothing", ".tif", nullptr, nullptr, Transfer::unknown, 1.0f, ""},
};

class OiioColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(OiioColour, FollowsWhatTheFileSays) {
    const ColourCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / (std::string("in") + c.extension);
    // Radiance files are written from float data and DPX from 16-bit data; the remaining formats
    // get 8 bits. No samples are compared in this test, so the type matters just for writing the
    // file.
    const TypeDesc type = std::string(c.extension) == ".hdr" ? TypeDesc::FLOAT
                          : std::string(c.extension) == ".dpx" ? TypeDesc::UINT16
                                                               : TypeDesc::UINT8;
    OIIO::ImageSpec layout(kWidth, kHeight, 3, type);
    if (c.attribute) layout.attribute(c.attribute, c.value);
    const std::vector<unsigned char> pixels = pattern_pixels(3, type);
    write_with_oiio(path, layout, pixels.data(), type);
    SerialTasks tasks;
    const Delivered d = read_through_module(path, tasks);
    EXPECT_EQ(d.header.colour.transfer, c.transfer);
    if (c.transfer == Transfer::gamma) {
        EXPECT_FLOAT_EQ(d.header.colour.gamma, c.gamma);
    }
    EXPECT_EQ(d.header.colour.name, c.tag_name);
}

INSTANTIATE_TEST_SUITE_P(Files, OiioColour, ::testing::ValuesIn(kColourCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks values as numbers rather than bits, since the format rounds them when it stores them.
TEST(OiioReadFile, RadianceValuesWithinTheirPrecision) {
    TempDir dir;
    const std::string path = dir / "sky.hdr";
    std::vector<float> rgb(3 * kWidth * kHeight);
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        // Spreads red evenly in exponent over six decades, from 0.001 at the first pixel to about
        // 965 at the last, so many different shared exponents are used. Red is the largest
        // component of each pixel, which the step below depends on.
        const float v = std::pow(10.0f, -3.0f + 6.0f * static_cast<float>(i) / (rgb.size() / 3));
        rgb[3 * i] = v, rgb[3 * i + 1] = 0.9f * v, rgb[3 * i + 2] = 0.6f * v;
    }
    write_with_oiio(path, OIIO::ImageSpec(kWidth, kHeight, 3, TypeDesc::FLOAT), rgb.data(), TypeDesc::FLOAT);
    SerialTasks tasks;
    const Delivered d = read_through_module(path, tasks);
    ASSERT_EQ(d.header.type, SampleType::f32);
    EXPECT_FALSE(d.header.has_alpha);
    int wrong = 0;
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        const float* got = reinterpret_cast<const float*>(d.pixels.data()) + 4 * i;
        // RGBE shares one exponent: every component within a step of the largest.
        const float step = rgb[3 * i] / 128.0f;
        // The largest component has an 8-bit mantissa of at least 128, so one unit is at most
        // 1/128 of it. For a pixel with red 1.0, the allowance is about 0.0078, and blue at 0.6
        // gets the same allowance because it shares the exponent.
        for (int c = 0; c < 3; ++c) {
            // Written as a negated comparison so that a NaN counts as wrong.
            if (!(std::fabs(got[c] - rgb[3 * i + c]) <= step) && wrong++ < 5) {
                ADD_FAILURE() << "pixel " << i << " channel " << "RGB"[c] << ": got " << got[c] << ", wrote "
                              << rgb[3 * i + c];
            }
        }
        if (!(got[3] == 1.0f) && wrong++ < 5) ADD_FAILURE() << "pixel " << i << " alpha " << got[3];
    }
    EXPECT_EQ(wrong, 0);
}

// Channels by the last part of their names within a layer, as the OpenEXR
// module takes them (an EXR is the file whose channel names OpenImageIO
// keeps), placed wherever they are among the file's channels.
TEST(OiioReadFile, LayeredChannelsByTheirNames) {
    TempDir dir;
    const std::string path = dir / "layers.exr";
    // Blue stands before red and an unrelated channel comes first, so a reader that takes the
    // first channels in file order fails.
    const std::vector<std::string> names = {"Z", "beauty.b", "beauty.g", "beauty.r", "mask.A"};
    OIIO::ImageSpec layout(kWidth, kHeight, static_cast<int>(names.size()), TypeDesc::FLOAT);
    layout.channelnames = names;
    // No channel is marked as alpha, so mask.A can be found by its name alone.
    layout.alpha_channel = -1;
    std::vector<float> px(names.size() * kWidth * kHeight);
    // The five channels of a pixel are consecutive values of i, and 97 is larger than five, so
    // they differ from one another and a mixed-up channel shows.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(i % 97) / 8.0f;
    write_with_oiio(path, layout, px.data(), TypeDesc::FLOAT);
    // The numbers in source are positions in names. With no layer asked for, beauty is used and
    // mask.A is not borrowed as its alpha; with mask, there is alpha but no colour.
    const struct {
        const char* layer;
        std::array<int, 4> source; // file channel of R, G, B, A; -1: filled
        const char* note;
    } cases[] = {
        {"", {3, 2, 1, -1}, "5 channels: using beauty.r, beauty.g, beauty.b"},
        {"mask", {-1, -1, -1, 4}, "5 channels: using mask.A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--env-layer '") + c.layer + "'");
        // Read back as OpenImageIO lists the channels, whatever order it keeps.
        auto in = OIIO::ImageInput::open(path);
        ASSERT_TRUE(in);
        const std::vector<std::string> listed = in->spec().channelnames;
        std::vector<float> file(listed.size() * kWidth * kHeight);
        ASSERT_TRUE(in->read_image(0, 0, 0, static_cast<int>(listed.size()), TypeDesc::FLOAT, file.data()));
        // The file is opened here because read_through_module passes no settings, and the layer
        // has to be given through them.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Delivered d;
        const render::PixelAllocator allocate = [&](const render::ImageHeader& h) {
            // The allocator may be called before read returns, so it must use the header it is
            // handed and not d.header, which is assigned afterwards.
            d.pixels.resize(static_cast<std::size_t>(h.width) * h.height * 4 * sample_bytes(h.type));
            return d.pixels.data();
        };
        render::ReadSettings settings;
        settings.layer = c.layer;
        SerialTasks tasks;
        d.header = image_module().read(fd, path, settings, allocate, tasks);
        close(fd);
        ASSERT_EQ(d.header.type, SampleType::f32);
        EXPECT_EQ(d.header.channel_note, c.note);
        EXPECT_EQ(d.header.has_alpha, c.source[3] >= 0);
        int wrong = 0;
        for (int p = 0; p < kWidth * kHeight; ++p)
            for (int i = 0; i < 4; ++i) {
                // A channel that the layer lacks is filled with 0 for colour and 1 for alpha.
                float want = i == 3 ? 1.0f : 0.0f;
                if (c.source[static_cast<std::size_t>(i)] >= 0) {
                    const std::string& name = names[static_cast<std::size_t>(c.source[static_cast<std::size_t>(i)])];
                    // Goes from the position in names to the position in the list read back, which
                    // may differ. For red, names[3] is beauty.r, and the search finds where
                    // OpenImageIO lists that name.
                    const auto at = std::find(listed.begin(), listed.end(), name) - listed.begin();
                    want = file[static_cast<std::size_t>(p) * listed.size() + static_cast<std::size_t>(at)];
                }
                const float got = reinterpret_cast<const float*>(d.pixels.data())[4 * p + i];
                if (got != want && wrong++ < 5) {
                    ADD_FAILURE() << "pixel " << p << " " << "RGBA"[i] << ": got " << got << ", want " << want;
                }
            }
        EXPECT_EQ(wrong, 0);
    }
}

// An EXR's chromaticities, as the OpenEXR module reports them.
TEST(OiioReadFile, ReportsTheChromaticitiesGiven) {
    TempDir dir;
    // Pairs of x and y for red, green, blue and white, in the order in which an EXR file stores
    // them.
    const float ap0[8] = {0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.077f, 0.32168f, 0.33767f};
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "AP0 given" : "none given");
        const std::string path = dir / (given ? "ap0.exr" : "plain.exr");
        OIIO::ImageSpec layout(kWidth, kHeight, 3, TypeDesc::HALF);
        if (given) layout.attribute("chromaticities", TypeDesc(TypeDesc::FLOAT, 8), ap0);
        const std::vector<unsigned char> pixels = pattern_pixels(3, TypeDesc::HALF);
        write_with_oiio(path, layout, pixels.data(), TypeDesc::HALF);
        SerialTasks tasks;
        const Delivered d = read_through_module(path, tasks);
        // Also checks the plain file, where the module must report that there are none instead of
        // supplying defaults as if the file had given them.
        ASSERT_EQ(d.header.colour.has_chromaticities, given);
        if (given) {
            // Exact equality is right here, because the attribute is stored as 32-bit floats and
            // nothing should recompute them.
            for (int i = 0; i < 8; ++i) EXPECT_EQ(d.header.colour.chromaticities[static_cast<std::size_t>(i)], ap0[i]) << i;
        }
    }
}

struct BrokenCase {
    const char* name;
    const char* extension;
    // A negative value, as in empty_file, makes a file of no bytes.
    double keep_fraction; // of a valid file; 0: not a picture at all
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name << " {" << c.extension << ", keep " << c.keep_fraction << "}";
}

const BrokenCase kBrokenCases[] = {
    {"text_named_tiff", ".tif", 0},
    {"text_of_no_known_format", ".txt", 0},
    {"empty_file", ".png", -1},
    {"truncated_tiff", ".tif", 0.5},
    {"truncated_png", ".png", 0.5},
    {"truncated_jpeg", ".jpg", 0.5},
};

class OiioBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(OiioBroken, IsAnErrorWithAPlainReason) {
    const BrokenCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / (std::string("broken") + c.extension);
    if (c.keep_fraction > 0) {
        // Uncompressed, so that half the file is half the pixels.
        OIIO::ImageSpec layout(256, 256, 3, TypeDesc::UINT8);
        // The buffer holds 256 * 256 * 3 = 196608 bytes of one value, which compression would
        // shrink to very little, so a cut could then fall almost anywhere in the picture.
        layout.attribute("compression", "none");
        const std::vector<unsigned char> pixels(256 * 256 * 3, 77);
        write_with_oiio(path, layout, pixels.data(), TypeDesc::UINT8);
        // The valid file is written first and then cut, so its start is intact and the error has
        // to come from the missing rest.
        std::vector<unsigned char> bytes = file_bytes(path);
        bytes.resize(static_cast<std::size_t>(bytes.size() * c.keep_fraction));
        save_bytes(path, bytes);
    } else {
        save_bytes(path, c.keep_fraction == 0 ? std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o', '\n'}
                                              : std::vector<unsigned char>{});
    }
    SerialTasks tasks;
    std::string message;
    EXPECT_TRUE(throws_runtime_error([&] { read_through_module(path, tasks); }, message));
    EXPECT_TRUE(plain_reason(message, path));
    // The file is called broken plus its extension, so this catches a message that drops the
    // directory but keeps the base name, which the check before it would let through.
    EXPECT_TRUE(plain_reason(message, "broken"));
    std::cerr << "MSG " << message << "\n";
}

INSTANTIATE_TEST_SUITE_P(Files, OiioBroken, ::testing::ValuesIn(kBrokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A JPEG with an APP13 Photoshop block after its SOI: "8BIM" resource 1028
// (IPTC) of `claimed` bytes, holding one caption record of `record` bytes
// claimed and `held` bytes present (all three 0: an empty APP13 segment,
// which holds no block at all). OpenImageIO 2.4 reads what is claimed;
// the module refuses a block that claims more than it holds before
// OpenImageIO sees it (the oiio fuzz target found the over-read).
std::vector<unsigned char> jpeg_with_iptc(const std::string& path, std::size_t claimed, std::size_t record,
                                          std::size_t held) {
    // The starting point is a valid picture, so a refusal in these tests can come from the added
    // segment alone.
    OIIO::ImageSpec layout(16, 16, 3, TypeDesc::UINT8);
    const std::vector<unsigned char> pixels(16 * 16 * 3, 90);
    write_with_oiio(path, layout, pixels.data(), TypeDesc::UINT8);
    std::vector<unsigned char> jpeg = file_bytes(path);
    // The fixed part is 31 bytes: 14 for the signature with its zero, 4 for 8BIM, 2 for the
    // resource number, 2 for an empty name, 4 for the size and 5 for the record's header. Sizes
    // have their high byte first, and just the low 16 bits of claimed and record are stored.
    std::vector<unsigned char> body = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0, '8', 'B', 'I', 'M',
                                       0x04, 0x04, 0, 0, 0, 0, static_cast<unsigned char>(claimed >> 8),
                                       static_cast<unsigned char>(claimed), 0x1C, 0x02, 120,
                                       static_cast<unsigned char>(record >> 8), static_cast<unsigned char>(record)};
    // The bytes really present depend on held alone, so the claimed sizes can disagree with them.
    body.insert(body.end(), held, 'k');
    if (claimed == 0 && record == 0 && held == 0) body.clear();
    // A JPEG segment length counts its own two bytes but not the marker. With 7 bytes held, it is
    // 31 + 7 + 2 = 40; for the empty segment it is 2.
    const std::size_t length = body.size() + 2;
    std::vector<unsigned char> segment = {0xFF, 0xED, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    segment.insert(segment.end(), body.begin(), body.end());
    // The start-of-image marker takes the first two bytes of the file and has to stay first, so
    // the segment goes right behind it.
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    save_bytes(path, jpeg);
    return jpeg;
}

TEST(OiioJpegMetadata, ABlockClaimingMoreThanItHoldsIsRefusedAndASoundOneRead) {
    struct Case {
        const char* name;
        // A sound block claims 5 bytes more than its record, for the record's own header.
        std::size_t claimed, record, held;
        bool sound;
    };
    // The sound block claims 12 bytes and has 12. The second case claims 305 where 12 are present;
    // the third has a correct block size, but its record claims 90 of the 7 bytes held. The last
    // shows that a segment without a block is accepted.
    const Case cases[] = {
        {"sound", 5 + 7, 7, 7, true},
        {"block_claims_more_than_the_segment", 5 + 300, 300, 7, false},
        {"record_claims_more_than_its_block", 5 + 7, 90, 7, false},
        {"empty_segment", 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "iptc.jpg";
        jpeg_with_iptc(path, c.claimed, c.record, c.held);
        SerialTasks tasks;
        std::string message;
        // False also stands for an exception of another type, with message still empty, so the
        // result says whether a std::runtime_error was thrown and no more.
        const bool refused = throws_runtime_error([&] { read_through_module(path, tasks); }, message);
        EXPECT_EQ(refused, !c.sound) << c.name << ": " << message;
        if (refused) {
            EXPECT_NE(message.find("IPTC metadata"), std::string::npos) << c.name << ": " << message;
            EXPECT_TRUE(plain_reason(message, path)) << c.name;
        }
    }
}

// ---------------------------------------------------------------- writing

struct Picture {
    // Its data pointer refers to bytes in the same struct. Moving a Picture keeps the vector's
    // buffer and so the pointer, but a copy would still point into the original.
    render::ImageView view;
    std::vector<unsigned char> bytes;
};

// The pattern in a view whose rows are wider than the picture.
Picture pattern_picture(SampleType type, int channels, bool unassociated) {
    // The type must be u8, u16 or f32: another type would be given float samples, whose size would
    // not match the row size computed from sample_bytes.
    Picture p;
    const TypeDesc desc = type == SampleType::u8 ? TypeDesc::UINT8 : type == SampleType::u16 ? TypeDesc::UINT16
                                                                                              : TypeDesc::FLOAT;
    const std::vector<unsigned char> packed = pattern_pixels(channels, desc);
    const std::size_t row_bytes = sample_bytes(type) * channels * kWidth;
    p.view.width = kWidth;
    p.view.height = kHeight;
    p.view.channels = channels;
    p.view.type = type;
    // The 12 extra bytes follow the samples of each row; for 8-bit RGBA a row is 92 bytes and the
    // stride 104. A writer that ignores the stride would put the 0xee filler into the picture.
    // Twelve is a multiple of four, so float rows stay aligned to their sample size.
    p.view.row_stride = row_bytes + 12;
    p.view.alpha_associated = !unassociated;
    p.bytes.assign(p.view.row_stride * kHeight, 0xee);
    for (int y = 0; y < kHeight; ++y) std::memcpy(&p.bytes[p.view.row_stride * y], &packed[row_bytes * y], row_bytes);
    // Taken after the assign above, which allocates the buffer.
    p.view.data = p.bytes.data();
    return p;
}

struct ReadBack {
    OIIO::ImageSpec layout;
    std::vector<unsigned char> pixels;
};

// The file as OpenImageIO itself reads it, alpha left as the file has it.
ReadBack read_back(const std::string& path, TypeDesc type) {
    ReadBack r;
    OIIO::ImageSpec config;
    // Without this hint, OpenImageIO multiplies unassociated colours by alpha as it reads, and the
    // comparison with the written samples would fail for a correct file.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        ADD_FAILURE() << OIIO::geterror();
        // Returns a default layout with no channels, so the callers stop at their check of the
        // channel count.
        return r;
    }
    r.layout = in->spec();
    r.pixels.resize(type.size() * r.layout.nchannels * r.layout.width * r.layout.height);
    // This function returns a value, which rules out the ASSERT macros, so a failed read is
    // recorded and the buffer is returned anyway.
    EXPECT_TRUE(in->read_image(0, 0, 0, r.layout.nchannels, type, r.pixels.data())) << in->geterror();
    return r;
}

struct TiffWriteCase {
    const char* name;
    SampleType type;
    int channels;
    bool unassociated;
};

void PrintTo(const TiffWriteCase& c, std::ostream* os) {
    *os << c.name << " {" << sample_bytes(c.type) << "-byte samples x " << c.channels
        << (c.unassociated ? ", unassociated alpha" : ", associated alpha") << "}";
}

const TiffWriteCase kTiffWrites[] = {
    {"8_bit_rgba_unassociated", SampleType::u8, 4, true},
    {"16_bit_rgba_unassociated", SampleType::u16, 4, true},
    {"8_bit_rgba_associated", SampleType::u8, 4, false},
    {"16_bit_rgb", SampleType::u16, 3, false},
    {"float_rgba_unassociated", SampleType::f32, 4, true},
};

class TiffWrite : public ::testing::TestWithParam<TiffWriteCase> {};

// Checks the file twice: first through OpenImageIO, so that a mistake shared by the module's
// writer and reader cannot hide, then through the module itself.
TEST_P(TiffWrite, StoresTheValuesAndTheirAlphaAsGiven) {
    const TiffWriteCase& c = GetParam();
    const Picture p = pattern_picture(c.type, c.channels, c.unassociated);
    ThreadTasks tasks(3);
    MemorySink sink;
    image_module().write(".tif", p.view, render::WriteSettings{}, tasks, sink);
    TempDir dir;
    const std::string path = dir / "out.tif";
    // The module writes into memory, and the bytes go to a file afterwards because read_back opens
    // a path.
    save_bytes(path, sink.bytes);

    const TypeDesc desc = c.type == SampleType::u8 ? TypeDesc::UINT8 : c.type == SampleType::u16 ? TypeDesc::UINT16
                                                                                                  : TypeDesc::FLOAT;
    const ReadBack r = read_back(path, desc);
    ASSERT_EQ(r.layout.nchannels, c.channels);
    // The stored type is checked separately, since read_image converts to the type asked for and
    // could hide a file written with another one.
    EXPECT_EQ(r.layout.format, desc) << r.layout.format.c_str();
    if (c.channels == 4) {
        EXPECT_EQ(r.layout.alpha_channel, 3);
        // A missing attribute counts as 0, which means associated alpha.
        EXPECT_EQ(r.layout.get_int_attribute("oiio:UnassociatedAlpha", 0), c.unassociated ? 1 : 0);
    }
    // The expected samples are packed, without the padding of the view, so equality also shows
    // that the writer followed the stride.
    const std::vector<unsigned char> want = pattern_pixels(c.channels, desc);
    ASSERT_EQ(r.pixels.size(), want.size());
    EXPECT_TRUE(r.pixels == want) << "the file's samples differ from those written";

    // And back through the module, as korvalx-render would read its own output.
    const Delivered d = read_through_module(path, tasks);
    EXPECT_EQ(d.header.type, c.type);
    if (c.channels == 4) {
        EXPECT_EQ(d.header.alpha_associated, !c.unassociated);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, TiffWrite, ::testing::ValuesIn(kTiffWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// A smooth picture, which JPEG keeps close at a high quality.
Picture gradient_rgb8() {
    // Takes the sizes, stride and padding from pattern_picture and replaces the samples. The
    // values run from 20 to 20 + 88 + 48 + 50 = 206, so nothing wraps at 255.
    Picture p = pattern_picture(SampleType::u8, 3, false);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) p.bytes[p.view.row_stride * y + 3 * x + c] = static_cast<unsigned char>(20 + 4 * x + 3 * y + 25 * c);
    return p;
}

TEST(JpegWrite, CloseToTheInputWithoutAlphaAtTheQualityAsked) {
    const Picture p = gradient_rgb8();
    SerialTasks tasks;
    MemorySink best, worst;
    render::WriteSettings settings;
    settings.jpeg_quality = 97;
    image_module().write(".jpg", p.view, settings, tasks, best);
    settings.jpeg_quality = 5;
    // Uses the longer extension, so both spellings have to be accepted.
    image_module().write(".jpeg", p.view, settings, tasks, worst);
    // Shows that the quality setting reaches the encoder: the same picture must take fewer bytes
    // at 5 than at 97.
    EXPECT_LT(worst.bytes.size(), best.bytes.size());

    TempDir dir;
    const std::string path = dir / "out.jpg";
    save_bytes(path, best.bytes);
    const Delivered d = read_through_module(path, tasks);
    ASSERT_EQ(d.header.type, SampleType::u8);
    EXPECT_EQ(d.header.file_channels, 3);
    EXPECT_FALSE(d.header.has_alpha);
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The written picture has three channels and padded rows, while the delivered one
                // has four channels and no padding, so the two are indexed differently.
                const int wrote = p.bytes[p.view.row_stride * y + 3 * x + c];
                const int got = d.at<std::uint8_t>(x, y)[c];
                // JPEG is lossy, so a difference of up to 6 levels out of 255 is accepted.
                if (std::abs(got - wrote) > 6 && wrong++ < 5) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << "RGB"[c] << ": got " << got
                                  << ", wrote " << wrote;
                }
            }
            if (d.at<std::uint8_t>(x, y)[3] != 255 && wrong++ < 5) ADD_FAILURE() << "alpha at " << x << ", " << y;
        }
    EXPECT_EQ(wrong, 0);
}

struct OtherWriteCase {
    const char* name;
    const char* extension;
    SampleType type;
    int channels;
    Transfer transfer;
    // Null skips the check, as in the TGA row.
    const char* colour_space; // what the file then says
};

void PrintTo(const OtherWriteCase& c, std::ostream* os) {
    *os << c.name << " {" << c.extension << ", " << sample_bytes(c.type) << "-byte samples x " << c.channels << "}";
}

const OtherWriteCase kOtherWrites[] = {
    {"png_8_bit_rgba_srgb", ".png", SampleType::u8, 4, Transfer::srgb, "sRGB"},
    {"png_16_bit_rgb_linear", ".png", SampleType::u16, 3, Transfer::linear, "Linear"},
    {"tga_8_bit_rgba", ".tga", SampleType::u8, 4, Transfer::srgb, nullptr},
};

class OtherWrite : public ::testing::TestWithParam<OtherWriteCase> {};

TEST_P(OtherWrite, StoresTheValuesAndTheirTransfer) {
    const OtherWriteCase& c = GetParam();
    // Alpha is passed as unassociated, so the samples should reach the file without being divided
    // by it. For the RGB row the flag describes an alpha that is not there.
    Picture p = pattern_picture(c.type, c.channels, true);
    p.view.transfer = c.transfer;
    SerialTasks tasks;
    MemorySink sink;
    image_module().write(c.extension, p.view, render::WriteSettings{}, tasks, sink);
    TempDir dir;
    const std::string path = dir / (std::string("out") + c.extension);
    save_bytes(path, sink.bytes);
    const TypeDesc desc = c.type == SampleType::u8 ? TypeDesc::UINT8 : TypeDesc::UINT16;
    const ReadBack r = read_back(path, desc);
    ASSERT_EQ(r.layout.nchannels, c.channels);
    // Both formats are lossless, so the samples must match exactly, whatever transfer was named.
    EXPECT_TRUE(r.pixels == pattern_pixels(c.channels, desc)) << "the file's samples differ from those written";
    if (c.colour_space) {
        EXPECT_EQ(r.layout.get_string_attribute("oiio:ColorSpace"), c.colour_space);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, OtherWrite, ::testing::ValuesIn(kOtherWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes end in the command's sink, so a full disk is its error to report,
// and JPEG's library never sees a failed write.
TEST(OiioWriteErrors, FailedWritesOfTheSinkAreReported) {
    // Fails at the first write, while tell and seek succeed, so the error the module reports can
    // come from writing alone.
    class FullSink final : public render::ByteSink {
      public:
        void write(const void*, std::size_t) override { throw std::runtime_error("no space left on device"); }
        std::uint64_t tell() const override { return 0; }
        void seek(std::uint64_t) override {}
    };
    const Picture p = gradient_rgb8();
    for (const char* extension : {".jpg", ".tif"}) {
        SCOPED_TRACE(extension);
        FullSink sink;
        SerialTasks tasks;
        std::string message;
        EXPECT_TRUE(throws_runtime_error(
            [&] { image_module().write(extension, p.view, render::WriteSettings{}, tasks, sink); }, message));
        // Exact equality: the sink's message must pass through the module and the image library
        // unchanged, without being replaced by a general one.
        EXPECT_EQ(message, "no space left on device");
    }
}

// The extension is one that OpenImageIO has no writer for, so the error should come from choosing
// the format and not from the picture or the sink.
TEST(OiioWriteErrors, AFormatOpenImageIOCannotWriteIsNamed) {
    const Picture p = gradient_rgb8();
    SerialTasks tasks;
    MemorySink sink;
    std::string message;
    ASSERT_TRUE(throws_runtime_error(
        [&] { image_module().write(".xyz", p.view, render::WriteSettings{}, tasks, sink); }, message));
    // The reason may contain the extension, which the next check requires, but not a file name
    // built from it.
    EXPECT_TRUE(plain_reason(message, "picture.xyz"));
    EXPECT_NE(message.find(".xyz"), std::string::npos) << message;
}

} // namespace
} // namespace korvalx::test

// Stores the module's path and runs the tests; the first call of image_module() loads the module,
// which then stays open for the tests that follow.
int main(int argc, char** argv) { return korvalx::test::run_module_tests(argc, argv); }
