// SPDX-License-Identifier: Apache-2.0
#include "png_test_support.h"

#include "io/png/png.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvalx::render::test {

// Builds PNG files in memory from known samples, decodes PNG bytes by two routes and compares the
// resulting pixels. Writing runs one way: random_sample_image makes samples, scanlines packs and
// filters them pass by pass, zlib_stream compresses the result, and encode cuts that into chunks
// which png_file joins behind the signature. Both readers return four samples a pixel in native
// byte order, so that first_difference can compare their buffers directly. The functions share no
// mutable state.
Bytes be32(std::uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v)};
}
Bytes be16(std::uint16_t v) { return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The left operand is taken by value, so a chain of + extends a copy and leaves the caller's
// arrays as they were.
Bytes operator+(Bytes a, const Bytes& b) {
    append(a, b);
    return a;
}

Bytes png_chunk(const std::string& type, const Bytes& data) {
    Bytes typed(type.begin(), type.end());
    // Type and data are joined first because the CRC covers both, while the length field written
    // below counts the data alone and stays outside the CRC.
    typed = typed + data;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), typed.data(), static_cast<uInt>(typed.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(static_cast<std::uint32_t>(crc));
}

// Gives the 13 bytes of an IHDR. The two zeros are the compression and filter methods, for which
// PNG defines only 0. Values are not checked, so a bad header can be built too.
Bytes ihdr_data(std::uint32_t width, std::uint32_t height, int depth, int colour_type, int interlace) {
    return be32(width) + be32(height) +
           Bytes{static_cast<unsigned char>(depth), static_cast<unsigned char>(colour_type), 0, 0,
                 static_cast<unsigned char>(interlace)};
}

Bytes signature() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }

Bytes png_file(const std::vector<Bytes>& chunks) {
    Bytes file = signature();
    for (const Bytes& c : chunks) append(file, c);
    return file;
}

Bytes zlib_stream(const Bytes& raw) {
    // compressBound gives the worst case for this input; compress2 then overwrites size with the
    // length really used, and the resize below cuts off the rest.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
        throw std::runtime_error("zlib compress2 failed");
    }
    out.resize(size);
    return out;
}

int samples_per_pixel(int colour_type) {
    switch (colour_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    // Colour type 6, and also any value that PNG does not define.
    default: return 4;
    }
}

SampleImage random_sample_image(std::uint32_t width, std::uint32_t height, int depth, int colour_type,
                                bool interlaced, bool transparency, unsigned seed) {
    SampleImage image;
    image.width = width;
    image.height = height;
    image.depth = depth;
    image.colour_type = colour_type;
    image.interlaced = interlaced;
    std::mt19937 random(seed);
    const int channels = samples_per_pixel(colour_type);
    // At depth 16 this is 65536, which is why it is wider than a sample; the remainder taken below
    // still fits 16 bits.
    const std::uint32_t levels = 1u << depth;
    std::uint32_t limit = levels;
    if (colour_type == 3) {
        // A palette one entry short of full when it can be, so that indices
        // and entries are not the same range by accident.
        const unsigned entries = levels > 2 ? levels - 1 : levels;
        for (unsigned i = 0; i < entries * 3; ++i) image.plte.push_back(static_cast<unsigned char>(random()));
        // Indices stay below the number of entries: depth 4 gives 15 entries and indices 0 to 14,
        // depth 1 gives 2 entries and indices 0 and 1.
        limit = entries;
        if (transparency) {
            // Fewer alpha entries than palette entries: the rest stay opaque.
            const unsigned alpha_entries = std::max(1u, entries / 2);
            for (unsigned i = 0; i < alpha_entries; ++i) image.trns.push_back(static_cast<unsigned char>(random()));
        }
    }
    const std::size_t pixels = std::size_t{width} * height;
    image.samples.resize(pixels * channels);
    // Palette, alpha and samples draw from one generator in this order, so another draw put in
    // between changes the picture that a seed gives.
    for (std::uint16_t& s : image.samples) s = static_cast<std::uint16_t>(random() % limit);
    if (transparency && (colour_type == 0 || colour_type == 2)) {
        // The key is the first pixel's own colour, so the image needs at least one pixel here.
        // Grey gives 2 bytes of tRNS and RGB gives 6, whatever the depth. Colour types 4 and 6 get
        // no tRNS, even when transparency is asked for.
        std::vector<std::uint16_t> key(image.samples.begin(), image.samples.begin() + channels);
        for (int c = 0; c < channels; ++c) append(image.trns, be16(key[c]));
        for (std::size_t p = 0; p < pixels; p += 5) std::copy(key.begin(), key.end(), image.samples.begin() + p * channels);
    }
    return image;
}

