// SPDX-License-Identifier: Apache-2.0
// korvalx-exr.so opened as korvalx-render opens it. Fixtures are written and
// checked with the OpenEXR library directly, independently of the module.
// Usage: exr_module_test korvalx-exr.so
#include "module_test_support.h"

#include <Imath/half.h>
#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfTiledOutputFile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace korvalx::test {
namespace {

using render::SampleType;

// Exact in half: quarters up to 24, or their count in a UINT channel.
float sample_value(int x, int y, int channel, Imf::PixelType type = Imf::HALF) {
    // The first term changes with the pixel and the last with the channel, so shifted rows,
    // shifted columns and swapped channels give other values. Pixel (4, 3) of channel 2 gives 28 +
    // 39 + 51 = 118, and 118 % 97 = 21, stored as 5.25. x and y must not be negative, or % would
    // give negative counts.
    const auto count = static_cast<float>((x * 7 + y * 13 + 17 * (channel + 1)) % 97);
    // UINT keeps the whole count because planes_for casts the value to an integer, which would
    // drop a quarter; 21 stays 21 there but is 5.25 in HALF and FLOAT.
    return type == Imf::UINT ? count : count / 4.0f;
}

// The name is a borrowed pointer, not a copy, so it must outlive the fixture; the tables here use
// string literals.
struct FileChannel {
    const char* name;
    Imf::PixelType type;
};

// Describes a file for write_exr to make. The defaults give a 29 x 19 scanline picture with ZIP
// compression and its data window at the origin; a test changes just the fields it is about.
struct ExrFixture {
    // The position in this list is the channel number given to sample_value. Reordering the list
    // therefore changes the pixel values, and expectations that use a number, such as the rgb
    // indices in the multi-part test, must follow.
    std::vector<FileChannel> channels;
    int width = 29, height = 19;
    // The upper left corner of the data window, which may be negative. It moves the window only:
    // planes_for counts pixels from the corner, so the same picture is expected wherever the
    // window lies.
    int origin_x = 0, origin_y = 0;
    bool tiled_mip = false;
    Imf::Compression compression = Imf::ZIP_COMPRESSION;
    bool stop_half_way = false; // as a writer that died: the rest of the offset table stays 0
};

// Both corners of an OpenEXR window are inclusive, hence the - 1: a width of 29 at origin -5 runs
// from -5 to 23.
Imath::Box2i data_window(const ExrFixture& f) {
    return Imath::Box2i(Imath::V2i(f.origin_x, f.origin_y),
                        Imath::V2i(f.origin_x + f.width - 1, f.origin_y + f.height - 1));
}

// One plane per channel, in the channel's own type, covering `window`;
// `level` > 0 gets values no level-0 pixel has.
struct Planes {
    // Owns the bytes that the slices in `frame` point into. A Planes must stay alive until the
    // pixels have been written, and its planes must not be resized after their slices are made.
    std::vector<std::vector<unsigned char>> storage;
    Imf::FrameBuffer frame;
};

// Fills one tightly packed plane per channel. Pixels are numbered from the window's corner, not by
// their file coordinates, so an expected value can be computed without knowing the origin.
Planes planes_for(const ExrFixture& f, const Imath::Box2i& window, int level) {
    Planes planes;
    const int w = window.max.x - window.min.x + 1, h = window.max.y - window.min.y + 1;
    for (std::size_t c = 0; c < f.channels.size(); ++c) {
        const Imf::PixelType type = f.channels[c].type;
        // HALF takes 2 bytes; the other two types, FLOAT and UINT, take 4.
        const std::size_t sample = type == Imf::HALF ? 2 : 4;
        std::vector<unsigned char> plane(sample * w * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // sample_value never exceeds 96, so 99 in a delivered pixel shows that it came
                // from a smaller mip level, or from the second part where a caller passes the part
                // number as the level.
                const float v = level == 0 ? sample_value(x, y, static_cast<int>(c), type) : 99.0f;
                unsigned char* p = plane.data() + sample * (static_cast<std::size_t>(y) * w + x);
                if (type == Imf::HALF) {
                    // The half goes in as its 16-bit pattern, and memcpy needs no alignment of the
                    // byte buffer.
                    const std::uint16_t bits = Imath::half(v).bits();
                    std::memcpy(p, &bits, 2);
                } else if (type == Imf::FLOAT) {
                    std::memcpy(p, &v, 4);
                } else {
                    const auto u = static_cast<std::uint32_t>(v);
                    std::memcpy(p, &u, 4);
                }
            }
        // Slice::Make shifts the base pointer by the window's corner, so OpenEXR's absolute
        // coordinates land inside the plane even for a negative origin. The slice is made before
        // the vector is moved into storage; the move hands over the heap block, so the pointer
        // remains valid.
        planes.frame.insert(f.channels[c].name, Imf::Slice::Make(type, plane.data(), window, sample, sample * w));
        planes.storage.push_back(std::move(plane));
    }
    return planes;
}

// The display window is fixed at 64 x 64 and differs from the data window. A reader that took the
// picture's size from the display window would fail the width and height checks.
Imf::Header header_for(const ExrFixture& f) {
    Imf::Header header(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(63, 63)), data_window(f));
    header.compression() = f.compression;
    for (const FileChannel& c : f.channels) header.channels().insert(c.name, Imf::Channel(c.type));
    return header;
}

// Writes the fixture as one scanline part or as a mipmapped tiled file. The file objects are
// local, so the file is closed when this returns and can be read at once.
void write_exr(const std::string& path, const ExrFixture& f) {
    Imf::Header header = header_for(f);
    if (!f.tiled_mip) {
        Planes planes = planes_for(f, data_window(f), 0);
        Imf::OutputFile file(path.c_str(), header);
        file.setFrameBuffer(planes.frame);
        // Half the height is rounded down. In the damage tests 80 lines give 40: two full ZIP
        // chunks of 16 lines and a third with only 8 of its lines, out of five.
        file.writePixels(f.stop_half_way ? f.height / 2 : f.height);
        return;
    }
    // The tile description has to be in the header before the file is opened. With 8 x 8 tiles, a
    // 37 x 23 picture has six levels, whose widths are 37, 18, 9, 4, 2 and 1.
    header.setTileDescription(Imf::TileDescription(8, 8, Imf::MIPMAP_LEVELS));
    Imf::TiledOutputFile file(path.c_str(), header);
    for (int level = 0; level < file.numLevels(); ++level) {
        // Each level has a smaller window than the one before it, so it needs planes and a frame
        // buffer of its own, set before its tiles are written.
        Planes planes = planes_for(f, file.dataWindowForLevel(level), level);
        file.setFrameBuffer(planes.frame);
        if (f.stop_half_way) {
            // The last tile row is inclusive. For a height of 80 there are 10 rows of tiles, 10 /
            // 2 = 5, and rows 0 to 5 are written: six of ten at level 0 and nothing of the smaller
            // levels.
            file.writeTiles(0, file.numXTiles(0) - 1, 0, file.numYTiles(0) / 2, 0);
            return;
        }
        file.writeTiles(0, file.numXTiles(level) - 1, 0, file.numYTiles(level) - 1, level);
    }
}

