// SPDX-License-Identifier: Apache-2.0
// The PNG writer: read back by our reader, by libpng (through OpenImageIO)
// and by zlib, and the same bytes whatever the thread count.
#include "io/png/png.h"
#include "png_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

namespace korvalx::render::test {
namespace {

struct WriteCase {
    const char* name;
    SampleType type;
    int channels;
    int width, height;
    std::size_t padding;    // bytes after each row in memory
    bool noise_only = false; // every row noise: chunks the deflate cannot shrink
    bool flat_patches = false; // patches of one colour, as rendered pictures have (over noise, with both)
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) {
    return os << c.name << ": " << (c.type == SampleType::u8 ? "u8" : "u16") << " x" << c.channels << " " << c.width
              << "x" << c.height << " row padding " << c.padding
              << (c.noise_only ? " noise only" : "") << (c.flat_patches ? " flat patches" : "");
}

struct SourceImage {
    Bytes memory;
    ImageView view;
};

// Rows alternate between a smooth ramp and noise, so that chunks hold both
// long matches and stored blocks; or are all noise, so that whole chunks are
// stored; or are patches of one colour (matches within a row and from the
// row above).
SourceImage source_image(const WriteCase& c) {
    SourceImage s;
    const std::size_t sample = sample_bytes(c.type);
    const std::size_t row = std::size_t(c.width) * c.channels * sample;
    const std::size_t stride = row + c.padding;
    s.memory.assign(stride * c.height, 0xEE);
    std::uint32_t noise = 12345;
    for (int y = 0; y < c.height; ++y) {
        unsigned char* r = s.memory.data() + stride * y;
        for (std::size_t i = 0; i < row; ++i) {
            noise = noise * 1664525u + 1013904223u;
            // With noise_only too, the lower half is noise.
            if (c.flat_patches && !(c.noise_only && y >= c.height / 2)) {
                // A colour per 16 x 16 patch.
                const std::size_t pixel = i / (static_cast<std::size_t>(c.channels) * sample);
                r[i] = static_cast<unsigned char>((pixel / 16 + static_cast<std::size_t>(y) / 16) * 37 + i % c.channels);
                continue;
            }
            r[i] = c.noise_only || (y / 3) % 2 ? static_cast<unsigned char>(noise >> 24) : static_cast<unsigned char>(i / 5 + y);
        }
    }
    s.view.width = c.width;
    s.view.height = c.height;
    s.view.channels = c.channels;
    s.view.type = c.type;
    s.view.data = s.memory.data();
    s.view.row_stride = stride;
    return s;
}

// The source as a reader delivers it: RGBA, opaque where it had 3 channels.
Bytes as_rgba(const SourceImage& s) {
    const std::size_t sample = sample_bytes(s.view.type);
    Bytes out;
    for (int y = 0; y < s.view.height; ++y) {
        const unsigned char* r = s.view.row(y);
        for (int x = 0; x < s.view.width; ++x) {
            const unsigned char* p = r + std::size_t(x) * s.view.channels * sample;
            out.insert(out.end(), p, p + 3 * sample);
            if (s.view.channels == 4) out.insert(out.end(), p + 3 * sample, p + 4 * sample);
            else out.insert(out.end(), sample, 0xFF);
        }
    }
    return out;
}

// The rows as the file must hold them: filter byte 0, samples big-endian.
Bytes file_rows(const SourceImage& s) {
    const std::size_t sample = sample_bytes(s.view.type);
    Bytes out;
    for (int y = 0; y < s.view.height; ++y) {
        out.push_back(0);
        const unsigned char* r = s.view.row(y);
        for (std::size_t i = 0; i < std::size_t(s.view.width) * s.view.channels; ++i) {
            if (sample == 1) {
                out.push_back(r[i]);
            } else {
                std::uint16_t v;
                std::memcpy(&v, r + 2 * i, 2);
                out.push_back(static_cast<unsigned char>(v >> 8));
                out.push_back(static_cast<unsigned char>(v));
            }
        }
    }
    return out;
}

// The inflated rows with their filters undone, and each filter byte made 0;
// `filters` gets the filter bytes, a row each. Only None and Up are undone:
// any other filter fails the comparison that follows.
Bytes undo_filters(Bytes stream, std::size_t row_bytes, std::vector<unsigned char>& filters) {
    const std::size_t raw_row = row_bytes + 1;
    for (std::size_t start = 0; start + raw_row <= stream.size(); start += raw_row) {
        filters.push_back(stream[start]);
        if (stream[start] == 2 && start >= raw_row) {
            for (std::size_t k = 1; k < raw_row; ++k) {
                stream[start + k] = static_cast<unsigned char>(stream[start + k] + stream[start - raw_row + k]);
            }
        }
        if (stream[start] == 2) stream[start] = 0;
    }
    return stream;
}

struct ChunkSeen {
    std::string type;
    Bytes data;
};

std::vector<ChunkSeen> chunks_of(const Bytes& file) {
    std::vector<ChunkSeen> chunks;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::size_t length = (std::size_t{file[at]} << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        chunks.push_back({std::string(file.begin() + at + 4, file.begin() + at + 8),
                          Bytes(file.begin() + at + 8, file.begin() + at + 8 + length)});
        at += 12 + length;
    }
    return chunks;
}

Bytes write(const ImageView& view, bool srgb, TaskRunner& tasks) {
    MemorySink sink;
    write_png(view, srgb, tasks, sink);
    return sink.bytes;
}

// Tasks run last first, claiming to be `threads`: each chunk is compressed
// after others than in a serial run, and waves are as long as with that many
// threads, so whatever a compressor kept from its previous chunk would show.
class ReversedTasks : public TaskRunner {
  public:
    explicit ReversedTasks(unsigned threads) : threads_(threads) {}
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        for (std::size_t i = count; i-- > 0;) task(i);
    }
    unsigned threads() const override { return threads_; }

