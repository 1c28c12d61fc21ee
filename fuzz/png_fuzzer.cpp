// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the PNG reader, judged by libpng: for any bytes
// either both refuse them, or both deliver the same RGBA pixels. Ours may
// refuse what libpng only warns about (a damaged ancillary chunk); it may
// never accept what libpng refuses (but for zlib's refusal of an incomplete
// Huffman code, see judge), nor deliver other pixels. Each input is
// also judged with its chunk checksums mended, and with its image data
// inflated as far as it goes and deflated again, so that mutations reach
// the unfiltering and deinterlacing behind the checksums.
#include "io/png/png.h"
#include "fuzz_checks.h"
#include "libpng_reference.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvalx::render::ImageHeader;
using korvalx::render::SampleType;
using korvalx::fuzz::broken;

// Enough for every shape of picture, small enough for many runs a second.
constexpr std::uint64_t kMaxPixels = 1u << 16;

struct TooLarge {};

// libpng's report of zlib refusing a block's Huffman code lengths.
bool zlib_refused_a_code(const std::string& refusal) {
    return refusal.find("invalid distances set") != std::string::npos ||
           refusal.find("invalid literal/lengths set") != std::string::npos;
}

std::uint32_t be32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void put_be32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void put_chunk(std::vector<unsigned char>& out, const unsigned char* type, const unsigned char* body, std::size_t length) {
    put_be32(out, static_cast<std::uint32_t>(length));
    const std::size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body, body + length);
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(length + 4))));
}

// The file's chunks with their CRCs computed afresh, up to the first chunk
// that does not fit; with `reflate`, every IDAT's data inflated as far as
// it goes and deflated again into one IDAT in place of the first.
std::vector<unsigned char> mended(const unsigned char* data, std::size_t size, bool reflate) {
    std::vector<unsigned char> out;
    if (size < 8) return out;
    out.assign(data, data + 8);
    std::vector<unsigned char> idat;
    std::size_t first_idat = 0;
    std::size_t at = 8;
    while (size - at >= 12) {
        const std::uint32_t length = be32(data + at);
        if (length > size - at - 12) break;
        const unsigned char* type = data + at + 4;
        if (reflate && std::memcmp(type, "IDAT", 4) == 0) {
            if (first_idat == 0) first_idat = out.size();
            idat.insert(idat.end(), type + 4, type + 4 + length);
        } else {
            put_chunk(out, type, type + 4, length);
        }
        at += 12 + length;
    }
    if (!reflate || first_idat == 0) return out;
    static std::vector<unsigned char> raw;
    raw.assign(1u << 20, 0);
    z_stream in{};
    if (inflateInit(&in) != Z_OK) return {};
    in.next_in = idat.data();
    in.avail_in = static_cast<uInt>(idat.size());
    in.next_out = raw.data();
    in.avail_out = static_cast<uInt>(raw.size());
    inflate(&in, Z_FINISH);
    raw.resize(in.total_out);
    inflateEnd(&in);
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 1) != Z_OK) return {};
    std::vector<unsigned char> chunk;
    put_chunk(chunk, reinterpret_cast<const unsigned char*>("IDAT"), packed.data(), packed_size);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(first_idat), chunk.begin(), chunk.end());
    return out;
}

void judge(const unsigned char* data, std::size_t size) {
    std::vector<unsigned char> pixels;
    ImageHeader header;
    bool ours_accepted = false;
    std::string our_refusal;
    try {
        header = korvalx::render::read_png(data, size, [&](const ImageHeader& h) -> unsigned char* {
            if (h.width < 1 || h.height < 1) throw std::runtime_error("empty");
            const std::uint64_t count = static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height);
            if (count > kMaxPixels) throw TooLarge{};
            pixels.assign(count * 4 * korvalx::render::sample_bytes(h.type), 0xA5);
            return pixels.data();
        });
        ours_accepted = true;
    } catch (const TooLarge&) {
        return;
    } catch (const std::runtime_error& e) {
        our_refusal = e.what();
        korvalx::fuzz::require_one_line(our_refusal, "");
    }
    const korvalx::fuzz::ReferencePicture reference = korvalx::fuzz::read_with_libpng(data, size, kMaxPixels);
    if (reference.refusal == "too large") return;
    if (!ours_accepted) return; // refusing more than libpng is allowed
    // zlib refuses a Huffman code that leaves codes unused (an incomplete
    // code), which ISA-L's inflater takes: ours may then accept the file,
    // its image data still checked by its Adler-32 and every chunk's CRC.
    // Without a reference to compare its pixels with, the input ends here.
    if (!reference.accepted && zlib_refused_a_code(reference.refusal)) return;
    if (!reference.accepted) broken("accepted a file libpng refuses (" + reference.refusal + ")");
    if (header.width != reference.width || header.height != reference.height) {
        broken("size " + std::to_string(header.width) + "x" + std::to_string(header.height) + ", libpng " +
               std::to_string(reference.width) + "x" + std::to_string(reference.height));
    }
    const int our_bytes = header.type == SampleType::u16 ? 2 : header.type == SampleType::u8 ? 1 : 0;
    if (our_bytes != reference.bytes_per_sample) broken("sample type differs from libpng's");
    if (pixels.size() != reference.rgba.size()) broken("pixel buffer size differs from libpng's");
    if (std::memcmp(pixels.data(), reference.rgba.data(), pixels.size()) != 0) {
        std::size_t at = 0;
        while (pixels[at] == reference.rgba[at]) ++at;
        broken("pixels differ from libpng's from byte " + std::to_string(at) + " (ours " + std::to_string(pixels[at]) +
               ", libpng " + std::to_string(reference.rgba[at]) + ")");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    judge(data, size);
    for (const bool reflate : {false, true}) {
        const std::vector<unsigned char> file = mended(data, size, reflate);
        if (!file.empty() && (file.size() != size || std::memcmp(file.data(), data, size) != 0)) {
            judge(file.data(), file.size());
        }
    }
    return 0;
}