// Returns a sample as float whichever type the module chose. Widening a half to a float is exact,
// so callers can compare with ==. Here c is the place in the delivered R, G, B, A, not a channel
// number of the file.
float delivered_sample(const Delivered& d, int x, int y, int c) {
    if (d.header.type == SampleType::f16) {
        Imath::half h;
        h.setBits(d.at<std::uint16_t>(x, y)[c]);
        return h;
    }
    return d.at<float>(x, y)[c];
}

// ---------------------------------------------------------------- reading

struct ExrReadCase {
    // Also becomes the test's name through INSTANTIATE_TEST_SUITE_P, so it must be unique in its
    // table and hold only letters, digits and underscores.
    const char* name;
    ExrFixture file;
    SampleType type;
    // The file channel expected in R, G, B, A; nullptr: 0 for colour, 1 for alpha.
    std::array<const char*, 4> expected;
    // Compared in full. In this table it is empty when each file channel is used, and otherwise
    // gives the number of channels and the names of those chosen.
    const char* note;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing parameter,
// so it must stay in the namespace of ExrReadCase.
void PrintTo(const ExrReadCase& c, std::ostream* os) {
    *os << c.name << " {";
    for (const FileChannel& ch : c.file.channels)
        *os << ch.name << (ch.type == Imf::HALF ? ":half " : ch.type == Imf::FLOAT ? ":float " : ":uint ");
    *os << c.file.width << "x" << c.file.height << " at " << c.file.origin_x << "," << c.file.origin_y
        << (c.file.tiled_mip ? " tiled mip" : " scanline") << "}";
}

constexpr Imf::PixelType H = Imf::HALF, F = Imf::FLOAT, U = Imf::UINT;
// In this order A is channel 0 and R is channel 3, so at pixel (0, 0) A holds 17 / 4 = 4.25 and R
// holds 68 / 4 = 17. A reader that delivered file order instead of R, G, B, A would be caught.
const std::vector<FileChannel> kRgbaHalf = {{"A", H}, {"B", H}, {"G", H}, {"R", H}};

ExrFixture file_of(std::vector<FileChannel> channels) {
    ExrFixture f;
    f.channels = std::move(channels);
    return f;
}

// Takes and returns the fixture by value, so calls can be nested, as in tiled(shifted(...)),
// without changing the fixture passed in.
ExrFixture shifted(ExrFixture f, int x, int y) {
    f.origin_x = x;
    f.origin_y = y;
    return f;
}

// Replaces the size as well. Neither 37 nor 23 is a multiple of the 8-pixel tiles, so the last
// column of tiles is 5 pixels wide and the last row 7 high, which exercises the cut tiles at the
// edges.
ExrFixture tiled(ExrFixture f) {
    f.tiled_mip = true;
    f.width = 37;
    f.height = 23;
    return f;
}

// The expected type depends on the channels used, not on all in the file: f16 if those are all
// HALF, f32 as soon as one is FLOAT or UINT. A FLOAT Z beside half R, G, B thus leaves f16. The
// table copies kRgbaHalf during start-up, so it must stay below it: objects in one source file are
// initialised in order.
const ExrReadCase kReadCases[] = {
    {"rgba_half", file_of(kRgbaHalf), SampleType::f16, {"R", "G", "B", "A"}, ""},
    {"rgb_float", file_of({{"B", F}, {"G", F}, {"R", F}}), SampleType::f32, {"R", "G", "B", nullptr}, ""},
    {"float_alpha_makes_float", file_of({{"A", F}, {"B", H}, {"G", H}, {"R", H}}), SampleType::f32,
     {"R", "G", "B", "A"}, ""},
    {"uint_channel_as_float", file_of({{"B", H}, {"G", U}, {"R", H}}), SampleType::f32, {"R", "G", "B", nullptr}, ""},
    {"missing_blue_and_alpha_filled", file_of({{"G", H}, {"R", H}}), SampleType::f16, {"R", "G", nullptr, nullptr},
     ""},
    {"y_as_grey", file_of({{"Y", H}}), SampleType::f16, {"Y", "Y", "Y", nullptr}, ""},
    {"y_and_alpha", file_of({{"A", H}, {"Y", H}}), SampleType::f16, {"Y", "Y", "Y", "A"}, ""},
    {"rgb_beside_depth", file_of({{"B", H}, {"G", H}, {"R", H}, {"Z", F}}), SampleType::f16,
     {"R", "G", "B", nullptr}, "4 channels: using R, G, B"},
    {"twelve_channels",
     file_of({{"A", H}, {"B", H}, {"G", H}, {"N.x", F}, {"N.y", F}, {"N.z", F}, {"P.x", F}, {"P.y", F}, {"P.z", F},
              {"R", H}, {"Z", F}, {"id", U}}),
     SampleType::f16, {"R", "G", "B", "A"}, "12 channels: using R, G, B, A"},
    {"one_other_channel_as_grey", file_of({{"depth", F}}), SampleType::f32, {"depth", "depth", "depth", nullptr}, ""},
    {"two_other_channels_as_grey_alpha", file_of({{"u", H}, {"v", H}}), SampleType::f16, {"u", "u", "u", "v"}, ""},
    {"three_other_channels_as_rgb", file_of({{"x", H}, {"y", F}, {"z", H}}), SampleType::f32,
     {"x", "y", "z", nullptr}, ""},
    {"five_other_channels_first_four", file_of({{"a", H}, {"b", H}, {"c", H}, {"d", H}, {"e", H}}), SampleType::f16,
     {"a", "b", "c", "d"}, "5 channels: using a, b, c, d"},
    // Layers: channels by the last part of their names, within one layer.
    {"layer_r_g_b_not_alphabetical", file_of({{"beauty.B", H}, {"beauty.G", H}, {"beauty.R", H}}), SampleType::f16,
     {"beauty.R", "beauty.G", "beauty.B", nullptr}, ""},
    {"layer_beside_a_plain_alpha_leaves_it",
     file_of({{"A", H}, {"beauty.B", H}, {"beauty.G", H}, {"beauty.R", H}}), SampleType::f16,
     {"beauty.R", "beauty.G", "beauty.B", nullptr}, "4 channels: using beauty.R, beauty.G, beauty.B"},
    {"normal_y_is_no_grey", file_of({{"C.B", H}, {"C.G", H}, {"C.R", H}, {"N.X", F}, {"N.Y", F}, {"N.Z", F}}),
     SampleType::f16, {"C.R", "C.G", "C.B", nullptr}, "6 channels: using C.R, C.G, C.B"},
    {"layer_grey_and_alpha", file_of({{"mask.A", H}, {"mask.Y", F}}), SampleType::f32,
     {"mask.Y", "mask.Y", "mask.Y", "mask.A"}, ""},
    {"data_window_off_origin", shifted(file_of(kRgbaHalf), -5, 7), SampleType::f16, {"R", "G", "B", "A"}, ""},
    {"tiled_mip_level_0", tiled(file_of(kRgbaHalf)), SampleType::f16, {"R", "G", "B", "A"}, ""},
    {"tiled_mip_off_origin", tiled(shifted(file_of({{"B", F}, {"G", F}, {"R", F}}), 3, -4)), SampleType::f32,
     {"R", "G", "B", nullptr}, ""},
};

class ExrRead : public ::testing::TestWithParam<ExrReadCase> {};

// Writes the case's file, reads it through the module, and checks the header before the pixels.
// The pixel loop then recomputes each expected value from the channel's place in the fixture.
TEST_P(ExrRead, DeliversTheChosenChannels) {
    const ExrReadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / "in.exr";
    write_exr(path, c.file);
    ThreadTasks tasks(4);
    const Delivered d = read_through_module(path, tasks);

    // The pixel buffer must be requested exactly once, and the header handed to the allocator must
    // already have the final width and type, because the buffer is sized from it.
    EXPECT_EQ(d.allocations, 1);
    EXPECT_EQ(d.allocated_for.width, d.header.width);
    EXPECT_EQ(d.allocated_for.type, d.header.type);
    EXPECT_EQ(d.header.width, c.file.width);
    EXPECT_EQ(d.header.height, c.file.height);
    EXPECT_EQ(d.header.file_channels, static_cast<int>(c.file.channels.size()));
    EXPECT_EQ(d.header.type, c.type);
    // A filled-in alpha of 1 does not count as alpha: the flag is set only where the case names a
    // file channel for it.
    EXPECT_EQ(d.header.has_alpha, c.expected[3] != nullptr);
    EXPECT_TRUE(d.header.alpha_associated);
    EXPECT_EQ(d.header.colour.transfer, render::Transfer::linear);
    EXPECT_EQ(d.header.channel_note, c.note);

    int wrong = 0;
    for (int y = 0; y < c.file.height; ++y)
        for (int x = 0; x < c.file.width; ++x)
            for (int i = 0; i < 4; ++i) {
                // The value for a channel the file lacks: 0 for a colour and 1, opaque, for alpha.
                float want = i == 3 ? 1.0f : 0.0f;
                if (c.expected[i] != nullptr) {
                    // Finds the fixture's channel number by name. The search has no end check, so
                    // a name in `expected` must also occur in that case's channel list.
                    int index = 0;
                    while (std::strcmp(c.file.channels[index].name, c.expected[i]) != 0) ++index;
                    // The channel's type matters here: at pixel (0, 0) channel 1 has the count 34,
                    // which is 34 in a UINT channel and 8.5 in a half one.
                    want = sample_value(x, y, index, c.file.channels[index].type);
                }
                const float got = delivered_sample(d, x, y, i);
                // The counter goes up only on a mismatch, because && stops at the first false
                // operand. The first five mismatches are printed in detail; the rest only add to
                // the total checked after the loops.
                if (!(got == want) && wrong++ < 5) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << "RGBA"[i] << ": got " << got
                                  << ", want " << want;
                }
            }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, ExrRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The unnamed layer's channels of the first part; another part or layer
// where --env-layer names it.
TEST(ExrReadFile, PartsAndLayersOfAMultiPartFile) {
    TempDir dir;
    const std::string path = dir / "parts.exr";
    ExrFixture depth = file_of({{"depth.Z", F}});
    // Narrower than the other part's 29 pixels, so reading the wrong part shows up in the width
    // check.
    depth.width = 5;
    // Red, green and blue are spelled out here and stand in reverse, so red is channel 2 and blue
    // channel 0. The second layer in the same part is FLOAT, which lets the delivered type show
    // which layer was read.
    ExrFixture diffuse = file_of({{"diffuse.blue", H}, {"diffuse.green", H}, {"diffuse.red", H}, {"gloss.B", F},
                                  {"gloss.G", F}, {"gloss.R", F}});
    {
        std::vector<Imf::Header> headers = {header_for(depth), header_for(diffuse)};
        // Parts of a multi-part file need distinct names and an explicit type. The names also
        // serve as selectors in the cases below.
        headers[0].setName("depth");
        headers[1].setName("diffuse");
        for (Imf::Header& h : headers) h.setType(Imf::SCANLINEIMAGE);
        // Declared in an inner block so that the file is closed, and its offset tables completed,
        // before the first read.
        Imf::MultiPartOutputFile file(path.c_str(), headers.data(), 2);
        for (int part = 0; part < 2; ++part) {
            const ExrFixture& f = part == 0 ? depth : diffuse;
            Planes planes = planes_for(f, data_window(f), 0);
            Imf::OutputPart out(file, part);
            out.setFrameBuffer(planes.frame);
            out.writePixels(f.height);
        }
    }
    // A selector may name a part, a layer inside a part, or both joined by a dot; the last two
    // cases reach the same channels. The note counts all six channels of the part even though
    // three are used.
    const struct {
        const char* layer;
        render::SampleType type;
        std::array<int, 3> rgb; // channel index in `diffuse`
        const char* note;
    } cases[] = {
        {"diffuse", SampleType::f16, {2, 1, 0}, "6 channels of part diffuse (2 of 2 parts): using diffuse.red, diffuse.green, diffuse.blue"},
        {"diffuse.gloss", SampleType::f32, {5, 4, 3}, "6 channels of part diffuse (2 of 2 parts): using gloss.R, gloss.G, gloss.B"},
        {"gloss", SampleType::f32, {5, 4, 3}, "6 channels of part diffuse (2 of 2 parts): using gloss.R, gloss.G, gloss.B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--env-layer '") + c.layer + "'");
        // Opened by hand because the read needs settings with a layer, while read_through_module
        // is called in these tests with just a path and tasks.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Delivered d;
        const render::PixelAllocator allocate = [&](const render::ImageHeader& h) {
            // Four samples a pixel are reserved even for a file without alpha. For 29 x 19 half
            // pixels that is 29 * 19 * 4 * 2 = 4408 bytes.
            d.pixels.resize(static_cast<std::size_t>(h.width) * h.height * 4 * sample_bytes(h.type));
            return d.pixels.data();
        };
        render::ReadSettings settings;
        settings.layer = c.layer;
        SerialTasks tasks;
        d.header = image_module().read(fd, path, settings, allocate, tasks);
        close(fd);
        // This stops the test on a wrong width, since the pixel looked up below would then lie
        // elsewhere in the buffer.
        ASSERT_EQ(d.header.width, diffuse.width);
        EXPECT_EQ(d.header.type, c.type);
        EXPECT_EQ(d.header.channel_note, c.note);
        for (int i = 0; i < 3; ++i) {
            const int channel = c.rgb[static_cast<std::size_t>(i)];
            // At pixel (4, 3) the diffuse case expects channels 2, 1 and 0, which hold 5.25, 1 and
            // 21. The gloss cases expect channels 5, 4 and 3, which hold 18, 13.75 and 9.5.
            EXPECT_EQ(delivered_sample(d, 4, 3, i), sample_value(4, 3, channel, diffuse.channels[channel].type))
                << "RGB"[i];
        }
        EXPECT_EQ(delivered_sample(d, 4, 3, 3), 1.0f);
    }
    // Two layers with colour and none unnamed; a layer of neither part: one
    // line, listing the layers, before anything is allocated.
    const std::pair<const char*, const char*> refusals[] = {
        {"", "which layer? 2 hold colour and none is unnamed: diffuse, diffuse.gloss; name one with --env-layer"},
        {"beauty", "no layer 'beauty' (--env-layer); its layers: depth, diffuse, diffuse.gloss"},
    };
    for (const auto& [layer, says] : refusals) {
        std::string message;
        SerialTasks tasks;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        render::ReadSettings settings;
        settings.layer = layer;
        EXPECT_TRUE(throws_runtime_error(
            [&] {
                // An allocation would throw a std::logic_error, which is not a std::runtime_error
                // and has another text, so it cannot pass for the refusal expected here.
                image_module().read(
                    fd, path, settings,
                    [&](const render::ImageHeader&) -> unsigned char* { throw std::logic_error("allocated"); }, tasks);
            },
            message));
        close(fd);
        EXPECT_TRUE(plain_reason(message, path));
        EXPECT_EQ(message, says);
    }
}