namespace {

// First column and row of a pass, and the steps between its columns and rows.
struct PassGrid {
    std::uint32_t x0, y0, dx, dy;
};
const PassGrid kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The textbook form, kept apart from the decoder's.
int paeth_predictor(int a, int b, int c) {
    // Needs int: for bytes, p runs from -255 to 510.
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // Ties go to a, then b, then c, and a decoder has to agree. With a = 12, b = 6, c = 10, p is 8
    // and the distances are 4, 2 and 2, so b wins.
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// Puts the filter type in front of the row, then the difference of each byte from its prediction.
// Predictions use unfiltered bytes, so prior is the packed row above, not its filtered form, and
// must be at least as long as row.
Bytes filter_row(int type, const Bytes& row, const Bytes& prior, std::size_t bpp) {
    Bytes out{static_cast<unsigned char>(type)};
    for (std::size_t i = 0; i < row.size(); ++i) {
        const int x = row[i], b = prior[i];
        // Left of the first pixel, both neighbours count as zero.
        const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? prior[i - bpp] : 0;
        int predicted = 0;
        switch (type) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth_predictor(a, b, c); break;
        default: break;
        }
        // The cast wraps modulo 256: x = 3 with a prediction of 10 is stored as 249, and a
        // decoder's byte addition brings back 3.
        out.push_back(static_cast<unsigned char>(x - predicted));
    }
    return out;
}

// Pixels at x = x0, x0 + dx, ... of row y, packed as the file packs them;
// the unused low bits of a last partial byte are set, which readers must ignore.
Bytes pack_row(const SampleImage& image, std::uint32_t y, std::uint32_t x0, std::uint32_t dx) {
    const int channels = samples_per_pixel(image.colour_type);
    Bytes out;
    unsigned bits = 0, filled = 0;
    for (std::uint32_t x = x0; x < image.width; x += dx) {
        for (int c = 0; c < channels; ++c) {
            const std::uint16_t v = image.samples[(std::size_t{y} * image.width + x) * channels + c];
            if (image.depth == 16) {
                out.push_back(static_cast<unsigned char>(v >> 8));
                out.push_back(static_cast<unsigned char>(v));
            } else if (image.depth == 8) {
                out.push_back(static_cast<unsigned char>(v));
            } else {
                // The leftmost sample ends in the high bits. Depths 1, 2 and 4 divide 8, so filled
                // reaches 8 exactly; v must fit the depth or it would spill into its neighbour.
                bits = (bits << image.depth) | v;
                filled += image.depth;
                if (filled == 8) {
                    out.push_back(static_cast<unsigned char>(bits));
                    bits = filled = 0;
                }
            }
        }
    }
    // Three 1-bit samples 1, 0, 1 leave filled at 3 and give 10111111.
    if (filled != 0) out.push_back(static_cast<unsigned char>((bits << (8 - filled)) | ((1u << (8 - filled)) - 1)));
    return out;
}

} // namespace

Bytes scanlines(const SampleImage& image) {
    const int bits_per_pixel = samples_per_pixel(image.colour_type) * image.depth;
    // The filter distance is in whole bytes and at least 1: 16-bit RGB gives 6, 1-bit grey gives 1
    // rather than 0.
    const std::size_t bpp = std::max(1, bits_per_pixel / 8);
    const PassGrid whole{0, 0, 1, 1};
    const int passes = image.interlaced ? 7 : 1;
    Bytes out;
    for (int p = 0; p < passes; ++p) {
        const PassGrid g = image.interlaced ? kAdam7[p] : whole;
        // A pass without columns has no bytes in the file. Without this test its rows would still
        // add filter bytes; a pass without rows simply never enters the loop below.
        if (g.x0 >= image.width) continue;
        // Each pass is filtered as an image of its own, so its first row sees zeros above it.
        Bytes prior;
        int row = 0;
        for (std::uint32_t y = g.y0; y < image.height; y += g.dy, ++row) {
            const Bytes packed = pack_row(image, y, g.x0, g.dx);
            if (prior.empty()) prior.assign(packed.size(), 0);
            // Adding p varies the filter even among passes of one row: in an 8 by 8 image the
            // first three passes have a single row each and use filters 0, 1 and 2.
            append(out, filter_row((row + p) % 5, packed, prior, bpp));
            prior = packed;
        }
    }
    return out;
}