  private:
    unsigned threads_;
};

// A dome master in miniature: a disc of flat patches that curve round its
// centre (the rows repeat the one above shifted), transparent outside;
// optionally grain over it. The PNG that zlib at its default level writes of
// it, unfiltered as ffmpeg's encoder does, is the size to meet: grain under
// it, flat patches (here with hard, aliased edges, harder on the deflater
// than a rendered picture's) within a tenth of it.
SourceImage dome_like(int side, bool grain) {
    SourceImage s;
    const std::size_t row = std::size_t(side) * 4;
    s.memory.assign(row * side, 0);
    std::uint32_t noise = 777;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double u = (x + 0.5) / side * 2 - 1, v = (y + 0.5) / side * 2 - 1, r = std::sqrt(u * u + v * v);
            if (!(r < 1.0)) continue;
            const int ring = static_cast<int>(r * 12), sector = static_cast<int>((std::atan2(v, u) + 3.15) * 4);
            unsigned char* p = s.memory.data() + row * y + std::size_t(x) * 4;
            for (int c = 0; c < 3; ++c) {
                int value = (ring * 53 + sector * 29 + c * 71) % 256;
                if (grain) {
                    noise = noise * 1664525u + 1013904223u;
                    value = std::clamp(value + static_cast<int>(noise >> 27) - 16, 0, 255);
                }
                p[c] = static_cast<unsigned char>(value);
            }
            p[3] = 255;
        }
    }
    s.view.width = side;
    s.view.height = side;
    s.view.channels = 4;
    s.view.type = SampleType::u8;
    s.view.data = s.memory.data();
    s.view.row_stride = row;
    return s;
}

TEST(PngSize, AboutAsSmallAsZlibsDefaultLevelOfTheUnfilteredRows) {
    for (const bool grain : {false, true}) {
        const SourceImage source = dome_like(768, grain);
        SerialTasks serial;
        std::size_t ours = 0;
        for (const ChunkSeen& chunk : chunks_of(write(source.view, false, serial))) {
            if (chunk.type == "IDAT") ours += chunk.data.size();
        }
        const Bytes rows = file_rows(source);
        uLongf zlib = compressBound(static_cast<uLong>(rows.size()));
        Bytes out(zlib);
        ASSERT_EQ(compress2(out.data(), &zlib, rows.data(), static_cast<uLong>(rows.size()), Z_DEFAULT_COMPRESSION),
                  Z_OK);
        EXPECT_LE(static_cast<double>(ours), (grain ? 1.0 : 1.1) * static_cast<double>(zlib))
            << (grain ? "grain" : "flat patches") << ": ours " << ours << " bytes against zlib's " << zlib;
    }
}