TEST(ExrReadFile, FirstPartOfAMultiPartFile) {
    TempDir dir;
    const std::string path = dir / "parts.exr";
    ExrFixture first = file_of({{"B", H}, {"G", H}, {"R", H}});
    ExrFixture second = file_of({{"Y", F}});
    // A different width from the first part's, so that choosing the second part fails the width
    // check.
    second.width = 5;
    {
        std::vector<Imf::Header> headers = {header_for(first), header_for(second)};
        headers[0].setName("beauty");
        headers[0].setType(Imf::SCANLINEIMAGE);
        headers[1].setName("other");
        headers[1].setType(Imf::SCANLINEIMAGE);
        Imf::MultiPartOutputFile file(path.c_str(), headers.data(), 2);
        for (int part = 0; part < 2; ++part) {
            const ExrFixture& f = part == 0 ? first : second;
            // The part number is passed as the level, so the second part is filled with 99, a
            // value the first part never holds.
            Planes planes = planes_for(f, data_window(f), part);
            Imf::OutputPart out(file, part);
            out.setFrameBuffer(planes.frame);
            out.writePixels(f.height);
        }
    }
    SerialTasks tasks;
    const Delivered d = read_through_module(path, tasks);
    ASSERT_EQ(d.header.width, first.width);
    EXPECT_EQ(d.header.file_channels, 3);
    EXPECT_EQ(delivered_sample(d, 4, 3, 0), sample_value(4, 3, 2)); // R, third in the file
}

