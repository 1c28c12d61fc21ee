// SPDX-License-Identifier: Apache-2.0
// The PNG writer: one row filter a picture (None or Up), the rows deflated
// in independent chunks on every thread (deflate.h), joined into one zlib
// stream with one
// combined Adler-32, as pigz does.
#include "io/png/png.h"

#include "io/png/deflate.h"
#include "io/png/format.h"
#include "io/png/vector_state.h"
#include "io/task_pool.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalx::render {
namespace {

using namespace png;

struct Bytes {
    const void* data;
    std::size_t size;
};

void write_chunk(ByteSink& sink, const char (&type)[5], std::initializer_list<Bytes> parts) {
    std::uint64_t length = 0;
    for (const Bytes& b : parts) length += b.size;
    if (length > kMaxChunkLength) throw std::logic_error("PNG chunk too long");
    unsigned char head[8];
    store_be32(head, static_cast<std::uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    std::uint32_t crc = chunk_crc(head + 4, 4);
    for (const Bytes& b : parts) crc = chunk_crc(static_cast<const unsigned char*>(b.data), b.size, crc);
    unsigned char tail[4];
    store_be32(tail, crc);
    sink.write(head, 8);
    for (const Bytes& b : parts) {
        if (b.size != 0) sink.write(b.data, b.size);
    }
    sink.write(tail, 4);
}

constexpr std::uint32_t kAdlerModulus = 65521;

// Adler-32 of A followed by B, from the two sums and B's length: what lets
// chunks compressed apart share one zlib checksum.
std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::uint64_t length_b) {
    const std::uint64_t sum_a = adler_a & 0xFFFF, prefix_a = adler_a >> 16;
    const std::uint64_t sum_b = adler_b & 0xFFFF, prefix_b = adler_b >> 16;
    const std::uint64_t sum = (sum_a + sum_b + kAdlerModulus - 1) % kAdlerModulus;
    const std::uint64_t prefix =
        (prefix_a + prefix_b + (length_b % kAdlerModulus) * ((sum_a + kAdlerModulus - 1) % kAdlerModulus)) %
        kAdlerModulus;
    return static_cast<std::uint32_t>((prefix << 16) | sum);
}

// Raw bytes per independently compressed chunk. Fixed, so the file does not
// depend on the thread count; large enough that what each boundary costs
// (a block's code tables, the history the next chunk starts without) is
// small: a 4096-pixel RGBA row is 16 KiB, and 256 KiB chunks spent a
// fourteenth of a 4096² dome master's file on code tables.
constexpr std::size_t kDeflateChunkBytes = 512 * 1024;

// What one deflate task needs while it runs; kept for the next task rather
// than allocated (and first touched) afresh for every chunk.
// The end of the chunk before that each chunk's matches may reach back into:
// the row above, for the first rows of a chunk.
constexpr std::size_t kHistoryBytes = 32768;

struct DeflateScratch {
    ChunkDeflater deflater;
    unsigned char raw[kHistoryBytes + kDeflateChunkBytes];
};

// One chunk's deflate output, kept until it is written in order.
struct CompressedChunk {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;
    std::size_t raw_bytes = 0;
    std::uint32_t adler = 1;
};

constexpr unsigned char kNoFilter = 0, kUpFilter = 2;

// The one filter of every row but the first (which has none): Up for a
// picture of grain, None for one of flat patches. Grain differs little from
// the row above but repeats nothing, so Up leaves small values and runs of
// them; a rendered picture's flat patches repeat from row to row shifted
// along its curves, which the deflater matches best unfiltered, and a
// filter that changed from row to row would break the matches between
// rows. Decided from every eighth row, as the deflater decides a chunk:
// grain when fewer than one in sixteen of the non-zero 4-byte words equal
// the four bytes a pixel before them. A pure function of the picture, so
// the file is the same on any number of threads.
unsigned char picture_filter(const ImageView& image, std::size_t row_bytes) {
    const std::size_t pixel = static_cast<std::size_t>(image.channels) * sample_bytes(image.type);
    std::uint64_t repeats = 0, words = 0;
    for (int y = 0; y < image.height; y += 8) {
        const unsigned char* row = image.row(y);
        for (std::size_t at = pixel; at + 4 <= row_bytes; at += 4) {
            std::uint32_t word, before;
            std::memcpy(&word, row + at, 4);
            std::memcpy(&before, row + at - pixel, 4);
            if (word != 0) {
                ++words;
                repeats += word == before ? 1 : 0;
            }
        }
    }
    return repeats * 16 < words ? kUpFilter : kNoFilter;
}

// The rows as the file holds them, the filter byte in front of each,
// samples big-endian and filtered with `filter` (none on the first row);
// `first` counts bytes from the start of that stream.
void raw_stream_bytes(const ImageView& image, std::size_t row_bytes, unsigned char filter, std::uint64_t first,
                      std::size_t count, unsigned char* out) {
    const std::uint64_t raw_row = std::uint64_t{row_bytes} + 1;
    std::uint64_t y = first / raw_row;
    std::size_t offset = static_cast<std::size_t>(first % raw_row);
    // Byte j of a big-endian row of 16-bit samples is byte j ^ 1 of the
    // native one.
    const std::size_t swap = image.type == SampleType::u16 && kLittleEndian ? 1 : 0;
    while (count > 0) {
        const unsigned char row_filter = y == 0 ? kNoFilter : filter;
        if (offset == 0) {
            *out++ = row_filter;
            --count;
            offset = 1;
            continue;
        }
        const std::size_t from = offset - 1;
        const std::size_t take = std::min<std::size_t>(count, row_bytes - from);
        const unsigned char* row = image.row(static_cast<int>(y));
        if (row_filter == kNoFilter && swap == 0) {
            std::memcpy(out, row + from, take);
        } else if (row_filter == kNoFilter) {
            for (std::size_t k = 0; k < take; ++k) out[k] = row[(from + k) ^ 1];
        } else if (swap == 0) {
            const unsigned char* above = image.row(static_cast<int>(y - 1)) + from;
            const unsigned char* here = row + from;
            for (std::size_t k = 0; k < take; ++k) out[k] = static_cast<unsigned char>(here[k] - above[k]);
        } else {
            const unsigned char* above = image.row(static_cast<int>(y - 1));
            for (std::size_t k = 0; k < take; ++k) {
                const std::size_t j = (from + k) ^ 1;
                out[k] = static_cast<unsigned char>(row[j] - above[j]);
            }
        }
        out += take;
        count -= take;
        offset += take;
        if (offset == raw_row) {
            offset = 0;
            ++y;
        }
    }
}

// Deflates the chunk at scratch.raw + history, `history` bytes of the
// stream before it in front.
void deflate_chunk(DeflateScratch& scratch, std::size_t history, std::size_t raw_bytes, const PictureRows& rows,
                   bool last, CompressedChunk& out) {
    const std::size_t bound = ChunkDeflater::bound(raw_bytes);
    if (!out.bytes || out.capacity < bound) {
        out.capacity = bound;
        out.bytes.reset(new unsigned char[out.capacity]);
    }
    const unsigned char* chunk = scratch.raw + history;
    out.size = scratch.deflater.deflate(chunk, raw_bytes, last, out.bytes.get(), rows, history);
    out.raw_bytes = raw_bytes;
    out.adler = isal_adler32(1, chunk, raw_bytes);
    clear_upper_vector_state();
}

void check_view(const ImageView& image) {
    if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("write_png: empty image");
    if (image.channels != 3 && image.channels != 4) throw std::invalid_argument("write_png: needs 3 or 4 channels");
    if (image.type != SampleType::u8 && image.type != SampleType::u16) {
        throw std::invalid_argument("write_png: needs 8- or 16-bit samples");
    }
    if (image.channels == 4 && image.alpha_associated) {
        throw std::invalid_argument("write_png: PNG alpha is unassociated");
    }
    if (image.data == nullptr) throw std::invalid_argument("write_png: no pixels");
}

} // namespace

