// SPDX-License-Identifier: Apache-2.0
// What the PNG tests share: files made chunk by chunk with zlib (never with
// the code under test) and libpng through OpenImageIO as the reference
// decoder.
#ifndef KORVALX_TESTS_IO_PNG_TEST_SUPPORT_H
#define KORVALX_TESTS_IO_PNG_TEST_SUPPORT_H

#include "io/image.h"
#include "support/memory_sink.h"
#include "support/tasks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalx::render::test {

using Bytes = std::vector<unsigned char>;

using korvalx::test::MemorySink;
using korvalx::test::SerialTasks;
using korvalx::test::ThreadTasks;

// ------------------------------------------------------------------ building files

Bytes be32(std::uint32_t v);
Bytes be16(std::uint16_t v);
Bytes operator+(Bytes a, const Bytes& b);
void append(Bytes& to, const Bytes& more);

// length, type, data, CRC-32 (zlib's).
Bytes png_chunk(const std::string& type, const Bytes& data);
Bytes ihdr_data(std::uint32_t width, std::uint32_t height, int depth, int colour_type, int interlace);
// The signature followed by the chunks.
Bytes png_file(const std::vector<Bytes>& chunks);
Bytes zlib_stream(const Bytes& raw);
Bytes signature();

// A picture as PNG samples (palette indices for colour type 3), one value a
// sample, pixels left to right, rows top first.
struct SampleImage {
    std::uint32_t width = 0, height = 0;
    int depth = 8;
    int colour_type = 2;
    bool interlaced = false;
    std::vector<std::uint16_t> samples;
    Bytes plte, trns; // chunk data; empty: no chunk
};

int samples_per_pixel(int colour_type);
// Random samples (seeded), with every fifth pixel set to the tRNS colour key
// when there is one, so that keyed pixels are sure to occur.
SampleImage random_sample_image(std::uint32_t width, std::uint32_t height, int depth, int colour_type,
                                bool interlaced, bool transparency, unsigned seed);
// The filtered scanlines of every pass; row r of pass p uses filter (r + p) % 5.
Bytes scanlines(const SampleImage& image);
// IHDR, PLTE, tRNS, the zlib stream in three IDATs with an empty one among them, IEND.
Bytes encode(const SampleImage& image, const std::vector<Bytes>& extra_chunks_before_idat = {});

// ------------------------------------------------------------------ decoding

struct Decoded {
    ImageHeader header;
    Bytes pixels; // RGBA, native u8 or u16
};

Decoded read_with_korvalx(const Bytes& file);
// libpng's decoding, as RGBA of the file's sample size (grey copied to R, G
// and B; opaque where the file has no alpha).
Decoded read_with_oiio(const Bytes& file);

// "1 2 3 ..." for the first samples where two pixel buffers differ, for messages.
std::string first_difference(const Bytes& a, const Bytes& b, SampleType type, int width);

} // namespace korvalx::render::test

#endif