// The command has checked the file it opened; the module must read that
// descriptor, not whatever the path names by now, and leave its offset alone.
TEST(ExrReadFile, ReadsTheDescriptorNotThePath) {
    TempDir dir;
    const std::string path = dir / "in.exr";
    write_exr(path, file_of(kRgbaHalf));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // After unlink the path names nothing, but the open descriptor still reaches the data. A
    // module that opened the path again would fail here.
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::vector<unsigned char> pixels;
    const render::PixelAllocator allocate = [&](const render::ImageHeader& h) {
        pixels.resize(static_cast<std::size_t>(h.width) * h.height * 4 * sample_bytes(h.type));
        return pixels.data();
    };
    SerialTasks tasks;
    render::ImageHeader header;
    EXPECT_NO_THROW(header = image_module().read(fd, path, allocate, tasks));
    EXPECT_EQ(header.width, 29);
    // lseek by 0 from the current place reports the offset without moving it. It must still be 0,
    // where open left it, although the whole picture has been read.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
}

TEST(ExrReadFile, RefusalByTheAllocatorPassesThroughUnchanged) {
    TempDir dir;
    const std::string path = dir / "in.exr";
    write_exr(path, file_of(kRgbaHalf));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const render::PixelAllocator refuse = [](const render::ImageHeader&) -> unsigned char* {
        throw std::runtime_error("picture of 29 x 19 pixels is more than this machine can hold");
    };
    SerialTasks tasks;
    std::string message;
    EXPECT_TRUE(throws_runtime_error([&] { image_module().read(fd, path, refuse, tasks); }, message));
    // The whole text is compared, so the module may not add a prefix, a path or a reason of its
    // own to what the allocator threw.
    EXPECT_EQ(message, "picture of 29 x 19 pixels is more than this machine can hold");
    close(fd);
}

TEST(ExrReadFile, DeepFileIsAnError) {
    TempDir dir;
    const std::string path = dir / "deep.exr";
    {
        const int w = 4, h = 3;
        Imf::Header header(w, h);
        header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
        header.setType(Imf::DEEPSCANLINE);
        // Set explicitly because ZIP, the default of a new header, is not available for deep data,
        // while ZIPS is.
        header.compression() = Imf::ZIPS_COMPRESSION;
        // Deep pixels have a sample count each. Here all 12 have one sample, so the count slice,
        // the pointers and the depths run in step, one entry a pixel.
        std::vector<unsigned int> counts(w * h, 1);
        std::vector<float> depths(w * h, 2.5f);
        std::vector<float*> pointers(w * h);
        // A deep slice does not point at samples but at a table of pointers, one for each pixel,
        // leading to that pixel's samples. `depths` must therefore not be resized after this loop.
        for (std::size_t i = 0; i < pointers.size(); ++i) pointers[i] = &depths[i];
        Imf::DeepFrameBuffer frame;
        frame.insertSampleCountSlice(
            Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), sizeof(unsigned), sizeof(unsigned) * w));
        // The first two strides step through the pointer table by pixel and by line; the last
        // steps from one sample to the next within a pixel.
        frame.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(pointers.data()), sizeof(float*),
                                         sizeof(float*) * w, sizeof(float)));
        Imf::DeepScanLineOutputFile file(path.c_str(), header);
        file.setFrameBuffer(frame);
        file.writePixels(h);
    }
    SerialTasks tasks;
    std::string message;
    ASSERT_TRUE(throws_runtime_error([&] { read_through_module(path, tasks); }, message));
    EXPECT_TRUE(plain_reason(message, path));
    EXPECT_NE(message.find("deep"), std::string::npos) << message;
}

// ---------------------------------------------------------------- damage

struct DamageCase {
    // Describes one way to spoil a 96 x 80 half RGBA file. The two shares are fractions of the
    // finished file's size, so the place hit moves with the compression.
    const char* name;
    bool tiled;
    Imf::Compression compression;
    bool stop_half_way;   // the writer stopped after half the pixels
    double keep_fraction; // truncate to this share of the file; 1: keep all
    double overwrite_at;  // overwrite 64 bytes at this share of the file; 0: none
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name << " {" << (c.tiled ? "tiled mip" : "scanline") << ", compression " << c.compression
        << (c.stop_half_way ? ", writer stopped half way" : "") << ", keep " << c.keep_fraction << ", overwrite at "
        << c.overwrite_at << "}";
}

