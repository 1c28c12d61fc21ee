// SPDX-License-Identifier: Apache-2.0
// The PNG reader against libpng (through OpenImageIO) on files made here
// with zlib, on files libpng itself wrote, and on damaged files.
#include "io/png/png.h"
#include "png_test_support.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

// The largest single allocation since the last reset, to show that the
// reader holds no second copy of the image and allocates nothing large
// before the allocator accepts the size.
namespace {
// Atomic because the operator new below runs on whichever thread allocates, the reader's second
// one included. A test sets it to 0 right before the call it measures and reads it afterwards;
// whatever was allocated earlier, such as the file and the target, then no longer counts.
std::atomic<std::size_t> g_largest_allocation{0};
}

// GCC sees the malloc behind this operator new and the free behind the
// delete that pairs with it, and takes them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator new for the whole test program, so vectors and strings are counted
// as well. It must not allocate through new itself, or it would call itself without end. Memory
// taken straight from malloc does not pass through here.
void* operator new(std::size_t bytes) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // Keeps the maximum without a lock. When the exchange fails, `seen` is refreshed with the
    // current value and the test is made again: for 100 bytes with 40 seen, if another thread
    // stores 200 first, the loop ends and the 200 stays. Relaxed order is enough, as no other data
    // is published through the number.
    while (bytes > seen && !g_largest_allocation.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would look like a failure here, while operator new has to
    // return a real pointer even for zero bytes. So zero is asked for as one byte.
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
// Has to be free, since the memory above comes from malloc. The sized form below ignores the size
// for the same reason: free finds it by itself.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korvalx::render::test {
namespace {

// Takes the colour type number of IHDR. Type 6 falls to the default, as would a number that PNG
// does not define.
const char* colour_type_name(int t) {
    switch (t) {
    case 0: return "grey";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grey+alpha";
    default: return "RGBA";
    }
}

// ------------------------------------------------------------------ against libpng

struct ReferenceCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Also the index into the seven-entry channel table of the test, so it must stay within 0 to
    // 6.
    int colour_type;
    int depth;
    bool transparency; // a tRNS chunk
    bool interlaced;
    std::uint32_t width, height;
};

// gtest finds this by argument lookup, so it has to sit in the namespace of the type. Without it a
// failure would show the case as raw bytes.
std::ostream& operator<<(std::ostream& os, const ReferenceCase& c) {
    return os << c.name << ": " << colour_type_name(c.colour_type) << " bit depth " << c.depth
              << (c.transparency ? " with tRNS" : "") << (c.interlaced ? " Adam7" : "") << " " << c.width << "x"
              << c.height;
}

class AgainstLibpng : public ::testing::TestWithParam<ReferenceCase> {};

// Encodes a generated image and decodes the same bytes with both readers. The seed follows from
// the size, 37 * 131 + 19 = 4866 for the small cases, so a failing case fails again with the same
// pixels.
TEST_P(AgainstLibpng, DecodesTheSameRgbaAndHeader) {
    const ReferenceCase& c = GetParam();
    SCOPED_TRACE(::testing::PrintToString(c));
    const Bytes file = encode(random_sample_image(c.width, c.height, c.depth, c.colour_type, c.interlaced,
                                                  c.transparency, c.width * 131 + c.height));
    const Decoded ours = read_with_korvalx(file);
    const Decoded reference = read_with_oiio(file);
    // Fatal, because the bytes below can be compared only if both readers chose the same sample
    // type, and the message describes both buffers with ours.
    ASSERT_EQ(ours.header.type, reference.header.type);
    EXPECT_EQ(ours.header.width, static_cast<int>(c.width));
    EXPECT_EQ(ours.header.height, static_cast<int>(c.height));
    // Compared as a plain bool so that a failure names the first differing place; printing the
    // vectors would show little beyond their first elements. The message is built only when the
    // check fails.
    EXPECT_TRUE(ours.pixels == reference.pixels)
        << first_difference(ours.pixels, reference.pixels, ours.header.type, ours.header.width);

    // Indexed by colour type; 1 and 5 do not exist and hold 0. A palette counts as the colours it
    // stands for, 3 channels, or 4 with a tRNS chunk. A colour key adds no channel: grey8_key must
    // report 1 channel and still have alpha.
    const int channels[7] = {1, 0, 3, c.transparency ? 4 : 3, 2, 0, 4};
    EXPECT_EQ(ours.header.file_channels, channels[c.colour_type]);
    // Alpha comes either from a tRNS chunk, be it palette alpha or a colour key, or from the two
    // colour types that store it.
    EXPECT_EQ(ours.header.has_alpha, c.transparency || c.colour_type == 4 || c.colour_type == 6);
    // PNG stores colours not multiplied by alpha, and the header must say so for every case, even
    // those without alpha.
    EXPECT_FALSE(ours.header.alpha_associated);
}

// Odd sizes leave partial bytes at row ends and passes of one pixel or none.
// The last four span many batches of rows; from 1 MiB of rows on, the reader
// unfilters on a second thread, so the wide one and the Adam7 one run there,
// and the last (3.4 MiB in 512 KiB batches) hands that thread more batches
// than the reader has buffers, so that each buffer comes back to be filled
// again, and the reader waits for one whenever the placer lags. The last
// two decode to 4 MiB or more, whose pages the placer faults in a batch at
// a time, here into a vector's memory that does not start on a page.
const ReferenceCase kReferenceCases[] = {
    {"grey1", 0, 1, false, false, 37, 19},
    {"grey2", 0, 2, false, false, 37, 19},
    {"grey4", 0, 4, false, false, 37, 19},
    {"grey8", 0, 8, false, false, 37, 19},
    {"grey16", 0, 16, false, false, 37, 19},
    {"grey2_key", 0, 2, true, false, 37, 19},
    {"grey8_key", 0, 8, true, false, 37, 19},
    {"grey16_key", 0, 16, true, false, 37, 19},
    {"grey_alpha8", 4, 8, false, false, 37, 19},
    {"grey_alpha16", 4, 16, false, false, 37, 19},
    {"rgb8", 2, 8, false, false, 37, 19},
    {"rgb16", 2, 16, false, false, 37, 19},
    {"rgb8_key", 2, 8, true, false, 37, 19},
    {"rgb16_key", 2, 16, true, false, 37, 19},
    {"rgba8", 6, 8, false, false, 37, 19},
    {"rgba16", 6, 16, false, false, 37, 19},
    {"palette1", 3, 1, false, false, 37, 19},
    {"palette2", 3, 2, false, false, 37, 19},
    {"palette4", 3, 4, false, false, 37, 19},
    {"palette8", 3, 8, false, false, 37, 19},
    {"palette2_alpha", 3, 2, true, false, 37, 19},
    {"palette8_alpha", 3, 8, true, false, 37, 19},
    {"one_pixel_rgb8", 2, 8, false, false, 1, 1},
    {"one_column_grey1", 0, 1, false, false, 1, 40},
    {"rgb8_wide", 2, 8, false, false, 50001, 8},
    {"rgba8_tall", 6, 8, false, false, 301, 700},
    {"adam7_grey1", 0, 1, false, true, 37, 19},
    {"adam7_grey16_key", 0, 16, true, true, 37, 19},
    {"adam7_grey_alpha8", 4, 8, false, true, 37, 19},
    {"adam7_rgb8", 2, 8, false, true, 37, 19},
    {"adam7_rgb8_key", 2, 8, true, true, 37, 19},
    {"adam7_rgba16", 6, 16, false, true, 37, 19},
    {"adam7_palette4_alpha", 3, 4, true, true, 37, 19},
    {"adam7_one_pixel", 2, 8, false, true, 1, 1},
    {"adam7_3x2", 6, 8, false, true, 3, 2},
    {"adam7_9x9", 0, 2, false, true, 9, 9},
    {"adam7_large_rgb8", 2, 8, false, true, 1031, 517},
    {"large_palette8_alpha", 3, 8, true, false, 1500, 800},
    {"rgb8_many_batches", 2, 8, false, false, 1024, 1100},
};

INSTANTIATE_TEST_SUITE_P(Png, AgainstLibpng, ::testing::ValuesIn(kReferenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Out of the file's range, so either answer could be argued: libpng's is
// opaque black, and ours must not differ from it.
TEST(PngRead, PaletteIndicesPastThePaletteMatchLibpng) {
    // Two-bit samples can name four entries, and the palette set below has two, so indices 2 and 3
    // point past its end.
    SampleImage image = random_sample_image(13, 3, 2, 3, false, false, 2);
    image.plte = {10, 20, 30, 40, 50, 60};
    // Shorter than the palette on purpose: entry 0 gets alpha 128, and entry 1, which has no alpha
    // of its own, is opaque.
    image.trns = {128};
    // Cycles through 0, 1, 2, 3, so that valid and invalid indices alternate within each row.
    for (std::size_t i = 0; i < image.samples.size(); ++i) image.samples[i] = static_cast<std::uint16_t>(i % 4);
    const Bytes file = encode(image);
    const Decoded ours = read_with_korvalx(file);
    EXPECT_TRUE(ours.pixels == read_with_oiio(file).pixels)
        << first_difference(ours.pixels, read_with_oiio(file).pixels, SampleType::u8, 13);
    // The third pixel, bytes 8 to 11 of the RGBA output, has index 2, the first one past the
    // palette. Checking it against fixed bytes pins the answer itself, beyond the agreement of the
    // two readers.
    const Bytes black{0, 0, 0, 255};
    EXPECT_TRUE(Bytes(ours.pixels.begin() + 8, ours.pixels.begin() + 12) == black);
}

// A tRNS key with bits set above the bit depth (found by fuzzing against
// libpng): only its low bits count, as libpng and every viewer take it.
TEST(PngRead, ColourKeysWithHighBitsSetMatchOnTheLowBitsAsLibpngDoes) {
    // A key is stored as two bytes per channel, high byte first, whatever the depth. The two-bit
    // case has 0x0106, whose low two bits are 2; the four-bit case has 0x7A35, whose low four bits
    // are 5. The RGB key 0x0005, 0x0505, 0x0105 comes down to 5 in each channel.
    struct Case {
        const char* name;
        int depth, colour_type;
        Bytes trns;
        std::uint16_t keyed; // the sample value (each channel) the key stands for
    } const cases[] = {
        {"grey 1-bit", 1, 0, {0xFF, 0xFF}, 1},     {"grey 2-bit", 2, 0, {0x01, 0x06}, 2},
        {"grey 4-bit", 4, 0, {0x7A, 0x35}, 5},     {"grey 8-bit", 8, 0, {0x12, 0x34}, 0x34},
        {"rgb 8-bit", 8, 2, {0x00, 0x05, 0x05, 0x05, 0x01, 0x05}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Asks for no transparency, because the key is put in by hand on the next line.
        SampleImage image = random_sample_image(7, 3, c.depth, c.colour_type, false, false, 5);
        image.trns = c.trns;
        // Every third pixel is the keyed colour.
        const int channels = samples_per_pixel(c.colour_type);
        // Steps over whole pixels, so the keyed value lands in all channels of one pixel: for RGB
        // the index goes 0, 9, 18, which are pixels 0, 3 and 6. Starting at 0 makes the first
        // pixel keyed, which the last check relies on.
        for (std::size_t i = 0; i < image.samples.size(); i += static_cast<std::size_t>(3 * channels)) {
            for (int ch = 0; ch < channels; ++ch) image.samples[i + static_cast<std::size_t>(ch)] = c.keyed;
        }
        const Bytes file = encode(image);
        const Decoded ours = read_with_korvalx(file), libpng = read_with_oiio(file);
        EXPECT_TRUE(ours.pixels == libpng.pixels) << first_difference(ours.pixels, libpng.pixels, SampleType::u8, 7);
        // Fatal, as it guards the index below: 84 bytes are expected, four for each of the 21
        // pixels.
        ASSERT_EQ(ours.pixels.size(), 7u * 3u * 4u);
        // Byte 3 is the alpha of the first pixel. Without this check the test would also pass if
        // both readers overlooked the key.
        EXPECT_EQ(ours.pixels[3], 0) << "the keyed first pixel is not transparent";
    }
}

// libpng's own encoder picks filters per row by its heuristics and lays out
// IDAT its own way.
TEST(PngRead, FilesWrittenByLibpngMatchTheirPixels) {
    // Each pass writes a file through OpenImageIO, loads it into memory and decodes it with both
    // readers. The two results are compared with each other and not with `source`, so the test
    // does not depend on what the writer does to the samples.
    for (const int channels : {1, 2, 3, 4}) {
        for (const SampleType type : {SampleType::u8, SampleType::u16}) {
            SCOPED_TRACE(std::to_string(channels) + " channels of " + (type == SampleType::u8 ? "u8" : "u16"));
            const int width = 97, height = 61;
            const std::size_t sample = sample_bytes(type);
            Bytes source(std::size_t(width) * height * channels * sample);
            for (std::size_t i = 0; i < source.size(); ++i) {
                // Smooth with some noise, so that every filter has a use.
                source[i] = static_cast<unsigned char>((i / 7) + (i * 2654435761u >> 28));
            }
            const OIIO::TypeDesc format = type == SampleType::u8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16;
            // The channel count and depth are part of the name, so each pass of the loops has a
            // file of its own.
            const std::string path = ::testing::TempDir() + "korvalx_libpng_" + std::to_string(channels) +
                                     (type == SampleType::u8 ? "_8" : "_16") + ".png";
            {
                auto out = OIIO::ImageOutput::create(path);
                ASSERT_TRUE(out);
                OIIO::ImageSpec layout(width, height, channels, format);
                // Declares the alpha as straight. Otherwise OpenImageIO takes colours as
                // multiplied by alpha and divides them before it writes.
                layout.attribute("oiio:UnassociatedAlpha", 1);
                ASSERT_TRUE(out->open(path, layout)) << out->geterror();
                ASSERT_TRUE(out->write_image(format, source.data())) << out->geterror();
                // The file has to be closed before it is read below, or its last bytes may still
                // be in a buffer.
                out->close();
            }
            Bytes file;
            {
                FILE* f = std::fopen(path.c_str(), "rb");
                ASSERT_NE(f, nullptr);
                unsigned char buffer[65536];
                for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) file.insert(file.end(), buffer, buffer + n);
                std::fclose(f);
                // The bytes are in memory by now, so the file can go before the checks; a failed
                // check then leaves nothing behind.
                std::remove(path.c_str());
            }
            const Decoded ours = read_with_korvalx(file);
            const Decoded reference = read_with_oiio(file);
            EXPECT_EQ(ours.header.file_channels, channels);
            EXPECT_TRUE(ours.pixels == reference.pixels)
                << first_difference(ours.pixels, reference.pixels, ours.header.type, width);
        }
    }
}

// ------------------------------------------------------------------ colour tags

struct ColourCase {
    const char* name;
    std::vector<Bytes> chunks;
    Transfer transfer;
    // The exponent that decodes to linear, the inverse of what gAMA stores: 45455 means 0.45455,
    // which gives about 2.2. It is compared only when the transfer is `gamma`; the other rows hold
    // 1 to fill the place.
    float gamma;
    const char* tag_name;
};

std::ostream& operator<<(std::ostream& os, const ColourCase& c) { return os << c.name; }

// The name, its end, the method byte, then the compressed profile. The profile is 64 zero bytes
// and not a real one, so the cases that use it can expect only its name to be reported, with the
// transfer left unknown.
Bytes iccp(const std::string& name) {
    Bytes data(name.begin(), name.end());
    data.push_back(0); // end of name
    data.push_back(0); // compression method
    return data + zlib_stream(Bytes(64, 0));
}

class ColourTags : public ::testing::TestWithParam<ColourCase> {};

// Each file carries none, one or two of the colour chunks. An sRGB chunk must win over the others
// and an ICC profile over gAMA, even where gAMA alone would have given a usable transfer.
TEST_P(ColourTags, FollowSrgbThenIccThenGama) {
    const ColourCase& c = GetParam();
    const Bytes file = encode(random_sample_image(5, 4, 8, 2, false, false, 1), c.chunks);
    const ImageHeader h = read_with_korvalx(file).header;
    EXPECT_EQ(h.colour.transfer, c.transfer) << c.name;
    EXPECT_EQ(h.colour.name, c.tag_name) << c.name;
    if (c.transfer == Transfer::gamma) {
        EXPECT_NEAR(h.colour.gamma, c.gamma, 1e-4f) << c.name;
    }
}

// A gAMA of 100000 is an exponent of exactly 1 and must be reported as linear, not as a gamma of
// 1. A gAMA of 0 has no inverse and must leave the result as if there were no tag.
const ColourCase kColourCases[] = {
    {"none", {}, Transfer::unknown, 1.0f, ""},
    {"srgb", {png_chunk("sRGB", {0})}, Transfer::srgb, 1.0f, "sRGB chunk"},
    {"srgb_over_gama", {png_chunk("gAMA", be32(100000)), png_chunk("sRGB", {0})}, Transfer::srgb, 1.0f, "sRGB chunk"},
    {"srgb_over_icc", {png_chunk("iCCP", iccp("Display P3")), png_chunk("sRGB", {0})}, Transfer::srgb, 1.0f, "sRGB chunk"},
    {"icc", {png_chunk("iCCP", iccp("Display P3"))}, Transfer::unknown, 1.0f, "ICC profile 'Display P3'"},
    {"icc_over_gama", {png_chunk("gAMA", be32(45455)), png_chunk("iCCP", iccp("Adobe RGB (1998)"))},
     Transfer::unknown, 1.0f, "ICC profile 'Adobe RGB (1998)'"},
    {"gama_linear", {png_chunk("gAMA", be32(100000))}, Transfer::linear, 1.0f, "gAMA chunk 1"},
    {"gama_2_2", {png_chunk("gAMA", be32(45455))}, Transfer::gamma, 100000.0f / 45455.0f, "gAMA chunk 0.45455"},
    {"gama_zero_ignored", {png_chunk("gAMA", be32(0))}, Transfer::unknown, 1.0f, ""},
};

INSTANTIATE_TEST_SUITE_P(Png, ColourTags, ::testing::ValuesIn(kColourCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ memory

TEST(PngRead, HoldsNoSecondFullSizeImage) {
    // Both layouts are tried because Adam7 spreads each row over several passes, where gathering
    // the whole image first would be tempting.
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "Adam7" : "not interlaced");
        const Bytes file = encode(random_sample_image(2048, 512, 8, 2, interlaced, false, 7));
        // Made before the reset below, since its own 4 MiB would otherwise be the largest
        // allocation seen. The callback hands out only its address and allocates nothing.
        Bytes target(std::size_t{2048} * 512 * 4);
        g_largest_allocation = 0;
        read_png(file.data(), file.size(), [&](const ImageHeader&) { return target.data(); });
        // The raw image alone would be 3 MiB.
        EXPECT_LT(g_largest_allocation.load(), std::size_t{1} << 20);
    }
}

TEST(PngRead, AsksTheAllocatorBeforeAllocatingAnythingLargeAndLetsItRefuse) {
    // The header promises 40000000000 bytes of RGBA. The image data is far too short for that,
    // which does not matter as the read has to end in the callback.
    const Bytes file = png_file({png_chunk("IHDR", ihdr_data(100000, 100000, 8, 6, 0)),
                                 png_chunk("IDAT", zlib_stream(Bytes(100001, 0))), png_chunk("IEND", {})});
    ImageHeader asked;
    std::size_t largest_before = 0;
    g_largest_allocation = 0;
    try {
        // The return type is spelled out because the body only throws; it would otherwise be
        // deduced as void, which is no pixel pointer.
        read_png(file.data(), file.size(), [&](const ImageHeader& h) -> unsigned char* {
            // Taken first, before the exception and its text allocate anything, so it shows just
            // what the reader allocated before it asked.
            largest_before = g_largest_allocation.load();
            asked = h;
            throw std::runtime_error("40000000000 bytes is more than this machine holds");
        });
        // Not fatal, so that the checks after the catch still run.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The caller's own message must come through the reader unchanged.
        EXPECT_STREQ(e.what(), "40000000000 bytes is more than this machine holds");
    }
    EXPECT_EQ(asked.width, 100000);
    EXPECT_EQ(asked.height, 100000);
    // One row of this image is 400000 bytes, so the 64 KiB limit also rules out a row buffer
    // allocated before the callback agrees.
    EXPECT_LT(largest_before, std::size_t{64} << 10);
}

// ------------------------------------------------------------------ damage

// A small valid file to damage: three IDATs (one empty) after a tEXt chunk.
Bytes good_file() {
    // Encoded once, then handed out as a copy, so each case can damage its own without spoiling
    // the next.
    static const Bytes file =
        encode(random_sample_image(37, 23, 8, 2, false, false, 3), {png_chunk("tEXt", Bytes{'a', 0, 'b'})});
    return file;
}

// Byte offsets of each chunk of `file` by type, in order.
std::vector<std::size_t> chunk_offsets(const Bytes& file, const std::string& type) {
    std::vector<std::size_t> found;
    // Starts after the 8-byte signature. An offset is that of the length field, so the type is at
    // +4 and the data at +8. The step of 12 covers length, type and CRC: IHDR at 8 with 13 bytes
    // of data puts the next chunk at 33. The lengths are trusted, so the offsets must be looked up
    // before the file is damaged.
    for (std::size_t at = 8; at + 8 <= file.size();) {
        // Big-endian. Only the top byte needs the wider type, as a shift by 24 could overflow an
        // int.
        const std::size_t length = (std::size_t{file[at]} << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        if (std::string(file.begin() + at + 4, file.begin() + at + 8) == type) found.push_back(at);
        at += 12 + length;
    }
    return found;
}

Bytes cut(Bytes file, std::size_t size) {
    file.resize(size);
    return file;
}

// An exclusive or changes the byte whatever it held, which storing a fixed value would not.
Bytes flip(Bytes file, std::size_t at) {
    file[at] ^= 0x10;
    return file;
}

// A file whose only IDAT holds `z` and whose image is 37x23 RGB.
Bytes with_stream(const Bytes& z, const std::vector<Bytes>& extra = {}) {
    // The header is fixed, so the reader expects 23 rows of 112 bytes, a filter byte and 37 * 3
    // samples each, or 2576 bytes from `z`. The `extra` chunks go between IHDR and IDAT.
    std::vector<Bytes> chunks{png_chunk("IHDR", ihdr_data(37, 23, 8, 2, 0))};
    for (const Bytes& c : extra) chunks.push_back(c);
    chunks.push_back(png_chunk("IDAT", z));
    chunks.push_back(png_chunk("IEND", {}));
    return png_file(chunks);
}

Bytes good_scanlines() { return scanlines(random_sample_image(37, 23, 8, 2, false, false, 3)); }

// Large enough for the reader's second thread: 1.2 MiB of rows, 3001 a row.
Bytes large_scanlines() {
    // 400 rows of 3001 bytes are 1200400, past the 1048576 from which the second thread is used.
    // Kept static because several cases need it.
    static const Bytes rows = scanlines(random_sample_image(1000, 400, 8, 2, false, false, 4));
    return rows;
}
// IDATs of 64 KiB, so that a file cut short fails while rows are being placed.
Bytes with_large_stream(const Bytes& z) {
    std::vector<Bytes> chunks{png_chunk("IHDR", ihdr_data(1000, 400, 8, 2, 0))};
    for (std::size_t at = 0; at < z.size(); at += 65536) {
        // The last IDAT takes what is left, so the end is held to the size of `z`.
        chunks.push_back(png_chunk("IDAT", Bytes(z.begin() + at, z.begin() + std::min(z.size(), at + 65536))));
    }
    chunks.push_back(png_chunk("IEND", {}));
    return png_file(chunks);
}

// The 64 bytes of image data fit none of the headers passed in; the cases expect a complaint about
// IHDR, so the header has to be judged before the data.
Bytes with_ihdr(std::uint32_t width, std::uint32_t height, int depth, int colour_type, int interlace) {
    return png_file({png_chunk("IHDR", ihdr_data(width, height, depth, colour_type, interlace)),
                     png_chunk("IDAT", zlib_stream(Bytes(64, 0))), png_chunk("IEND", {})});
}

Bytes with_ihdr_byte(std::size_t index, unsigned char value) {
    Bytes data = ihdr_data(37, 23, 8, 2, 0);
    // Changed before the chunk is built, so the CRC covers the new value and the reader has to
    // object to the field itself. In the IHDR data, 10 is the compression method, 11 the filter
    // method and 12 the interlace method.
    data[index] = value;
    return png_file({png_chunk("IHDR", data), png_chunk("IDAT", zlib_stream(good_scanlines())), png_chunk("IEND", {})});
}

Bytes palette_file(int depth, const Bytes& plte, const Bytes& trns) {
    std::vector<Bytes> chunks{png_chunk("IHDR", ihdr_data(8, 2, depth, 3, 0))};
    if (!plte.empty()) chunks.push_back(png_chunk("PLTE", plte));
    if (!trns.empty()) chunks.push_back(png_chunk("tRNS", trns));
    // Eight pixels of `depth` bits fill exactly `depth` bytes, so two rows with their filter bytes
    // take 2 * (1 + depth), which is 10 at depth 4. An empty `plte` or `trns` leaves that chunk
    // out.
    chunks.push_back(png_chunk("IDAT", zlib_stream(Bytes(2 * (1 + depth), 0))));
    chunks.push_back(png_chunk("IEND", {}));
    return png_file(chunks);
}

struct DamageCase {
    const char* name;
    // A function and not the bytes, so a file is built only when its test runs. The lambdas in the
    // table convert to it because they capture nothing.
    Bytes (*file)();
    const char* reason; // part of the message
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.name; }

// The damage comes in layers, and each case keeps the layers outside it valid so that the expected
// reason is the first one met. Cuts and flips act on the finished file and so break lengths or
// CRCs; changes to the zlib stream or to the rows are made before the chunks are built. Offsets
// add up from the parts: 8 + 8 + 13 is signature, length and type, and IHDR data, so it hits the
// first CRC byte.
const DamageCase kDamageCases[] = {
    {"empty", [] { return Bytes{}; }, "not a PNG file"},
    {"gif", [] { return Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0}; }, "not a PNG file"},
    {"cut_in_signature", [] { return cut(good_file(), 5); }, "truncated in signature"},
    {"signature_only", [] { return cut(good_file(), 8); }, "truncated after the signature"},
    {"cut_in_ihdr_header", [] { return cut(good_file(), 8 + 6); }, "truncated in IHDR"},
    {"cut_in_ihdr_data", [] { return cut(good_file(), 8 + 8 + 7); }, "truncated in IHDR"},
    {"cut_in_idat", [] { return cut(good_file(), chunk_offsets(good_file(), "IDAT")[0] + 30); }, "truncated in IDAT"},
    {"cut_before_iend", [] { return cut(good_file(), chunk_offsets(good_file(), "IEND")[0]); }, "missing IEND"},
    {"cut_in_iend", [] { return cut(good_file(), good_file().size() - 2); }, "truncated in IEND"},
    {"ihdr_crc", [] { return flip(good_file(), 8 + 8 + 13); }, "CRC mismatch in chunk IHDR"},
    {"idat_byte", [] { return flip(good_file(), chunk_offsets(good_file(), "IDAT")[0] + 20); },
     "CRC mismatch in chunk IDAT"},
    {"ancillary_crc", [] { return flip(good_file(), chunk_offsets(good_file(), "tEXt")[0] + 9); },
     "CRC mismatch in chunk tEXt"},
    {"length_past_the_end", [] {
         Bytes f = good_file();
         // The length was 3 and becomes 0x7F03, or 32515, which is still a legal length but
         // reaches past the end of this file.
         f[chunk_offsets(f, "tEXt")[0] + 2] = 0x7F;
         return f;
     },
     "truncated in tEXt"},
    {"length_over_2_31", [] {
         Bytes f = good_file();
         // The top bit makes the length 0x80000003, above the 2^31 - 1 that PNG allows, so it must
         // be refused as a number before it is compared with the file size.
         f[chunk_offsets(f, "tEXt")[0]] = 0x80;
         return f;
     },
     "chunk length out of range in tEXt"},
    {"chunk_type_not_letters", [] { return png_file({png_chunk("IH\x01R", ihdr_data(1, 1, 8, 2, 0))}); },
     "bad chunk type"},
    {"first_chunk_not_ihdr",
     [] { return png_file({png_chunk("tEXt", {'a', 0}), png_chunk("IHDR", ihdr_data(1, 1, 8, 2, 0))}); },
     "not IHDR"},
    {"bad_adler32", [] {
         Bytes z = zlib_stream(good_scanlines());
         // The stream ends with its Adler-32, so the pixels still inflate correctly and only the
         // checksum is wrong.
         z.back() ^= 1;
         return with_stream(z);
     },
     "bad zlib data: Adler-32 mismatch"},
    {"bad_zlib_header", [] {
         Bytes z = zlib_stream(good_scanlines());
         // The first two bytes, read as one number, must be a multiple of 31. Changing the lowest
         // bit moves it by one, so it no longer is.
         z[1] ^= 1;
         return with_stream(z);
     },
     "bad zlib data"},
    {"bad_deflate_block", [] {
         Bytes z = zlib_stream(good_scanlines());
         // The first byte after the two-byte zlib header starts the first block: bit 0 marks the
         // last block, bits 1 and 2 give the type.
         z[2] |= 0x06; // block type 3, which does not exist
         return with_stream(z);
     },
     "bad zlib data"},
    {"no_adler32", [] {
         Bytes z = zlib_stream(good_scanlines());
         // Takes off just the Adler-32. All the pixels are there, and the file must be refused all
         // the same.
         z.resize(z.size() - 4);
         return with_stream(z);
     },
     "zlib stream is incomplete"},
    {"bytes_after_zlib_stream", [] { return with_stream(zlib_stream(good_scanlines()) + Bytes{0}); },
     "data after the zlib stream"},
    {"too_much_image_data", [] { return with_stream(zlib_stream(good_scanlines() + Bytes(112, 0))); },
     "too much image data"},
    {"one_byte_too_much", [] { return with_stream(zlib_stream(good_scanlines() + Bytes(1, 0))); },
     "too much image data"},
    {"too_little_image_data", [] {
         Bytes raw = good_scanlines();
         // One row of 112 bytes less, compressed again, so the stream is valid in itself and only
         // the row count is short.
         raw.resize(raw.size() - 112);
         return with_stream(zlib_stream(raw));
     },
     "too little image data"},
    {"bad_filter_type", [] {
         Bytes raw = good_scanlines();
         raw[112] = 5; // the second row's filter byte
         return with_stream(zlib_stream(raw));
     },
     "bad row filter type 5"},
    {"bad_filter_type_late_in_a_large_image", [] {
         Bytes raw = large_scanlines();
         // The filter byte of row 390 of 400, over 1.1 MB into the rows. By then earlier batches
         // have been handed over, so the error arises late and must still reach the caller as an
         // exception.
         raw[3001 * 390] = 7;
         return with_large_stream(zlib_stream(raw));
     },
     "bad row filter type 7"},
    {"large_image_cut_in_idat", [] {
         const Bytes file = with_large_stream(zlib_stream(large_scanlines()));
         // Three quarters of the way in lies inside one of the 64 KiB IDATs, when much of the
         // image has already been decoded.
         return cut(file, file.size() * 3 / 4);
     },
     "truncated in IDAT"},
    {"too_little_image_data_in_a_large_image", [] {
         Bytes raw = large_scanlines();
         raw.resize(raw.size() - 3001 * 50);
         return with_large_stream(zlib_stream(raw));
     },
     "too little image data"},
    {"idat_not_consecutive", [] {
         const Bytes z = zlib_stream(good_scanlines());
         // Both halves together are a valid stream, so the chunk between them is the only thing to
         // object to.
         const std::size_t half = z.size() / 2;
         return png_file({png_chunk("IHDR", ihdr_data(37, 23, 8, 2, 0)), png_chunk("IDAT", Bytes(z.begin(), z.begin() + half)),
                          png_chunk("tEXt", {'a', 0}), png_chunk("IDAT", Bytes(z.begin() + half, z.end())),
                          png_chunk("IEND", {})});
     },
     "IDAT chunks not consecutive"},
    {"idat_after_image", [] {
         // The last IDAT is empty and adds nothing to an image already complete; its place alone
         // makes the file bad.
         return png_file({png_chunk("IHDR", ihdr_data(37, 23, 8, 2, 0)), png_chunk("IDAT", zlib_stream(good_scanlines())),
                          png_chunk("tEXt", {'a', 0}), png_chunk("IDAT", {}), png_chunk("IEND", {})});
     },
     "IDAT chunks not consecutive"},
    {"unknown_critical_before_idat", [] { return with_stream(zlib_stream(good_scanlines()), {png_chunk("CRIT", {})}); },
     "unknown critical chunk CRIT"},
    {"unknown_critical_after_idat", [] {
         // The capital first letter marks a chunk as critical. It must be refused even here, after
         // all the pixels have been read.
         return png_file({png_chunk("IHDR", ihdr_data(37, 23, 8, 2, 0)), png_chunk("IDAT", zlib_stream(good_scanlines())),
                          png_chunk("CRIT", {}), png_chunk("IEND", {})});
     },
     "unknown critical chunk CRIT"},
    {"no_idat", [] { return png_file({png_chunk("IHDR", ihdr_data(37, 23, 8, 2, 0)), png_chunk("IEND", {})}); },
     "no IDAT before IEND"},
    {"second_ihdr", [] { return with_stream(zlib_stream(good_scanlines()), {png_chunk("IHDR", ihdr_data(37, 23, 8, 2, 0))}); },
     "second IHDR"},
    {"ihdr_length", [] { return png_file({png_chunk("IHDR", Bytes(12, 1))}); }, "bad IHDR length 12"},
    {"width_zero", [] { return with_ihdr(0, 5, 8, 2, 0); }, "bad IHDR: width 0"},
    {"height_zero", [] { return with_ihdr(5, 0, 8, 2, 0); }, "bad IHDR: height 0"},
    {"width_2_31", [] { return with_ihdr(0x80000000u, 1, 8, 2, 0); }, "bad IHDR: width 2147483648"},
    {"colour_type_1", [] { return with_ihdr(5, 5, 8, 1, 0); }, "bad IHDR: colour type 1"},
    {"colour_type_7", [] { return with_ihdr(5, 5, 8, 7, 0); }, "bad IHDR: colour type 7"},
    {"rgb_depth_4", [] { return with_ihdr(5, 5, 4, 2, 0); }, "bad IHDR: bit depth 4 for colour type 2"},
    {"grey_depth_3", [] { return with_ihdr(5, 5, 3, 0, 0); }, "bad IHDR: bit depth 3 for colour type 0"},
    {"palette_depth_16", [] { return with_ihdr(5, 5, 16, 3, 0); }, "bad IHDR: bit depth 16 for colour type 3"},
    {"grey_alpha_depth_1", [] { return with_ihdr(5, 5, 1, 4, 0); }, "bad IHDR: bit depth 1 for colour type 4"},
    {"compression_1", [] { return with_ihdr_byte(10, 1); }, "bad IHDR: compression method 1"},
    {"filter_method_1", [] { return with_ihdr_byte(11, 1); }, "bad IHDR: filter method 1"},
    {"interlace_2", [] { return with_ihdr_byte(12, 2); }, "bad IHDR: interlace method 2"},
    {"palette_missing", [] { return palette_file(4, {}, {}); }, "missing PLTE"},
    {"palette_too_long_for_depth", [] { return palette_file(1, Bytes(9, 7), {}); }, "PLTE has 3 entries for bit depth 1"},
    {"palette_length_not_triples", [] { return palette_file(4, Bytes(10, 7), {}); }, "bad PLTE length 10"},
    {"palette_over_256", [] { return palette_file(8, Bytes(3 * 257, 7), {}); }, "bad PLTE length 771"},
    {"palette_alpha_too_long", [] { return palette_file(4, Bytes(6, 7), Bytes(3, 0)); }, "tRNS has more entries than PLTE"},
    {"palette_alpha_first", [] {
         // Built by hand because `palette_file` puts PLTE first. The alpha count can be checked
         // only against a known palette, hence the order.
         return png_file({png_chunk("IHDR", ihdr_data(8, 2, 4, 3, 0)), png_chunk("tRNS", {0}), png_chunk("PLTE", Bytes(6, 7)),
                          png_chunk("IDAT", zlib_stream(Bytes(10, 0))), png_chunk("IEND", {})});
     },
     "tRNS before PLTE"},
    {"palette_after_idat", [] {
         // An RGB image may carry a PLTE as a suggestion, so this one is refused for its place and
         // not for being there.
         return png_file({png_chunk("IHDR", ihdr_data(37, 23, 8, 2, 0)), png_chunk("IDAT", zlib_stream(good_scanlines())),
                          png_chunk("PLTE", Bytes(6, 7)), png_chunk("IEND", {})});
     },
     "PLTE after IDAT"},
    {"rgb_key_length", [] { return with_stream(zlib_stream(good_scanlines()), {png_chunk("tRNS", Bytes(2, 0))}); },
     "bad tRNS length 2"},
};

class DamagedFile : public ::testing::TestWithParam<DamageCase> {};

// The reason is looked for as a part of the message, which may say more around it, but the message
// must stay on one line. An exception of another type is not caught here and fails the test.
TEST_P(DamagedFile, IsRefusedWithAOneLineReason) {
    const DamageCase& c = GetParam();
    const Bytes file = c.file();
    try {
        read_with_korvalx(file);
        FAIL() << c.name << ": no exception; expected '" << c.reason << "'";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": '" << message << "', expected '" << c.reason << "'";
        EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": '" << message << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(Png, DamagedFile, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix and every single flipped bit of a small interlaced palette
// file: a reason each time, never a crash (the sanitizer build watches reads).
TEST(PngRead, EveryTruncationAndEveryFlippedBitIsRefused) {
    const Bytes file = encode(random_sample_image(11, 7, 4, 3, true, true, 5));
    // If the intact file were refused, every check below would pass and prove nothing.
    ASSERT_NO_THROW(read_with_korvalx(file));
    // Stops short of the full size, so each cut loses at least one byte; the last one takes only
    // the final byte of the IEND CRC.
    for (std::size_t size = 0; size < file.size(); ++size) {
        EXPECT_THROW(read_with_korvalx(cut(file, size)), std::runtime_error) << "cut to " << size << " bytes";
    }
    for (std::size_t at = 0; at < file.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = file;
            // One bit at a time, in a fresh copy. A flip in a chunk's type, data or CRC is certain
            // to be caught, since CRC-32 detects every single-bit error; flips in the signature
            // and the lengths have to be caught by other checks.
            damaged[at] ^= static_cast<unsigned char>(1u << bit);
            EXPECT_THROW(read_with_korvalx(damaged), std::runtime_error) << "bit " << bit << " of byte " << at;
        }
    }
}

TEST(PngRead, SkipsWhatDoesNotChangeThePixelsAndBytesAfterIend) {
    // The same image is encoded with and without the additions, so the expected pixels come from
    // the reader itself. The small first letter of zzZz marks it as optional, which is why an
    // unknown chunk may be skipped here while CRIT is refused.
    const SampleImage image = random_sample_image(9, 5, 8, 6, false, false, 9);
    // A suggested palette and a tRNS are meaningless in an RGBA image.
    Bytes file = encode(image, {png_chunk("zzZz", Bytes(5, 1)), png_chunk("pHYs", Bytes(9, 0)),
                                png_chunk("PLTE", Bytes(6, 40)), png_chunk("tRNS", Bytes(6, 0))});
    // Added after IEND, where reading has to stop, so these bytes must not be taken for a damaged
    // chunk.
    file = file + Bytes{1, 2, 3};
    EXPECT_TRUE(read_with_korvalx(file).pixels == read_with_korvalx(encode(image)).pixels);
}

TEST(PngRead, LooksLikePngOnlyWithTheWholeSignature) {
    const Bytes sig = signature();
    EXPECT_TRUE(looks_like_png(sig.data(), sig.size()));
    // The bytes are right and only the size is one short, so a match on the part that is there
    // must not be enough.
    EXPECT_FALSE(looks_like_png(sig.data(), 7));
    Bytes other = sig;
    // Changes the last of the eight bytes, which a check of only the leading letters would miss.
    other[7] = 0;
    EXPECT_FALSE(looks_like_png(other.data(), other.size()));
}

} // namespace
} // namespace korvalx::render::test