Bytes encode(const SampleImage& image, const std::vector<Bytes>& extra_chunks_before_idat) {
    std::vector<Bytes> chunks{
        png_chunk("IHDR", ihdr_data(image.width, image.height, image.depth, image.colour_type, image.interlaced))};
    // Extra chunks come directly after IHDR, so before PLTE and tRNS as well.
    for (const Bytes& c : extra_chunks_before_idat) chunks.push_back(c);
    if (!image.plte.empty()) chunks.push_back(png_chunk("PLTE", image.plte));
    if (!image.trns.empty()) chunks.push_back(png_chunk("tRNS", image.trns));
    const Bytes z = zlib_stream(scanlines(image));
    const std::size_t third = std::max<std::size_t>(1, z.size() / 3);
    std::size_t at = 0;
    for (int piece = 0; at < z.size(); ++piece) {
        // The third piece takes the remainder: 100 bytes go out as 33, an empty chunk, 33 and 34.
        const std::size_t take = piece == 2 ? z.size() - at : std::min(third, z.size() - at);
        chunks.push_back(png_chunk("IDAT", Bytes(z.begin() + at, z.begin() + at + take)));
        at += take;
        if (piece == 0) chunks.push_back(png_chunk("IDAT", {}));
    }
    chunks.push_back(png_chunk("IEND", {}));
    return png_file(chunks);
}

Decoded read_with_korvalx(const Bytes& file) {
    Decoded d;
    // The callback sizes the buffer from the header and hands out its address, so d.pixels must
    // not be resized while read_png is still writing.
    d.header = read_png(file.data(), file.size(), [&](const ImageHeader& h) {
        // A pattern no decoder writes by chance, so that pixels it skips show.
        d.pixels.assign(std::size_t(h.width) * h.height * 4 * sample_bytes(h.type), 0xA5);
        return d.pixels.data();
    });
    return d;
}

Decoded read_with_oiio(const Bytes& file) {
    // Declared before input so that it is destroyed after it, since the reader works through this
    // proxy.
    OIIO::Filesystem::IOMemReader memory(file.data(), file.size());
    OIIO::Filesystem::IOProxy* proxy = &memory;
    OIIO::ImageSpec config;
    // OpenImageIO multiplies colour by alpha unless told otherwise, which would change the samples
    // under comparison.
    config.attribute("oiio:UnassociatedAlpha", 1);
    config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
    // The name serves to pick the PNG reader by its extension; the bytes come from the proxy.
    auto input = OIIO::ImageInput::open("reference.png", &config);
    if (!input) throw std::runtime_error("OpenImageIO cannot open the file: " + OIIO::geterror());
    const OIIO::ImageSpec& layout = input->spec();
    const bool wide = layout.format == OIIO::TypeDesc::UINT16;
    const std::size_t sample = wide ? 2 : 1;
    const int channels = layout.nchannels;
    Bytes raw(std::size_t(layout.width) * layout.height * channels * sample);
    // Asking for the file's own format avoids any conversion of the samples.
    if (!input->read_image(0, 0, 0, channels, layout.format, raw.data())) {
        throw std::runtime_error("OpenImageIO cannot read the file: " + input->geterror());
    }
    Decoded d;
    d.header.width = layout.width;
    d.header.height = layout.height;
    d.header.type = wide ? SampleType::u16 : SampleType::u8;
    d.pixels.resize(std::size_t(layout.width) * layout.height * 4 * sample);
    const std::size_t pixels = std::size_t(layout.width) * layout.height;
    for (std::size_t p = 0; p < pixels; ++p) {
        auto in = [&](int c) {
            std::uint16_t v = 0;
            // Copied bytewise, as raw is a plain byte buffer; for 8-bit samples one byte is filled
            // and the other stays zero.
            std::memcpy(&v, raw.data() + (p * channels + c) * sample, sample);
            return v;
        };
        const std::uint16_t opaque = wide ? 0xFFFF : 0xFF;
        std::uint16_t rgba[4];
        if (channels <= 2) {
            rgba[0] = rgba[1] = rgba[2] = in(0);
            rgba[3] = channels == 2 ? in(1) : opaque;
        } else {
            for (int c = 0; c < 3; ++c) rgba[c] = in(c);
            rgba[3] = channels == 4 ? in(3) : opaque;
        }
        for (int c = 0; c < 4; ++c) std::memcpy(d.pixels.data() + (p * 4 + c) * sample, &rgba[c], sample);
    }
    return d;
}

// Compares whole samples, so a 16-bit value is reported once and in full. Sizes must be multiples
// of the sample size, and width must not be zero if the buffers can differ.
std::string first_difference(const Bytes& a, const Bytes& b, SampleType type, int width) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    const std::size_t sample = sample_bytes(type);
    for (std::size_t i = 0; i < a.size(); i += sample) {
        if (std::memcmp(&a[i], &b[i], sample) == 0) continue;
        std::uint16_t va = 0, vb = 0;
        std::memcpy(&va, &a[i], sample);
        std::memcpy(&vb, &b[i], sample);
        // With width 10 and 8-bit samples, byte 57 is pixel 14, channel 1, reported as x 4, y 1.
        const std::size_t index = i / sample, pixel = index / 4;
        std::ostringstream s;
        s << "first difference at x " << pixel % width << " y " << pixel / width << " channel " << index % 4 << ": "
          << va << " vs " << vb;
        return s.str();
    }
    return "none";
}

} // namespace korvalx::render::test