// The 0.9 cut aims past level 0. Uncompressed, level 0 holds 96 * 80 * 8 = 61440 bytes of samples
// and the smaller levels 20456 more, so nine tenths of the file still contains level 0 whole. The
// read must fail even so.
const DamageCase kDamageCases[] = {
    {"scanline_truncated_in_the_pixels", false, Imf::ZIP_COMPRESSION, false, 0.6, 0},
    {"scanline_truncated_in_the_offset_table", false, Imf::ZIP_COMPRESSION, false, 0.02, 0},
    {"scanline_uncompressed_truncated", false, Imf::NO_COMPRESSION, false, 0.8, 0},
    {"scanline_damaged_in_the_middle", false, Imf::ZIP_COMPRESSION, false, 1, 0.5},
    {"scanline_writer_stopped_half_way", false, Imf::ZIP_COMPRESSION, true, 1, 0},
    {"tiled_truncated_in_level_0", true, Imf::ZIP_COMPRESSION, false, 0.5, 0},
    {"tiled_truncated_in_the_smaller_levels", true, Imf::NO_COMPRESSION, false, 0.9, 0},
    {"tiled_damaged_in_the_middle", true, Imf::ZIP_COMPRESSION, false, 1, 0.5},
    {"tiled_piz_damaged_in_the_middle", true, Imf::PIZ_COMPRESSION, false, 1, 0.5},
    {"tiled_writer_stopped_half_way", true, Imf::ZIP_COMPRESSION, true, 1, 0},
};

class ExrDamage : public ::testing::TestWithParam<DamageCase> {};

// Writes a sound file, spoils its bytes in memory, saves them under the same path and expects a
// std::runtime_error from the read. A picture delivered with gaps counts as a failure.
TEST_P(ExrDamage, IsAnErrorNeverAPicture) {
    const DamageCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / "damaged.exr";
    ExrFixture f = file_of(kRgbaHalf);
    f.width = 96;
    f.height = 80;
    f.tiled_mip = c.tiled;
    f.compression = c.compression;
    f.stop_half_way = c.stop_half_way;
    write_exr(path, f);
    std::vector<unsigned char> bytes = file_bytes(path);
    if (c.overwrite_at > 0) {
        // The 64 bytes from here on must lie within the file, so a share close to 1 would not do.
        const auto at = static_cast<std::size_t>(bytes.size() * c.overwrite_at);
        // The pattern changes with the position, so the damage is not a run of equal bytes.
        for (std::size_t i = at; i < at + 64; ++i) bytes[i] = static_cast<unsigned char>(0xa5 ^ (i * 31));
    }
    // The cut comes after the overwriting, so both shares refer to the full size. A share of 1
    // leaves the length as it was.
    bytes.resize(static_cast<std::size_t>(bytes.size() * c.keep_fraction));
    save_bytes(path, bytes);

    ThreadTasks tasks(4);
    std::string message;
    EXPECT_TRUE(throws_runtime_error([&] { read_through_module(path, tasks); }, message));
    EXPECT_TRUE(plain_reason(message, path));
}