void write_png(const ImageView& image, bool srgb_chunk, TaskRunner& tasks, ByteSink& sink) {
    check_view(image);
    const std::size_t sample = sample_bytes(image.type);
    const std::size_t row_bytes =
        checked_mul(checked_mul(static_cast<std::size_t>(image.width), static_cast<std::size_t>(image.channels),
                                "row"),
                    sample, "row");
    if (image.row_stride < row_bytes) throw std::invalid_argument("write_png: row stride shorter than a row");
    const std::size_t raw_total =
        checked_mul(checked_add(row_bytes, 1, "row"), static_cast<std::size_t>(image.height), "image");

    sink.write(kSignature, sizeof kSignature);
    unsigned char ihdr[13];
    store_be32(ihdr, static_cast<std::uint32_t>(image.width));
    store_be32(ihdr + 4, static_cast<std::uint32_t>(image.height));
    ihdr[8] = image.type == SampleType::u16 ? 16 : 8;
    ihdr[9] = image.channels == 4 ? rgba : rgb;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    write_chunk(sink, "IHDR", {{ihdr, sizeof ihdr}});
    if (srgb_chunk) {
        const unsigned char perceptual = 0;
        write_chunk(sink, "sRGB", {{&perceptual, 1}});
        unsigned char gamma[4];
        store_be32(gamma, 45455);
        write_chunk(sink, "gAMA", {{gamma, 4}});
        // White point D65 and the sRGB primaries, in units of 1/100000.
        static constexpr std::uint32_t kChromaticities[8] = {31270, 32900, 64000, 33000,
                                                             30000, 60000, 15000, 6000};
        unsigned char chrm[32];
        for (int i = 0; i < 8; ++i) store_be32(chrm + 4 * i, kChromaticities[i]);
        write_chunk(sink, "cHRM", {{chrm, sizeof chrm}});
    }

    const std::size_t chunk_count = (raw_total + kDeflateChunkBytes - 1) / kDeflateChunkBytes;
    // Two chunks per thread in flight: bounded memory, threads kept busy.
    const std::size_t wave = std::min<std::size_t>(chunk_count, std::max(1u, tasks.threads()) * std::size_t{2});
    std::vector<CompressedChunk> chunks(wave);
    TaskPool<DeflateScratch> scratch;
    const PictureRows rows{row_bytes + 1, static_cast<std::size_t>(image.channels) * sample};
    const unsigned char filter = picture_filter(image, row_bytes);
    static constexpr unsigned char kZlibHeader[2] = {0x78, 0x01}; // deflate, 32 KiB window, fastest
    std::uint32_t adler = 1;
    for (std::size_t first = 0; first < chunk_count; first += wave) {
        const std::size_t count = std::min(wave, chunk_count - first);
        tasks.run(count, [&](std::size_t i) {
            const std::size_t index = first + i;
            const std::uint64_t start = std::uint64_t{index} * kDeflateChunkBytes;
            const auto raw_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kDeflateChunkBytes, raw_total - start));
            TaskPool<DeflateScratch>::Lease own(scratch);
            const auto history = static_cast<std::size_t>(std::min<std::uint64_t>(kHistoryBytes, start));
            raw_stream_bytes(image, row_bytes, filter, start - history, history + raw_bytes, own->raw);
            deflate_chunk(*own, history, raw_bytes, rows, index + 1 == chunk_count, chunks[i]);
        });
        for (std::size_t i = 0; i < count; ++i) {
            const CompressedChunk& chunk = chunks[i];
            adler = first + i == 0 ? chunk.adler : adler32_combine(adler, chunk.adler, chunk.raw_bytes);
            const bool opening = first + i == 0, closing = first + i + 1 == chunk_count;
            unsigned char trailer[4];
            store_be32(trailer, adler);
            write_chunk(sink, "IDAT",
                        {{kZlibHeader, opening ? sizeof kZlibHeader : 0},
                         {chunk.bytes.get(), chunk.size},
                         {trailer, closing ? sizeof trailer : std::size_t{0}}});
        }
    }
    write_chunk(sink, "IEND", {});
}

} // namespace korvalx::render