class WriteRoundTrip : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteRoundTrip, ReadsBackExactlyEverywhereAndIsTheSameForAnyThreadCount) {
    const WriteCase& c = GetParam();
    SCOPED_TRACE(::testing::PrintToString(c));
    const SourceImage source = source_image(c);
    SerialTasks serial;
    ThreadTasks eight(8), three(3);
    const Bytes file = write(source.view, false, serial);
    EXPECT_TRUE(file == write(source.view, false, eight)) << "8 threads";
    EXPECT_TRUE(file == write(source.view, false, three)) << "3 threads";
    ReversedTasks reversed(2);
    EXPECT_TRUE(file == write(source.view, false, reversed)) << "chunks compressed last first";

    const Bytes expected = as_rgba(source);
    const Decoded ours = read_with_korvalx(file);
    EXPECT_EQ(ours.header.file_channels, c.channels);
    EXPECT_EQ(ours.header.has_alpha, c.channels == 4);
    EXPECT_TRUE(ours.pixels == expected) << "our reader: " << first_difference(ours.pixels, expected, c.type, c.width);
    const Decoded libpng = read_with_oiio(file);
    EXPECT_TRUE(libpng.pixels == expected) << "libpng: " << first_difference(libpng.pixels, expected, c.type, c.width);

    // zlib checks the stream whole, Adler-32 included; the rows are stored
    // under one filter, None or Up, the first row under None.
    Bytes stream;
    for (const ChunkSeen& chunk : chunks_of(file)) {
        if (chunk.type == "IDAT") append(stream, chunk.data);
    }
    const Bytes rows = file_rows(source);
    Bytes inflated(rows.size() + 1);
    uLongf size = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(inflated.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    inflated.resize(size);
    std::vector<unsigned char> filters;
    EXPECT_TRUE(undo_filters(inflated, rows.size() / static_cast<std::size_t>(c.height) - 1, filters) == rows);
    ASSERT_EQ(filters.size(), static_cast<std::size_t>(c.height));
    EXPECT_EQ(filters[0], 0);
    for (std::size_t y = 1; y < filters.size(); ++y) {
        EXPECT_TRUE(filters[y] == filters[1] && (filters[y] == 0 || filters[y] == 2)) << "row " << y << " filter "
                                                                                     << int(filters[y]);
    }
    // Grain is written under Up, flat patches under None.
    if (c.height > 1 && c.noise_only != c.flat_patches) {
        EXPECT_EQ(filters[1], c.noise_only ? 2 : 0);
    }
}

// The large ones hold several deflate chunks (a quarter MiB of rows each)
// and, with padding, rows that start off the packed positions.
const WriteCase kWriteCases[] = {
    {"u8_rgb_1x1", SampleType::u8, 3, 1, 1, 0},
    {"u8_rgba_1x1", SampleType::u8, 4, 1, 1, 0},
    {"u16_rgb_1x1", SampleType::u16, 3, 1, 1, 0},
    {"u16_rgba_1x1", SampleType::u16, 4, 1, 1, 0},
    {"u8_rgb_odd", SampleType::u8, 3, 37, 11, 0},
    {"u16_rgba_odd", SampleType::u16, 4, 37, 11, 0},
    {"u8_rgb_many_chunks", SampleType::u8, 3, 1023, 401, 0},
    {"u8_rgba_many_chunks", SampleType::u8, 4, 1023, 401, 0},
    {"u16_rgb_many_chunks", SampleType::u16, 3, 1023, 401, 0},
    {"u16_rgba_many_chunks_padded", SampleType::u16, 4, 1023, 401, 6},
    {"u16_rgb_row_wider_than_a_chunk", SampleType::u16, 3, 100001, 3, 2},
    {"u8_rgba_noise_only", SampleType::u8, 4, 512, 300, 0, true},
    {"u16_rgb_noise_only_padded", SampleType::u16, 3, 333, 200, 4, true},
    {"u8_rgba_flat_patches_many_chunks", SampleType::u8, 4, 1023, 401, 0, false, true},
    {"u8_rgb_flat_patches_over_noise", SampleType::u8, 3, 700, 300, 8, true, true},
};

INSTANTIATE_TEST_SUITE_P(Png, WriteRoundTrip, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Flat patches (most of a rendered picture) compress to a twentieth in every
// layout, and grain still shrinks.
TEST(PngWrite, FlatPatchesAndGrainBothCompressInEveryLayout) {
    const WriteCase layouts[] = {
        {"u8_rgb", SampleType::u8, 3, 1023, 401, 0},
        {"u8_rgba", SampleType::u8, 4, 1023, 401, 0},
        {"u16_rgb", SampleType::u16, 3, 1023, 401, 0},
        {"u16_rgba", SampleType::u16, 4, 1023, 401, 0},
    };
    for (WriteCase c : layouts) {
        SerialTasks serial;
        const std::size_t raw = std::size_t(c.width) * c.height * c.channels * sample_bytes(c.type);
        c.flat_patches = true;
        const std::size_t flat = write(source_image(c).view, false, serial).size();
        EXPECT_LT(flat * 20, raw) << c << ": " << flat << " bytes of " << raw;
        // Noise bytes, even samples alike: a byte of entropy in every two.
        c.flat_patches = false;
        c.noise_only = true;
        SourceImage grain = source_image(c);
        for (std::size_t i = 0; i < grain.memory.size(); ++i) grain.memory[i] &= 0x0F;
        const std::size_t grainy = write(grain.view, false, serial).size();
        EXPECT_LT(grainy * 10, raw * 6) << c << ": " << grainy << " bytes of " << raw;
    }
}

TEST(PngWrite, SrgbChunkComesWithGamaAndChrmBeforeTheImageData) {
    const SourceImage source = source_image({"srgb", SampleType::u8, 4, 5, 3, 0});
    SerialTasks serial;
    const Bytes tagged = write(source.view, true, serial);
    std::vector<std::string> order;
    for (const ChunkSeen& chunk : chunks_of(tagged)) {
        order.push_back(chunk.type);
        if (chunk.type == "sRGB") {
            EXPECT_EQ(chunk.data, Bytes{0});
        }
        if (chunk.type == "gAMA") {
            EXPECT_EQ(chunk.data, be32(45455));
        }
        if (chunk.type == "cHRM") {
            EXPECT_EQ(chunk.data, be32(31270) + be32(32900) + be32(64000) + be32(33000) + be32(30000) + be32(60000) +
                                      be32(15000) + be32(6000));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "sRGB", "gAMA", "cHRM", "IDAT", "IEND"}));
    EXPECT_EQ(read_with_korvalx(tagged).header.colour.transfer, Transfer::srgb);

    order.clear();
    for (const ChunkSeen& chunk : chunks_of(write(source.view, false, serial))) order.push_back(chunk.type);
    EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(PngWrite, RefusesWhatPngCannotHold) {
    const SourceImage source = source_image({"base", SampleType::u8, 4, 4, 4, 0});
    struct Bad {
        const char* name;
        void (*change)(ImageView&);
    } const cases[] = {
        {"2 channels", [](ImageView& v) { v.channels = 2; }},
        {"float samples", [](ImageView& v) { v.type = SampleType::f32; }},
        {"no width", [](ImageView& v) { v.width = 0; }},
        {"row stride short of a row", [](ImageView& v) { v.row_stride = 15; }},
        {"associated alpha", [](ImageView& v) { v.alpha_associated = true; }},
    };
    for (const Bad& bad : cases) {
        ImageView view = source.view;
        bad.change(view);
        SerialTasks serial;
        MemorySink sink;
        EXPECT_THROW(write_png(view, false, serial, sink), std::invalid_argument) << bad.name;
        EXPECT_TRUE(sink.bytes.empty()) << bad.name;
    }
}

} // namespace
} // namespace korvalx::render::test