INSTANTIATE_TEST_SUITE_P(Files, ExrDamage, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An attribute whose size claims more than the file holds is refused before
// OpenEXR allocates what it claims (it did: 2 GB for a few bytes).
TEST(ExrDamageInTheHeader, AnAttributeClaimingMoreThanTheFileIsRefused) {
    // Both layouts are tried because a multi-part file has several headers in a row, and the
    // damage below goes into the last one.
    for (const bool multi_part : {false, true}) {
        SCOPED_TRACE(multi_part ? "multi-part" : "one part");
        TempDir dir;
        const std::string path = dir / "claims.exr";
        const ExrFixture f = file_of(kRgbaHalf);
        if (multi_part) {
            std::vector<Imf::Header> headers = {header_for(f), header_for(f)};
            headers[0].setName("a");
            headers[1].setName("b");
            for (Imf::Header& h : headers) h.setType(Imf::SCANLINEIMAGE);
            Imf::MultiPartOutputFile file(path.c_str(), headers.data(), 2);
            for (int part = 0; part < 2; ++part) {
                Planes planes = planes_for(f, data_window(f), 0);
                Imf::OutputPart out(file, part);
                out.setFrameBuffer(planes.frame);
                out.writePixels(f.height);
            }
        } else {
            write_exr(path, f);
        }
        std::vector<unsigned char> bytes = file_bytes(path);
        // The last header's compression attribute: its size (1) claims 2^31 - 1.
        const std::string field = std::string("compression") + '\0' + "compression" + '\0';
        // A string made from the full byte range keeps the zero bytes, so the search can cross
        // them.
        const std::string text(bytes.begin(), bytes.end());
        // In the file an attribute is its name, a zero byte, its type, a zero byte, a 4-byte size
        // and then the value. Name and type are the same word here. Searching from the end picks
        // the last header and leaves the first of a multi-part file intact.
        const std::size_t at = text.rfind(field);
        ASSERT_NE(at, std::string::npos);
        const std::size_t size_at = at + field.size();
        // Confirms that the right place was found: the compression value is a single byte, and
        // sizes are stored with the low byte first.
        ASSERT_EQ(bytes[size_at], 1);
        // Low byte first, ff ff ff 7f reads as 0x7fffffff = 2147483647, the largest signed 32-bit
        // size and the number the message must quote.
        bytes[size_at] = 0xff, bytes[size_at + 1] = 0xff, bytes[size_at + 2] = 0xff, bytes[size_at + 3] = 0x7f;
        save_bytes(path, bytes);
        SerialTasks tasks;
        std::string message;
        ASSERT_TRUE(throws_runtime_error([&] { read_through_module(path, tasks); }, message));
        EXPECT_TRUE(plain_reason(message, path));
        EXPECT_EQ(message, "the file is damaged or cut short: its attribute 'compression' claims 2147483647 bytes, "
                           "more than the file holds after it");
    }
}

// ---------------------------------------------------------------- writing

// Half and float pictures with a row stride wider than their rows.
struct WrittenPicture {
    // Points into `bytes` once picture_to_write has finished. Moving a WrittenPicture keeps that
    // pointer right, but the view in a copy would still refer to the original's bytes.
    render::ImageView view;
    std::vector<unsigned char> bytes;
};

// `noise`: every sample's bits from a hash of its place, which no deflate
// can shrink.
WrittenPicture picture_to_write(SampleType type, int channels, int width = 41, int height = 27, bool noise = false) {
    // Builds the picture the write tests share. Without noise the smallest sample is 0.1, so the
    // relative tolerance in ExrWrite never has a zero or negative base.
    WrittenPicture p;
    p.view.width = width;
    p.view.height = height;
    p.view.channels = channels;
    p.view.type = type;
    p.view.alpha_associated = true;
    p.view.transfer = render::Transfer::linear;
    const std::size_t sample = sample_bytes(type);
    // The 24 extra bytes make the stride differ from the row's length: 41 half RGBA pixels take
    // 328 bytes and the stride is 352. A writer that assumed packed rows would go wrong from the
    // second row on.
    p.view.row_stride = sample * channels * p.view.width + 24;
    // The padding keeps the value 0xee, so samples taken from it by mistake differ from the
    // picture's.
    p.bytes.assign(p.view.row_stride * p.view.height, 0xee);
    for (int y = 0; y < p.view.height; ++y)
        for (int x = 0; x < p.view.width; ++x)
            for (int c = 0; c < channels; ++c) {
                // Smooth, so lossy codecs stay close, and never the same in two channels.
                const float v = 0.1f + 0.02f * x + 0.03f * y + 0.25f * c;
                unsigned char* at = p.bytes.data() + p.view.row_stride * y + sample * (channels * x + c);
                if (noise) {
                    // Finite bits: the exponent kept below all ones.
                    std::uint32_t h = static_cast<std::uint32_t>((y * width + x) * channels + c + 1) * 2654435761u;
                    // The shifts and the multiplication spread the place's number over all the
                    // bits, so neighbouring samples have no pattern in common.
                    h ^= h >> 15;
                    h *= 2246822519u;
                    h ^= h >> 13;
                    if (type == SampleType::f16) {
                        // The mask clears the highest and the lowest of the five exponent bits
                        // (0x4000 and 0x0400), so the exponent can never be all ones and the half
                        // is neither infinite nor NaN.
                        const auto bits = static_cast<std::uint16_t>(h & 0xbbffu);
                        std::memcpy(at, &bits, 2);
                    } else {
                        // The same for float: 0x40000000 and 0x00800000, the two ends of the
                        // exponent, are cleared, and sign and mantissa stay as hashed.
                        const std::uint32_t bits = h & 0xbf7fffffu;
                        std::memcpy(at, &bits, 4);
                    }
                } else if (type == SampleType::f16) {
                    const std::uint16_t bits = Imath::half(v).bits();
                    std::memcpy(at, &bits, 2);
                } else {
                    std::memcpy(at, &v, 4);
                }
            }
    // Set last, when `bytes` has its final size; resizing it later could leave the view pointing
    // at freed memory.
    p.view.data = p.bytes.data();
    return p;
}

// Goes through the view's row function, so the padding is skipped just as the writer has to skip
// it. Halves are widened to float without loss.
float written_sample(const WrittenPicture& p, int x, int y, int c) {
    const std::size_t sample = sample_bytes(p.view.type);
    const unsigned char* at = p.view.row(y) + sample * (p.view.channels * x + c);
    if (p.view.type == SampleType::f16) {
        std::uint16_t bits;
        std::memcpy(&bits, at, 2);
        Imath::half h;
        h.setBits(bits);
        return h;
    }
    float v;
    std::memcpy(&v, at, 4);
    return v;
}

// Pairs a name accepted in WriteSettings with the compression expected in the file's header. The
// table of these cases also gives the compression tests further down their full list of names.
struct CompressionCase {
    const char* name;
    Imf::Compression compression;
    // A share of the written value, not an absolute difference: 0.02 allows 0.04 at a sample of 2.
    float half_tolerance, float_tolerance; // 0: exact
};

void PrintTo(const CompressionCase& c, std::ostream* os) {
    *os << c.name << " {half within " << c.half_tolerance << ", float within " << c.float_tolerance << "}";
}

// PXR24 shortens floats to 24 bits but keeps halves exact, while B44 and B44A lose precision in
// halves and store floats as they are. The DWA pair is lossy for both types.
const CompressionCase kCompressions[] = {
    {"none", Imf::NO_COMPRESSION, 0, 0},        {"rle", Imf::RLE_COMPRESSION, 0, 0},
    {"zips", Imf::ZIPS_COMPRESSION, 0, 0},      {"zip", Imf::ZIP_COMPRESSION, 0, 0},
    {"piz", Imf::PIZ_COMPRESSION, 0, 0},        {"pxr24", Imf::PXR24_COMPRESSION, 0, 1e-3f},
    {"b44", Imf::B44_COMPRESSION, 0.02f, 0},    {"b44a", Imf::B44A_COMPRESSION, 0.02f, 0},
    {"dwaa", Imf::DWAA_COMPRESSION, 0.05f, 0.05f}, {"dwab", Imf::DWAB_COMPRESSION, 0.05f, 0.05f},
};

class ExrWrite : public ::testing::TestWithParam<CompressionCase> {};

// Writes a half RGBA and a float RGB picture into memory, saves the bytes to disk and reads them
// with OpenEXR alone, so an error shared by the module's reader and writer cannot hide.
TEST_P(ExrWrite, RoundTripsThroughTheLibrary) {
    const CompressionCase& c = GetParam();
    for (const auto& [type, channels] : {std::pair{SampleType::f16, 4}, std::pair{SampleType::f32, 3}}) {
        SCOPED_TRACE(std::string(type == SampleType::f16 ? "half" : "float") + " x " + std::to_string(channels));
        const WrittenPicture p = picture_to_write(type, channels);
        render::WriteSettings settings;
        settings.exr_compression = c.name;
        ThreadTasks tasks(4);
        MemorySink sink;
        image_module().write(".exr", p.view, settings, tasks, sink);

        TempDir dir;
        const std::string path = dir / "out.exr";
        save_bytes(path, sink.bytes);
        Imf::InputFile file(path.c_str());
        EXPECT_EQ(file.header().compression(), c.compression);
        const Imath::Box2i window = file.header().dataWindow();
        ASSERT_EQ(window.max.x - window.min.x + 1, p.view.width);
        ASSERT_EQ(window.max.y - window.min.y + 1, p.view.height);
        const char* names[] = {"R", "G", "B", "A"};
        // Prefilled with -1, which no written sample equals, so a sample that was not read shows
        // up as wrong.
        std::vector<float> planes(4 * static_cast<std::size_t>(p.view.width) * p.view.height, -1.0f);
        Imf::FrameBuffer frame;
        for (int i = 0; i < 4; ++i) {
            const Imf::Channel* channel = file.header().channels().findChannel(names[i]);
            // A three-channel picture must produce a file without an A channel, not one with a
            // constant alpha.
            ASSERT_EQ(channel != nullptr, i < channels) << names[i];
            if (channel) {
                EXPECT_EQ(channel->type, type == SampleType::f16 ? Imf::HALF : Imf::FLOAT) << names[i];
            }
            // Asks for float whatever the file holds, and OpenEXR converts halves while reading.
            // The strides of 16 bytes interleave four floats a pixel, with channel i starting i
            // floats in.
            frame.insert(names[i], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes.data() + i), 16,
                                              16 * static_cast<std::size_t>(p.view.width)));
        }
        file.setFrameBuffer(frame);
        file.readPixels(window.min.y, window.max.y);

        const float tolerance = type == SampleType::f16 ? c.half_tolerance : c.float_tolerance;
        int wrong = 0;
        for (int y = 0; y < p.view.height; ++y)
            for (int x = 0; x < p.view.width; ++x)
                for (int i = 0; i < channels; ++i) {
                    const float want = written_sample(p, x, y, i);
                    const float got = planes[4 * (static_cast<std::size_t>(y) * p.view.width + x) + i];
                    // Lossless codecs must match exactly; for the others the allowed difference
                    // grows with the sample.
                    const bool close = tolerance == 0 ? got == want : std::fabs(got - want) <= tolerance * want;
                    if (!close && wrong++ < 5) {
                        ADD_FAILURE() << "pixel (" << x << ", " << y << ") " << names[i] << ": got " << got
                                      << ", wrote " << want;
                    }
                }
        EXPECT_EQ(wrong, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Compressions, ExrWrite, ::testing::ValuesIn(kCompressions),
                         [](const auto& info) { return std::string(info.param.name); });

// ZIP and ZIPS chunks are deflated and inflated by the module itself: every
// sample must come back as written through OpenEXR's own reader and through
// the module's, whether a chunk is
// deflated or stored raw (where deflating saves nothing), whole or the last
// one cut short, for every type and channel count.
struct ZipCase {
    // The sizes matter because a ZIP chunk covers 16 lines and a ZIPS chunk one, so the height
    // decides how many chunks there are and how short the last one is.
    const char* name;
    const char* compression;
    int width, height;
    bool noise;
};

void PrintTo(const ZipCase& c, std::ostream* os) {
    *os << c.name << " {" << c.compression << ", " << c.width << " x " << c.height << (c.noise ? ", noise" : "")
        << "}";
}

// With ZIP, 17 lines make one full chunk and one of a single line, and 40 lines make two full
// chunks and one of 8.
const ZipCase kZipCases[] = {
    {"one_pixel", "zip", 1, 1, false},
    {"a_chunk_and_a_line", "zip", 300, 17, false},
    {"noise_stored_raw", "zip", 64, 40, true},
    {"noise_one_line_a_chunk", "zips", 33, 5, true},
    {"one_line_a_chunk", "zips", 129, 3, false},
};

class ExrZipWrite : public ::testing::TestWithParam<ZipCase> {};

TEST_P(ExrZipWrite, EverySampleComesBackThroughTheLibrary) {
    const ZipCase& c = GetParam();
    for (const auto& [type, channels] : {std::pair{SampleType::f16, 4}, std::pair{SampleType::f32, 4},
                                         std::pair{SampleType::f16, 3}, std::pair{SampleType::f32, 3}}) {
        SCOPED_TRACE(std::string(type == SampleType::f16 ? "half" : "float") + " x " + std::to_string(channels));
        const WrittenPicture p = picture_to_write(type, channels, c.width, c.height, c.noise);
        render::WriteSettings settings;
        settings.exr_compression = c.compression;
        ThreadTasks tasks(3);
        MemorySink sink;
        image_module().write(".exr", p.view, settings, tasks, sink);
        // The size of the samples alone. For 64 x 40 half RGBA it is 64 * 40 * 4 * 2 = 20480
        // bytes; a noise file smaller than this must have had chunks deflated.
        const std::size_t raw_bytes = sample_bytes(type) * channels * c.width * c.height;
        if (c.noise) {
            EXPECT_GE(sink.bytes.size(), raw_bytes) << "noise was not stored raw";
        }

        TempDir dir;
        const std::string path = dir / "out.exr";
        save_bytes(path, sink.bytes);
        Imf::InputFile file(path.c_str());
        EXPECT_EQ(std::string(file.header().compression() == Imf::ZIPS_COMPRESSION ? "zips" : "zip"), c.compression);
        const char* names[] = {"R", "G", "B", "A"};
        const std::size_t sample = sample_bytes(type);
        std::vector<unsigned char> planes(sample * channels * c.width * c.height, 0xcd);
        Imf::FrameBuffer frame;
        for (int i = 0; i < channels; ++i) {
            // The slice asks for the file's own type, so OpenEXR converts nothing and the stored
            // bits can be compared.
            frame.insert(names[i], Imf::Slice(type == SampleType::f16 ? Imf::HALF : Imf::FLOAT,
                                              reinterpret_cast<char*>(planes.data() + sample * i), sample * channels,
                                              sample * channels * static_cast<std::size_t>(c.width)));
        }
        file.setFrameBuffer(frame);
        file.readPixels(0, c.height - 1);
        int wrong = 0;
        for (int y = 0; y < c.height; ++y) {
            const unsigned char* want = p.view.row(y);
            const unsigned char* got = planes.data() + sample * channels * static_cast<std::size_t>(c.width) * y;
            for (int x = 0; x < c.width * channels; ++x) {
                // Compares bytes, not numbers, so a changed sign of zero would count as an error
                // too.
                if (std::memcmp(want + sample * x, got + sample * x, sample) != 0 && wrong++ < 5) {
                    // Cleared first because a half fills only two of the four bytes; otherwise the
                    // printed number would contain leftovers.
                    std::uint32_t want_bits = 0, got_bits = 0;
                    std::memcpy(&want_bits, want + sample * x, sample);
                    std::memcpy(&got_bits, got + sample * x, sample);
                    ADD_FAILURE() << "pixel (" << x / channels << ", " << y << ") " << names[x % channels]
                                  << ": got bits 0x" << std::hex << got_bits << ", wrote 0x" << want_bits << std::dec;
                }
            }
        }
        EXPECT_EQ(wrong, 0);

        // And back through the module's own reader of ZIP chunks: the same
        // bits in R, G, B (A), and alpha 1 where the file has none.
        const Delivered d = read_through_module(path, tasks);
        ASSERT_EQ(d.header.type, type);
        ASSERT_EQ(d.header.width, c.width);
        ASSERT_EQ(d.header.height, c.height);
        int wrong_here = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int i = 0; i < 4; ++i) {
                    const unsigned char* got = d.pixels.data() + sample * (4 * (static_cast<std::size_t>(y) * c.width + x) + i);
                    // Starts as the bit pattern of 1.0 in the picture's type, which is right for
                    // the alpha of a three-channel file. Where the picture has the channel, the
                    // written bits replace it on the next line.
                    std::uint32_t want_bits = type == SampleType::f16 ? 0x3c00u : 0x3f800000u, got_bits = 0;
                    if (i < channels) std::memcpy(&want_bits, p.view.row(y) + sample * (channels * x + i), sample);
                    std::memcpy(&got_bits, got, sample);
                    if (got_bits != want_bits && wrong_here++ < 5) {
                        ADD_FAILURE() << "read by the module, pixel (" << x << ", " << y << ") " << names[i]
                                      << ": got bits 0x" << std::hex << got_bits << ", wrote 0x" << want_bits
                                      << std::dec;
                    }
                }
        EXPECT_EQ(wrong_here, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, ExrZipWrite, ::testing::ValuesIn(kZipCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A picture written a band of lines at a time, as the command writes a
// still while it renders, must be the file written whole, to the byte,
// whatever the bands: bands that end within a chunk (its lines carried to
// the next band), bands of one line, of exactly a chunk, a picture whose
// height is no multiple of either. Each band is lent from a buffer of its
// own, spoilt once the writer has it, so that a writer keeping pointers
// into a band past its write fails here.
struct BandCase {
    // Describes a picture and the way it is cut into bands. The test writes it both whole and in
    // bands, and compares the two outputs byte for byte.
    const char* name;
    const char* compression;
    int width, height;
    std::vector<int> bands; // their heights in turn, the last repeated to the picture's end
    bool noise;
};

void PrintTo(const BandCase& c, std::ostream* os) {
    *os << c.name << " {" << c.compression << ", " << c.width << " x " << c.height << ", bands of";
    for (const int b : c.bands) *os << " " << b;
    *os << (c.noise ? ", noise" : "") << "}";
}

const BandCase kBandCases[] = {
    {"bands_within_chunks", "zip", 37, 45, {7}, false},
    {"one_line_bands", "zip", 20, 35, {1}, false},
    {"chunk_bands_and_a_short_last", "zip", 50, 40, {16}, false},
    {"uneven_bands", "zip", 33, 61, {5, 23, 2, 17}, false},
    {"one_band", "zip", 19, 45, {45}, false},
    {"noise_stored_raw_in_bands", "zip", 64, 40, {9}, true},
    {"one_line_a_chunk_in_bands", "zips", 41, 27, {4}, false},
};

class ExrLineWrite : public ::testing::TestWithParam<BandCase> {};

TEST_P(ExrLineWrite, GivesTheFileWrittenWhole) {
    const BandCase& c = GetParam();
    for (const auto& [type, channels] : {std::pair{SampleType::f16, 4}, std::pair{SampleType::f32, 4},
                                         std::pair{SampleType::f32, 3}}) {
        SCOPED_TRACE(std::string(type == SampleType::f16 ? "half" : "float") + " x " + std::to_string(channels));
        const WrittenPicture p = picture_to_write(type, channels, c.width, c.height, c.noise);
        render::WriteSettings settings;
        settings.exr_compression = c.compression;
        ThreadTasks tasks(3);
        // The answer has to be yes before write_lines is called; the test stops here if bands are
        // not supported for this compression.
        ASSERT_TRUE(image_module().writes_lines(".exr", settings));
        MemorySink whole;
        image_module().write(".exr", p.view, settings, tasks, whole);

        MemorySink banded;
        render::ImageView size = p.view;
        // Opening the writer needs only the size and the format. With no data pointer, it has to
        // get its pixels from the bands.
        size.data = nullptr;
        const std::unique_ptr<render::LineWriter> lines =
            image_module().write_lines(".exr", size, settings, tasks, banded);
        // The bands are packed without padding while the whole picture has padded rows, so the two
        // outputs agree only if the stride is respected on both paths.
        const std::size_t row_bytes = sample_bytes(type) * channels * static_cast<std::size_t>(c.width);
        std::size_t turn = 0;
        for (int y = 0; y < c.height;) {
            // Takes the next height from the list, stays on the last entry once the list is used
            // up, and cuts the band at the picture's end. With {16} and 40 lines this gives 16, 16
            // and 8.
            const int rows = std::min(c.bands[std::min(turn++, c.bands.size() - 1)], c.height - y);
            std::vector<unsigned char> band(row_bytes * static_cast<std::size_t>(rows));
            for (int i = 0; i < rows; ++i) std::memcpy(band.data() + row_bytes * i, p.view.row(y + i), row_bytes);
            render::ImageView view = p.view;
            view.data = band.data();
            view.height = rows;
            view.row_stride = row_bytes;
            lines->write(view);
            std::fill(band.begin(), band.end(), 0xa5);
            y += rows;
        }
        // The output is complete only after this call, so the comparison has to come after it.
        lines->finish();
        // The sizes are compared separately to give a readable failure. The contents go through
        // EXPECT_TRUE, which does not print two whole files when they differ.
        EXPECT_EQ(banded.bytes.size(), whole.bytes.size());
        EXPECT_TRUE(banded.bytes == whole.bytes) << "the file written in bands differs from the one written whole";
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, ExrLineWrite, ::testing::ValuesIn(kBandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only ZIP and ZIPS are written in bands; lines past the picture's end,
// or a picture finished short of it, are refused.
TEST(ExrLineWriteErrors, OtherCompressionsAreWrittenWholeAndLinesMustFitThePicture) {
    for (const CompressionCase& c : kCompressions) {
        render::WriteSettings settings;
        settings.exr_compression = c.name;
        const bool zip = c.compression == Imf::ZIP_COMPRESSION || c.compression == Imf::ZIPS_COMPRESSION;
        EXPECT_EQ(image_module().writes_lines(".exr", settings), zip) << c.name;
    }
    const WrittenPicture p = picture_to_write(SampleType::f16, 4, 10, 20);
    SerialTasks tasks;
    std::string message;
    {
        MemorySink sink;
        const auto lines = image_module().write_lines(".exr", p.view, render::WriteSettings{}, tasks, sink);
        lines->write(p.view);
        render::ImageView more = p.view;
        more.height = 1;
        // The first write already covered all 20 lines, so a 21st must be refused by write itself
        // and not left for finish to notice.
        EXPECT_TRUE(throws_runtime_error([&] { lines->write(more); }, message));
        EXPECT_NE(message.find("not the next"), std::string::npos) << message;
    }
    {
        MemorySink sink;
        const auto lines = image_module().write_lines(".exr", p.view, render::WriteSettings{}, tasks, sink);
        render::ImageView half = p.view;
        half.height = 10;
        lines->write(half);
        // Ten of the 20 lines have been given, and finish must throw instead of completing a file
        // with lines missing.
        EXPECT_TRUE(throws_runtime_error([&] { lines->finish(); }, message));
        EXPECT_NE(message.find("not all given"), std::string::npos) << message;
    }
}

TEST(ExrWriteErrors, UnknownCompressionNamesTheValidOnes) {
    const WrittenPicture p = picture_to_write(SampleType::f32, 4);
    render::WriteSettings settings;
    settings.exr_compression = "lzma";
    SerialTasks tasks;
    MemorySink sink;
    std::string message;
    ASSERT_TRUE(throws_runtime_error([&] { image_module().write(".exr", p.view, settings, tasks, sink); }, message));
    EXPECT_TRUE(plain_reason(message, ""));
    EXPECT_NE(message.find("'lzma'"), std::string::npos) << message;
    // The message has to list the valid names, so a compression added to the module and to
    // kCompressions must appear in its text as well.
    for (const CompressionCase& c : kCompressions) EXPECT_NE(message.find(c.name), std::string::npos) << message;
    // The setting must be rejected before the first byte goes out, so the caller is not left with
    // the start of a file.
    EXPECT_TRUE(sink.bytes.empty());
}

// A sink that fails on its first write, or only on the writes after its
// first seek: those OpenEXR makes to fill in the offset table when the
// file is closed.
class FailingSink final : public render::ByteSink {
  public:
    explicit FailingSink(bool fail_after_seek) : fail_after_seek_(fail_after_seek) {}
    void write(const void* data, std::size_t size) override {
        // With fail_after_seek false the very first write throws. With true, writes pass through
        // to the inner sink until seek has been called once, and each later one throws.
        if (!fail_after_seek_ || sought_) throw std::runtime_error("no space left on device");
        inner_.write(data, size);
    }
    std::uint64_t tell() const override { return inner_.tell(); }
    void seek(std::uint64_t position) override {
        // The seek itself succeeds and only arms the failure, so the error arises in a write.
        sought_ = true;
        inner_.seek(position);
    }

  private:
    bool fail_after_seek_;
    bool sought_ = false;
    MemorySink inner_;
};

TEST(ExrWriteErrors, FailedWritesOfTheSinkAreReported) {
    const WrittenPicture p = picture_to_write(SampleType::f16, 4);
    for (const bool after_seek : {false, true}) {
        SCOPED_TRACE(after_seek ? "failing once the offset table is rewritten" : "failing at once");
        FailingSink sink(after_seek);
        ThreadTasks tasks(3);
        std::string message;
        EXPECT_TRUE(throws_runtime_error(
            [&] { image_module().write(".exr", p.view, render::WriteSettings{}, tasks, sink); }, message));
        // The sink's own text must arrive unchanged in both cases, whether it fails at the start
        // or after the pixels are out. A writer that swallowed the late error would report success
        // for an incomplete file.
        EXPECT_EQ(message, "no space left on device");
    }
}

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_module_tests(argc, argv); }
