// SPDX-License-Identifier: Apache-2.0
#include "png.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>
#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define KORVALX_PNG_SSE41 1
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace korvalx::render {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFFu;
constexpr std::uint32_t kMaxDimension = 0x7FFFFFFFu;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

[[noreturn]] void fail(const std::string& reason) { throw std::runtime_error(reason); }

std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t load_be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void store_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
void store_u16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) fail(std::string(what) + " too large");
    return a * b;
}
std::size_t checked_add(std::size_t a, std::size_t b, const char* what) {
    if (b > std::numeric_limits<std::size_t>::max() - a) fail(std::string(what) + " too large");
    return a + b;
}

// Chunk types packed big-endian, so that they can be compared and switched on.
constexpr std::uint32_t tag(const char (&name)[5]) {
    return (std::uint32_t(static_cast<unsigned char>(name[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(name[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(name[2])) << 8) | std::uint32_t(static_cast<unsigned char>(name[3]));
}
constexpr std::uint32_t kIHDR = tag("IHDR"), kPLTE = tag("PLTE"), kIDAT = tag("IDAT"), kIEND = tag("IEND"),
                        ktRNS = tag("tRNS"), kgAMA = tag("gAMA"), ksRGB = tag("sRGB"), kiCCP = tag("iCCP");

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Only called on types whose four bytes were checked to be letters.
std::string tag_name(std::uint32_t t) {
    const char name[5] = {char(t >> 24), char(t >> 16), char(t >> 8), char(t), '\0'};
    return name;
}

// The ancillary bit (lower case first letter) says a reader may skip a chunk
// it does not know; anything else it does not know changes the image.
bool is_critical(std::uint32_t t) { return ((t >> 24) & 0x20u) == 0; }

std::uint32_t chunk_crc(const unsigned char* type_and_data, std::size_t bytes) {
    return static_cast<std::uint32_t>(libdeflate_crc32(0, type_and_data, bytes));
}

// ------------------------------------------------------------------ chunks

struct Chunk {
    std::uint32_t type = 0;
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
};

// Walks the chunks after the signature; every length is held against the
// bytes that are left and every CRC is verified before a chunk is handed out.
class ChunkReader {
  public:
    ChunkReader(const unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    Chunk next() {
        const std::size_t left = size_ - position_;
        if (left == 0) fail(previous_ == 0 ? "truncated after the signature" : "missing IEND");
        if (left < 8) fail(previous_ == 0 ? "truncated in IHDR" : "truncated in chunk header after " + tag_name(previous_));
        const unsigned char* head = bytes_ + position_;
        for (int i = 4; i < 8; ++i) {
            if (!is_letter(head[i])) {
                char hex[32];
                std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", head[4], head[5], head[6], head[7]);
                fail(std::string("bad chunk type 0x") + hex);
            }
        }
        Chunk chunk;
        chunk.type = load_be32(head + 4);
        chunk.length = load_be32(head);
        if (chunk.length > kMaxChunkLength) fail("chunk length out of range in " + tag_name(chunk.type));
        // left >= 8 here, so the subtraction cannot wrap.
        if (std::size_t{chunk.length} + 4 > left - 8) fail("truncated in " + tag_name(chunk.type));
        chunk.data = head + 8;
        if (chunk_crc(head + 4, std::size_t{chunk.length} + 4) != load_be32(chunk.data + chunk.length)) {
            fail("CRC mismatch in chunk " + tag_name(chunk.type));
        }
        position_ += 12 + std::size_t{chunk.length};
        previous_ = chunk.type;
        return chunk;
    }

  private:
    const unsigned char* bytes_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::uint32_t previous_ = 0;
};

// ------------------------------------------------------------------ header

enum ColourType : int { grey = 0, rgb = 2, indexed = 3, grey_alpha = 4, rgba = 6 };

struct Layout {
    std::uint32_t width = 0, height = 0;
    int depth = 0;
    int colour_type = 0;
    bool interlaced = false;
    int samples = 0; // per pixel in the file
};

int samples_per_pixel(int colour_type) {
    switch (colour_type) {
    case grey: return 1;
    case rgb: return 3;
    case indexed: return 1;
    case grey_alpha: return 2;
    case rgba: return 4;
    default: return 0;
    }
}

bool legal_depth(int colour_type, int depth) {
    switch (colour_type) {
    case grey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case indexed: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case rgb:
    case grey_alpha:
    case rgba: return depth == 8 || depth == 16;
    default: return false;
    }
}

Layout parse_ihdr(const Chunk& chunk) {
    if (chunk.length != 13) fail("bad IHDR length " + std::to_string(chunk.length));
    const unsigned char* d = chunk.data;
    Layout layout;
    layout.width = load_be32(d);
    layout.height = load_be32(d + 4);
    layout.depth = d[8];
    layout.colour_type = d[9];
    if (layout.width == 0 || layout.width > kMaxDimension) fail("bad IHDR: width " + std::to_string(layout.width));
    if (layout.height == 0 || layout.height > kMaxDimension) fail("bad IHDR: height " + std::to_string(layout.height));
    layout.samples = samples_per_pixel(layout.colour_type);
    if (layout.samples == 0) fail("bad IHDR: colour type " + std::to_string(layout.colour_type));
    if (!legal_depth(layout.colour_type, layout.depth)) {
        fail("bad IHDR: bit depth " + std::to_string(layout.depth) + " for colour type " +
             std::to_string(layout.colour_type));
    }
    if (d[10] != 0) fail("bad IHDR: compression method " + std::to_string(d[10]));
    if (d[11] != 0) fail("bad IHDR: filter method " + std::to_string(d[11]));
    if (d[12] > 1) fail("bad IHDR: interlace method " + std::to_string(d[12]));
    layout.interlaced = d[12] == 1;
    return layout;
}

// What the chunks between IHDR and the first IDAT said.
struct Ancillary {
    unsigned palette_entries = 0;
    unsigned char palette[256][3] = {};
    bool transparency = false;
    unsigned alpha_entries = 0;       // indexed: tRNS alpha for the first entries
    unsigned char alpha[256] = {};
    std::uint16_t key[3] = {0, 0, 0}; // grey or RGB: the transparent colour
    bool srgb = false;
    bool iccp = false;
    std::string icc_name;
    std::uint32_t gamma_100000 = 0; // 0: no usable gAMA
};

// Latin-1 profile names become UTF-8 so that messages stay valid text.
std::string latin1_to_utf8(const unsigned char* s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = s[i];
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            out += '?';
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void read_plte(const Chunk& chunk, const Layout& layout, Ancillary& a) {
    // Out of place in a grey image, and skipped there as libpng skips it.
    if (layout.colour_type == grey || layout.colour_type == grey_alpha) return;
    if (a.palette_entries != 0) fail("second PLTE");
    if (chunk.length == 0 || chunk.length % 3 != 0 || chunk.length > 3 * 256) {
        fail("bad PLTE length " + std::to_string(chunk.length));
    }
    const unsigned entries = chunk.length / 3;
    if (layout.colour_type == indexed && entries > (1u << layout.depth)) {
        fail("PLTE has " + std::to_string(entries) + " entries for bit depth " + std::to_string(layout.depth));
    }
    if (layout.colour_type != indexed) return; // a suggestion for viewers of true-colour images
    a.palette_entries = entries;
    std::memcpy(a.palette, chunk.data, chunk.length);
}

// A colour key is matched on the image's bit depth: below 16 bits only its
// low bits count, as every other reader (libpng among them) takes a key
// whose high bits are set.
std::uint16_t key_mask(const Layout& layout) {
    return static_cast<std::uint16_t>(layout.depth >= 16 ? 0xFFFF : (1u << layout.depth) - 1);
}

// tRNS changes pixels, so a malformed one is refused rather than ignored.
void read_trns(const Chunk& chunk, const Layout& layout, Ancillary& a) {
    if (a.transparency) return;
    switch (layout.colour_type) {
    case indexed:
        if (a.palette_entries == 0) fail("tRNS before PLTE");
        if (chunk.length > a.palette_entries) fail("tRNS has more entries than PLTE");
        a.alpha_entries = chunk.length;
        std::memcpy(a.alpha, chunk.data, chunk.length);
        break;
    case grey:
        if (chunk.length != 2) fail("bad tRNS length " + std::to_string(chunk.length));
        a.key[0] = load_be16(chunk.data) & key_mask(layout);
        break;
    case rgb:
        if (chunk.length != 6) fail("bad tRNS length " + std::to_string(chunk.length));
        for (int i = 0; i < 3; ++i) a.key[i] = load_be16(chunk.data + 2 * i) & key_mask(layout);
        break;
    default: return; // the image has an alpha channel already
    }
    a.transparency = true;
}

// Colour chunks only tag the image; a malformed one is as good as absent.
void read_colour_chunk(const Chunk& chunk, Ancillary& a) {
    if (chunk.type == ksRGB) {
        if (chunk.length == 1) a.srgb = true;
    } else if (chunk.type == kiCCP) {
        if (a.iccp) return;
        const std::size_t limit = std::min<std::size_t>(chunk.length, 80);
        const void* nul = std::memchr(chunk.data, 0, limit);
        if (nul == nullptr) return;
        const std::size_t name_bytes = static_cast<const unsigned char*>(nul) - chunk.data;
        if (name_bytes == 0) return;
        a.iccp = true;
        a.icc_name = latin1_to_utf8(chunk.data, name_bytes);
    } else if (chunk.type == kgAMA) {
        if (chunk.length == 4 && a.gamma_100000 == 0) a.gamma_100000 = load_be32(chunk.data);
    }
}

ColourTag colour_tag(const Ancillary& a) {
    ColourTag c;
    if (a.srgb) {
        c.transfer = Transfer::srgb;
        c.name = "sRGB chunk";
    } else if (a.iccp) {
        c.transfer = Transfer::unknown;
        c.name = "ICC profile '" + a.icc_name + "'";
    } else if (a.gamma_100000 != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "gAMA chunk %.5g", a.gamma_100000 / 100000.0);
        c.name = text;
        if (a.gamma_100000 == 100000) {
            c.transfer = Transfer::linear;
        } else {
            c.transfer = Transfer::gamma;
            c.gamma = static_cast<float>(100000.0 / a.gamma_100000);
        }
    }
    return c;
}

// ------------------------------------------------------------------ rows

// The Paeth predictor with selects in place of branches: on noisy rows the
// choice is unpredictable and mispredicted branches cost more than the sums.
unsigned char paeth(int a, int b, int c) {
    const int p_a = std::abs(b - c);
    const int p_b = std::abs(a - c);
    const int p_c = std::abs(a + b - 2 * c);
    const int b_or_c = p_b <= p_c ? b : c;
    const int p_b_or_c = p_b <= p_c ? p_b : p_c;
    return static_cast<unsigned char>(p_a <= p_b_or_c ? a : b_or_c);
}

#if defined(__SSE2__)
// Sub, Average and Paeth carry a dependency from each pixel to the next, so
// they run one pixel at a time; for 3 to 8 bytes a pixel its bytes go through
// the arithmetic together in one register instead of one by one.
template <std::size_t Bpp>
__m128i load_pixel(const unsigned char* p) {
    // Reads up to 8 bytes: every row buffer has 8 bytes of slack after its
    // last row.
    if constexpr (Bpp <= 4) {
        int v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    } else {
        long long v;
        std::memcpy(&v, p, 8);
        return _mm_cvtsi64_si128(v);
    }
}

template <std::size_t Bpp>
void store_pixel(unsigned char* p, __m128i v) {
    const auto bits = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
    if constexpr (Bpp == 3) {
        const auto low = static_cast<std::uint16_t>(bits);
        std::memcpy(p, &low, 2);
        p[2] = static_cast<unsigned char>(bits >> 16);
    } else if constexpr (Bpp == 4) {
        const auto word = static_cast<std::uint32_t>(bits);
        std::memcpy(p, &word, 4);
    } else if constexpr (Bpp == 6) {
        const auto word = static_cast<std::uint32_t>(bits);
        const auto high = static_cast<std::uint16_t>(bits >> 32);
        std::memcpy(p, &word, 4);
        std::memcpy(p + 4, &high, 2);
    } else {
        std::memcpy(p, &bits, 8);
    }
}

template <std::size_t Bpp>
void unfilter_sub_sse2(unsigned char* row, std::size_t n) {
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
        a = _mm_add_epi8(a, load_pixel<Bpp>(row + i));
        store_pixel<Bpp>(row + i, a);
    }
}

template <std::size_t Bpp>
void unfilter_average_sse2(unsigned char* row, const unsigned char* prior, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero;
    for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
        const __m128i b = _mm_unpacklo_epi8(load_pixel<Bpp>(prior + i), zero);
        const __m128i x = _mm_unpacklo_epi8(load_pixel<Bpp>(row + i), zero);
        a = _mm_add_epi8(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1));
        store_pixel<Bpp>(row + i, _mm_packus_epi16(a, zero));
    }
}

#endif

#if defined(KORVALX_PNG_SSE41)
// Paeth on 16-bit lanes; SSE4.1's absolute value and blend keep the chain
// from one pixel to the next short.
template <std::size_t Bpp>
__attribute__((target("sse4.1"))) void unfilter_paeth_sse41(unsigned char* row, const unsigned char* prior,
                                                             std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;
    for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
        const __m128i b = _mm_unpacklo_epi8(load_pixel<Bpp>(prior + i), zero);
        const __m128i x = _mm_unpacklo_epi8(load_pixel<Bpp>(row + i), zero);
        const __m128i b_c = _mm_sub_epi16(b, c), a_c = _mm_sub_epi16(a, c);
        const __m128i p_a = _mm_abs_epi16(b_c), p_b = _mm_abs_epi16(a_c), p_c = _mm_abs_epi16(_mm_add_epi16(b_c, a_c));
        const __m128i least = _mm_min_epi16(_mm_min_epi16(p_a, p_b), p_c);
        const __m128i b_or_c = _mm_blendv_epi8(c, b, _mm_cmpeq_epi16(p_b, least));
        a = _mm_add_epi8(x, _mm_blendv_epi8(b_or_c, a, _mm_cmpeq_epi16(p_a, least)));
        store_pixel<Bpp>(row + i, _mm_packus_epi16(a, zero));
        c = b;
    }
}

// Four pixels a step: 12 bytes in, spread to 16 with an opaque alpha byte.
__attribute__((target("sse4.1"))) std::size_t expand_rgb8_sse41(const unsigned char* in, std::size_t pixels,
                                                                unsigned char* out) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t i = 0;
    // The 16-byte load stays inside the row.
    for (; 3 * i + 16 <= 3 * pixels; i += 4) {
        const __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_or_si128(_mm_shuffle_epi8(rgb, spread), opaque));
    }
    return i;
}

bool cpu_has_sse41() {
    static const bool has = __builtin_cpu_supports("sse4.1");
    return has;
}
#else
bool cpu_has_sse41() { return false; }
#endif

// Undoes the row filter in place; `prior` is the previous row of the same
// pass, already unfiltered, or zeros for its first row. `n` is a whole
// number of pixels.
template <std::size_t Bpp>
void unfilter_fixed(unsigned filter, unsigned char* row, const unsigned char* prior, std::size_t n, bool sse41) {
    switch (filter) {
    case 0: return;
    case 1:
#if defined(__SSE2__)
        if constexpr (Bpp >= 3) return unfilter_sub_sse2<Bpp>(row, n);
#endif
        for (std::size_t i = Bpp; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - Bpp]);
        return;
    case 2:
        for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
        return;
    case 3:
#if defined(__SSE2__)
        if constexpr (Bpp >= 3) return unfilter_average_sse2<Bpp>(row, prior, n);
#endif
        for (std::size_t i = 0; i < Bpp && i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + (prior[i] >> 1));
        for (std::size_t i = Bpp; i < n; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + ((unsigned{row[i - Bpp]} + prior[i]) >> 1));
        }
        return;
    case 4:
#if defined(KORVALX_PNG_SSE41)
        if constexpr (Bpp >= 3) {
            if (sse41) return unfilter_paeth_sse41<Bpp>(row, prior, n);
        }
#endif
        for (std::size_t i = 0; i < Bpp && i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
        for (std::size_t i = Bpp; i < n; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + paeth(row[i - Bpp], prior[i], prior[i - Bpp]));
        }
        return;
    default: fail("bad row filter type " + std::to_string(filter));
    }
}

// How one unfiltered row of file samples becomes RGBA; chosen once per image.
enum class Expansion {
    lookup,      // bit depth <= 8 grey or palette: every value indexes a 4-byte RGBA table
    rgb8,
    rgb8_keyed,
    grey_alpha8,
    rgba8,
    grey16,
    rgb16,
    grey_alpha16,
    rgba16,
};

struct RowFormat {
    Expansion expansion = Expansion::rgba8;
    int depth = 8;
    std::size_t filter_bpp = 1;   // bytes between a byte and the one it is predicted from
    std::size_t pixel_bytes = 4;  // in the RGBA target
    unsigned char table[256][4] = {};
    bool keyed = false;           // 16-bit colour key
    std::uint16_t key[3] = {0, 0, 0};
    bool sse41 = false;
};

RowFormat row_format(const Layout& layout, const Ancillary& a) {
    RowFormat f;
    f.depth = layout.depth;
    f.filter_bpp = std::max<std::size_t>(1, static_cast<std::size_t>(layout.samples * layout.depth) / 8);
    f.pixel_bytes = layout.depth == 16 ? 8 : 4;
    f.keyed = a.transparency && layout.colour_type != indexed;
    f.sse41 = cpu_has_sse41();
    std::copy(a.key, a.key + 3, f.key);
    switch (layout.colour_type) {
    case grey:
        if (layout.depth == 16) {
            f.expansion = Expansion::grey16;
            break;
        }
        f.expansion = Expansion::lookup;
        for (unsigned v = 0; v < (1u << layout.depth); ++v) {
            const auto level = static_cast<unsigned char>(v * 255u / ((1u << layout.depth) - 1u));
            const bool clear = f.keyed && v == a.key[0];
            f.table[v][0] = f.table[v][1] = f.table[v][2] = level;
            f.table[v][3] = clear ? 0 : 255;
        }
        break;
    case indexed:
        f.expansion = Expansion::lookup;
        // Indices past the palette come out opaque black, as libpng gives them.
        for (unsigned v = 0; v < 256; ++v) {
            f.table[v][3] = 255;
            if (v < a.palette_entries) std::copy(a.palette[v], a.palette[v] + 3, f.table[v]);
            if (v < a.alpha_entries) f.table[v][3] = a.alpha[v];
        }
        break;
    case rgb:
        if (layout.depth == 16) f.expansion = Expansion::rgb16;
        else f.expansion = f.keyed ? Expansion::rgb8_keyed : Expansion::rgb8;
        break;
    case grey_alpha: f.expansion = layout.depth == 16 ? Expansion::grey_alpha16 : Expansion::grey_alpha8; break;
    default: f.expansion = layout.depth == 16 ? Expansion::rgba16 : Expansion::rgba8; break;
    }
    return f;
}

void unfilter(const RowFormat& f, unsigned filter, unsigned char* row, const unsigned char* prior, std::size_t n) {
    switch (f.filter_bpp) {
    case 1: return unfilter_fixed<1>(filter, row, prior, n, f.sse41);
    case 2: return unfilter_fixed<2>(filter, row, prior, n, f.sse41);
    case 3: return unfilter_fixed<3>(filter, row, prior, n, f.sse41);
    case 4: return unfilter_fixed<4>(filter, row, prior, n, f.sse41);
    case 6: return unfilter_fixed<6>(filter, row, prior, n, f.sse41);
    default: return unfilter_fixed<8>(filter, row, prior, n, f.sse41);
    }
}

void expand_lookup(const RowFormat& f, const unsigned char* in, std::size_t pixels, unsigned char* out) {
    if (f.depth == 8) {
        for (std::size_t i = 0; i < pixels; ++i) std::memcpy(out + 4 * i, f.table[in[i]], 4);
        return;
    }
    const unsigned depth = static_cast<unsigned>(f.depth);
    const unsigned per_byte = 8 / depth;
    const unsigned mask = (1u << depth) - 1u;
    std::size_t i = 0;
    for (; i + per_byte <= pixels; i += per_byte) {
        const unsigned byte = *in++;
        for (unsigned k = 0; k < per_byte; ++k) {
            std::memcpy(out + 4 * (i + k), f.table[(byte >> (8 - depth * (k + 1))) & mask], 4);
        }
    }
    if (i < pixels) {
        const unsigned byte = *in;
        for (unsigned k = 0; i < pixels; ++k, ++i) std::memcpy(out + 4 * i, f.table[(byte >> (8 - depth * (k + 1))) & mask], 4);
    }
}

// `in` may be read one byte past the row, into the slack of its buffer.
void expand_rgb8(const RowFormat& f, const unsigned char* in, std::size_t pixels, unsigned char* out) {
    std::size_t i = 0;
#if defined(KORVALX_PNG_SSE41)
    if (f.sse41) i = expand_rgb8_sse41(in, pixels, out);
#else
    (void)f;
#endif
    if (kLittleEndian) {
        for (; i < pixels; ++i) {
            std::uint32_t v;
            std::memcpy(&v, in + 3 * i, 4);
            v |= 0xFF000000u;
            std::memcpy(out + 4 * i, &v, 4);
        }
        return;
    }
    for (; i < pixels; ++i) {
        out[4 * i] = in[3 * i];
        out[4 * i + 1] = in[3 * i + 1];
        out[4 * i + 2] = in[3 * i + 2];
        out[4 * i + 3] = 255;
    }
}

void expand_rgb8_keyed(const RowFormat& f, const unsigned char* in, std::size_t pixels, unsigned char* out) {
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned char r = in[3 * i], g = in[3 * i + 1], b = in[3 * i + 2];
        out[4 * i] = r;
        out[4 * i + 1] = g;
        out[4 * i + 2] = b;
        out[4 * i + 3] = (r == f.key[0] && g == f.key[1] && b == f.key[2]) ? 0 : 255;
    }
}

void expand_grey_alpha8(const unsigned char* in, std::size_t pixels, unsigned char* out) {
    for (std::size_t i = 0; i < pixels; ++i) {
        out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = in[2 * i];
        out[4 * i + 3] = in[2 * i + 1];
    }
}

// 16-bit rows: big-endian in the file, native in the target.
void expand_16(const RowFormat& f, const unsigned char* in, std::size_t pixels, unsigned char* out) {
    switch (f.expansion) {
    case Expansion::grey16:
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint16_t v = load_be16(in + 2 * i);
            const std::uint16_t alpha = (f.keyed && v == f.key[0]) ? 0 : 0xFFFF;
            store_u16(out + 8 * i, v);
            store_u16(out + 8 * i + 2, v);
            store_u16(out + 8 * i + 4, v);
            store_u16(out + 8 * i + 6, alpha);
        }
        return;
    case Expansion::rgb16:
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint16_t r = load_be16(in + 6 * i), g = load_be16(in + 6 * i + 2), b = load_be16(in + 6 * i + 4);
            const bool clear = f.keyed && r == f.key[0] && g == f.key[1] && b == f.key[2];
            store_u16(out + 8 * i, r);
            store_u16(out + 8 * i + 2, g);
            store_u16(out + 8 * i + 4, b);
            store_u16(out + 8 * i + 6, clear ? 0 : 0xFFFF);
        }
        return;
    case Expansion::grey_alpha16:
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint16_t v = load_be16(in + 4 * i);
            store_u16(out + 8 * i, v);
            store_u16(out + 8 * i + 2, v);
            store_u16(out + 8 * i + 4, v);
            store_u16(out + 8 * i + 6, load_be16(in + 4 * i + 2));
        }
        return;
    default:
        for (std::size_t i = 0; i < 4 * pixels; ++i) store_u16(out + 2 * i, load_be16(in + 2 * i));
        return;
    }
}

void expand_row(const RowFormat& f, const unsigned char* in, std::size_t pixels, unsigned char* out) {
    switch (f.expansion) {
    case Expansion::lookup: return expand_lookup(f, in, pixels, out);
    case Expansion::rgb8: return expand_rgb8(f, in, pixels, out);
    case Expansion::rgb8_keyed: return expand_rgb8_keyed(f, in, pixels, out);
    case Expansion::grey_alpha8: return expand_grey_alpha8(in, pixels, out);
    case Expansion::rgba8: std::memcpy(out, in, 4 * pixels); return;
    default: return expand_16(f, in, pixels, out);
    }
}

// ------------------------------------------------------------------ image data

struct Pass {
    std::size_t x0, y0, dx, dy;
    std::size_t width, height;  // in pixels
    std::size_t row_bytes;      // filter byte included
};

std::vector<Pass> passes_of(const Layout& layout) {
    static constexpr std::size_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static constexpr std::size_t kWhole[1][4] = {{0, 0, 1, 1}};
    const std::size_t(*steps)[4] = layout.interlaced ? kAdam7 : kWhole;
    const int count = layout.interlaced ? 7 : 1;
    const std::size_t bits_per_pixel = static_cast<std::size_t>(layout.samples * layout.depth);
    std::vector<Pass> passes;
    for (int p = 0; p < count; ++p) {
        Pass pass{steps[p][0], steps[p][1], steps[p][2], steps[p][3], 0, 0, 0};
        if (layout.width <= pass.x0 || layout.height <= pass.y0) continue;
        pass.width = (layout.width - pass.x0 + pass.dx - 1) / pass.dx;
        pass.height = (layout.height - pass.y0 + pass.dy - 1) / pass.dy;
        const std::size_t bits = checked_mul(pass.width, bits_per_pixel, "row");
        pass.row_bytes = checked_add(bits / 8 + (bits % 8 != 0), 1, "row");
        passes.push_back(pass);
    }
    return passes;
}

const char* inflate_reason(int code) {
    switch (code) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "distance too far back";
    case ISAL_INVALID_WRAPPER: return "bad zlib header";
    case ISAL_UNSUPPORTED_METHOD: return "unsupported compression method";
    case ISAL_INCORRECT_CHECKSUM: return "Adler-32 mismatch";
    case ISAL_NEED_DICT: return "needs a preset dictionary";
    default: return "inflate error";
    }
}

// Unfilters the rows of each pass in order and expands them into the target.
class RowPlacer {
  public:
    RowPlacer(const Layout& layout, const RowFormat& format, const std::vector<Pass>& passes, unsigned char* target)
        : format_(format), passes_(passes), target_(target), interlaced_(layout.interlaced) {
        target_row_bytes_ = checked_mul(layout.width, format.pixel_bytes, "row");
        std::size_t widest = 0;
        for (const Pass& p : passes_) widest = std::max(widest, p.row_bytes);
        // The same 8 bytes of slack as the batches: filters load whole words.
        prior_.reset(new unsigned char[checked_add(widest, 8, "row")]());
        if (interlaced_) scatter_row_.reset(new unsigned char[target_row_bytes_]);
    }

    // `count` rows of pass `pass` from its row `first`, filter bytes
    // included, unfiltered in place: the previous row is the prior of each.
    void place(std::size_t pass, std::size_t first, unsigned char* rows, std::size_t count) {
        const Pass& p = passes_[pass];
        const std::size_t n = p.row_bytes;
        if (first == 0) std::memset(prior_.get(), 0, n);
        for (std::size_t k = 0; k < count; ++k) {
            unsigned char* row = rows + k * n;
            const unsigned char* prior = k == 0 ? prior_.get() : row - n;
            unfilter(format_, row[0], row + 1, prior + 1, n - 1);
            place_row(p, first + k, row + 1);
        }
        std::memcpy(prior_.get(), rows + (count - 1) * n, n);
    }

  private:
    void place_row(const Pass& p, std::size_t pass_row, const unsigned char* samples) {
        unsigned char* target_row = target_ + (p.y0 + pass_row * p.dy) * target_row_bytes_;
        if (!interlaced_) {
            expand_row(format_, samples, p.width, target_row);
            return;
        }
        expand_row(format_, samples, p.width, scatter_row_.get());
        const std::size_t pixel = format_.pixel_bytes;
        unsigned char* out = target_row + p.x0 * pixel;
        for (std::size_t i = 0; i < p.width; ++i, out += p.dx * pixel) {
            std::memcpy(out, scatter_row_.get() + i * pixel, pixel);
        }
    }

    const RowFormat& format_;
    const std::vector<Pass>& passes_;
    unsigned char* target_;
    bool interlaced_;
    std::size_t target_row_bytes_ = 0;
    std::unique_ptr<unsigned char[]> prior_;
    std::unique_ptr<unsigned char[]> scatter_row_;
};

// Runs the row placer on a thread of its own, so that unfiltering and
// expanding one batch of rows overlaps inflating the next.
class PlacerThread {
  public:
    struct Batch {
        unsigned char* rows;
        std::size_t pass, first, count;
    };

    PlacerThread(RowPlacer& placer, std::vector<unsigned char*> buffers)
        : placer_(placer), free_(std::move(buffers)), worker_([this] { work(); }) {}

    ~PlacerThread() { stop(); }

    // Hands a full buffer over and returns an empty one.
    unsigned char* hand_over(const Batch& batch) {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.push_back(batch);
        changed_.notify_all();
        changed_.wait(hold, [&] { return !free_.empty() || error_; });
        if (error_) std::rethrow_exception(error_);
        unsigned char* buffer = free_.back();
        free_.pop_back();
        return buffer;
    }

    // Waits for every batch handed over to be placed.
    void finish() {
        stop();
        if (error_) std::rethrow_exception(error_);
    }

  private:
    void stop() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    void work() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [&] { return !ready_.empty() || closing_; });
            if (ready_.empty()) return;
            const Batch batch = ready_.front();
            ready_.pop_front();
            // After a failure the rest are only handed back.
            if (!error_) {
                hold.unlock();
                std::exception_ptr failure;
                try {
                    placer_.place(batch.pass, batch.first, batch.rows, batch.count);
                } catch (...) {
                    failure = std::current_exception();
                }
                hold.lock();
                if (failure) error_ = failure;
            }
            free_.push_back(batch.rows);
            changed_.notify_all();
        }
    }

    RowPlacer& placer_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Batch> ready_;
    std::vector<unsigned char*> free_;
    std::exception_ptr error_;
    bool closing_ = false;
    std::thread worker_; // last: starts once everything above exists
};

// Inflates the IDAT payloads as they come into batches of a few rows, each
// unfiltered and expanded into the target once it is full: the decoded image
// never exists in file form at full size.
class ImageDataDecoder {
  public:
    ImageDataDecoder(const Layout& layout, const RowFormat& format, unsigned char* target)
        : passes_(passes_of(layout)), placer_(layout, format, passes_, target) {
        std::size_t widest = 0, raw_bytes = 0;
        for (const Pass& p : passes_) {
            widest = std::max(widest, p.row_bytes);
            raw_bytes = checked_add(raw_bytes, checked_mul(p.row_bytes, p.height, "image"), "image");
        }
        batch_bytes_ = std::max(kBatchBytes, widest);
        // Big images have the inflater and the placer on two threads; a
        // thread costs more than it saves on small ones.
        const bool pipelined = raw_bytes >= kPipelineBytes && std::thread::hardware_concurrency() > 1;
        for (int i = 0, count = pipelined ? kPipelineBuffers : 1; i < count; ++i) {
            // 8 bytes of slack: row filters and expanders may load a word
            // that ends past the last row.
            buffers_.emplace_back(new unsigned char[checked_add(batch_bytes_, 8, "row")]());
        }
        batch_ = buffers_[0].get();
        if (pipelined) {
            std::vector<unsigned char*> spare;
            for (std::size_t i = 1; i < buffers_.size(); ++i) spare.push_back(buffers_[i].get());
            try {
                placer_thread_.reset(new PlacerThread(placer_, std::move(spare)));
            } catch (const std::system_error&) {
                // No thread to be had: the one there is does both stages.
            }
        }
        state_.reset(new inflate_state());
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_ZLIB;
        start_pass();
    }

    // One IDAT payload, straight from the file.
    void feed(const unsigned char* data, std::uint32_t size) {
        state_->next_in = const_cast<unsigned char*>(data);
        state_->avail_in = size;
        pump();
    }

    // The IDAT chunks have ended: what the inflater still holds in its bit
    // buffer is decoded before the image is judged complete.
    void finish() {
        state_->avail_in = 0;
        pump();
        if (placer_thread_) placer_thread_->finish();
        if (!image_done()) fail("too little image data");
        if (state_->block_state != ISAL_BLOCK_FINISH) fail("zlib stream is incomplete");
    }

  private:
    static constexpr std::size_t kBatchBytes = 128 * 1024;
    static constexpr std::size_t kPipelineBytes = 1u << 20;
    static constexpr int kPipelineBuffers = 4;

    bool image_done() const { return pass_ == passes_.size(); }

    void start_pass() {
        if (image_done()) return;
        pass_rows_done_ = 0;
        start_batch();
    }

    void start_batch() {
        const Pass& p = passes_[pass_];
        batch_rows_ = std::min(batch_bytes_ / p.row_bytes, p.height - pass_rows_done_);
        filled_ = 0;
    }

    void batch_filled() {
        if (placer_thread_) {
            batch_ = placer_thread_->hand_over({batch_, pass_, pass_rows_done_, batch_rows_});
        } else {
            placer_.place(pass_, pass_rows_done_, batch_, batch_rows_);
        }
        pass_rows_done_ += batch_rows_;
        if (pass_rows_done_ < passes_[pass_].height) {
            start_batch();
            return;
        }
        ++pass_;
        start_pass();
    }

    // Inflates until the input is used up and nothing more comes out. Once
    // the image is complete the inflater still runs, into a scrap buffer, so
    // that it reaches and verifies the Adler-32 and any surplus shows.
    void pump() {
        inflate_state& s = *state_;
        for (;;) {
            if (s.block_state == ISAL_BLOCK_FINISH) {
                if (!image_done()) fail("too little image data");
                if (s.avail_in > 0) fail("data after the zlib stream");
                return;
            }
            unsigned char scrap[64];
            const bool done_before = image_done();
            unsigned char* out = scrap;
            std::size_t room = sizeof scrap;
            if (!done_before) {
                out = batch_ + filled_;
                room = batch_rows_ * passes_[pass_].row_bytes - filled_;
            }
            const auto ask = static_cast<std::uint32_t>(std::min<std::size_t>(room, 0x40000000u));
            s.next_out = out;
            s.avail_out = ask;
            const std::uint32_t in_before = s.avail_in;
            const int code = isal_inflate(&s);
            if (code < 0 || code == ISAL_NEED_DICT) fail(std::string("bad zlib data: ") + inflate_reason(code));
            const std::size_t produced = ask - s.avail_out;
            if (done_before) {
                if (produced != 0) fail("too much image data");
            } else {
                filled_ += produced;
                if (filled_ == batch_rows_ * passes_[pass_].row_bytes) batch_filled();
            }
            if (produced == 0 && s.avail_in == in_before && s.block_state != ISAL_BLOCK_FINISH) {
                if (s.avail_in == 0) return; // waits for the next IDAT
                fail("bad zlib data: no progress");
            }
        }
    }

    std::vector<Pass> passes_;
    RowPlacer placer_;
    std::vector<std::unique_ptr<unsigned char[]>> buffers_;
    std::size_t batch_bytes_ = 0;
    std::unique_ptr<inflate_state> state_;

    std::size_t pass_ = 0;
    std::size_t pass_rows_done_ = 0;
    unsigned char* batch_ = nullptr;
    std::size_t batch_rows_ = 0;
    std::size_t filled_ = 0;
    // Last: its destructor stops the thread before the buffers it uses go.
    std::unique_ptr<PlacerThread> placer_thread_;
};

ImageHeader header_for(const Layout& layout, const Ancillary& a) {
    ImageHeader h;
    h.width = static_cast<int>(layout.width);
    h.height = static_cast<int>(layout.height);
    h.type = layout.depth == 16 ? SampleType::u16 : SampleType::u8;
    switch (layout.colour_type) {
    case grey: h.file_channels = 1; break;
    case grey_alpha: h.file_channels = 2; break;
    case rgb: h.file_channels = 3; break;
    case indexed: h.file_channels = a.transparency ? 4 : 3; break;
    default: h.file_channels = 4; break;
    }
    h.has_alpha = layout.colour_type == grey_alpha || layout.colour_type == rgba || a.transparency;
    h.alpha_associated = false;
    h.colour = colour_tag(a);
    return h;
}

// ------------------------------------------------------------------ writing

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
    std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, head + 4, 4));
    for (const Bytes& b : parts) crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, b.data, b.size));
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
// depend on the thread count; large enough that the lost history at each
// boundary costs little ratio.
constexpr std::size_t kDeflateChunkBytes = 256 * 1024;

// What one deflate task needs while it runs; kept for the next task rather
// than allocated (and first touched) afresh for every chunk.
struct DeflateScratch {
    z_stream stream{};
    bool started = false;
    unsigned char raw[kDeflateChunkBytes];
    DeflateScratch() = default;
    DeflateScratch(const DeflateScratch&) = delete;
    DeflateScratch& operator=(const DeflateScratch&) = delete;
    ~DeflateScratch() {
        if (started) deflateEnd(&stream);
    }
};

// Scratch for as many tasks as run at once, handed out under a lock.
class ScratchPool {
  public:
    std::unique_ptr<DeflateScratch> take() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!spare_.empty()) {
                std::unique_ptr<DeflateScratch> s = std::move(spare_.back());
                spare_.pop_back();
                return s;
            }
        }
        return std::unique_ptr<DeflateScratch>(new DeflateScratch());
    }
    void give_back(std::unique_ptr<DeflateScratch> s) {
        const std::lock_guard<std::mutex> hold(lock_);
        spare_.push_back(std::move(s));
    }

  private:
    std::mutex lock_;
    std::vector<std::unique_ptr<DeflateScratch>> spare_;
};

// One chunk's deflate output, kept until it is written in order.
struct CompressedChunk {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;
    std::size_t raw_bytes = 0;
    std::uint32_t adler = 1;
};

// The rows as the file holds them, filter byte 0 in front of each, samples
// big-endian; `first` counts bytes from the start of that stream.
void raw_stream_bytes(const ImageView& image, std::size_t row_bytes, std::uint64_t first, std::size_t count,
                      unsigned char* out) {
    const std::uint64_t raw_row = std::uint64_t{row_bytes} + 1;
    std::uint64_t y = first / raw_row;
    std::size_t offset = static_cast<std::size_t>(first % raw_row);
    const bool swap = image.type == SampleType::u16 && kLittleEndian;
    while (count > 0) {
        if (offset == 0) {
            *out++ = 0;
            --count;
            offset = 1;
            continue;
        }
        const std::size_t from = offset - 1;
        const std::size_t take = std::min<std::size_t>(count, row_bytes - from);
        const unsigned char* row = image.row(static_cast<int>(y));
        if (!swap) {
            std::memcpy(out, row + from, take);
        } else {
            // Byte j of a big-endian row is byte j ^ 1 of the native one; a
            // chunk may start or end inside a sample.
            std::size_t j = 0;
            if (from % 2 == 1) {
                out[0] = row[from - 1];
                j = 1;
            }
            for (; j + 2 <= take; j += 2) {
                std::uint16_t v;
                std::memcpy(&v, row + from + j, 2);
                v = static_cast<std::uint16_t>((v << 8) | (v >> 8));
                std::memcpy(out + j, &v, 2);
            }
            if (j < take) out[j] = row[from + j + 1];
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

void deflate_chunk(DeflateScratch& scratch, std::size_t raw_bytes, bool last, CompressedChunk& out) {
    // zlib rather than a faster deflate: a picture's file must be the same
    // bytes on every run, whichever thread and core compress each chunk,
    // and zlib's output is a pure function of its input and settings.
    // Level 1, raw deflate; reset rather than set up again for every chunk.
    z_stream& s = scratch.stream;
    if (!scratch.started) {
        if (deflateInit2(&s, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflate: cannot start zlib");
        }
        scratch.started = true;
    } else if (deflateReset(&s) != Z_OK) {
        throw std::runtime_error("deflate: cannot reset zlib");
    }
    const std::size_t bound = deflateBound(&s, static_cast<uLong>(raw_bytes)) + 16;
    if (!out.bytes || out.capacity < bound) {
        out.capacity = bound;
        out.bytes.reset(new unsigned char[out.capacity]);
    }
    s.next_in = scratch.raw;
    s.avail_in = static_cast<uInt>(raw_bytes);
    s.next_out = out.bytes.get();
    s.avail_out = static_cast<uInt>(out.capacity);
    // A full flush ends byte-aligned with no history kept, so the next chunk
    // may start a fresh stream right after it; the last one finishes it.
    const int code = deflate(&s, last ? Z_FINISH : Z_FULL_FLUSH);
    if (code != (last ? Z_STREAM_END : Z_OK) || s.avail_in != 0) {
        throw std::runtime_error("deflate failed (zlib code " + std::to_string(code) + ")");
    }
    out.size = out.capacity - s.avail_out;
    out.raw_bytes = raw_bytes;
    out.adler = isal_adler32(1, scratch.raw, raw_bytes);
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

bool looks_like_png(const unsigned char* file, std::size_t size) {
    return size >= sizeof kSignature && std::memcmp(file, kSignature, sizeof kSignature) == 0;
}

bool png_size(const unsigned char* start, std::size_t size, int& width, int& height) {
    if (size < 24 || !looks_like_png(start, size) || std::memcmp(start + 12, "IHDR", 4) != 0) return false;
    auto big_endian = [&](std::size_t at) {
        return (std::uint32_t{start[at]} << 24) | (std::uint32_t{start[at + 1]} << 16) |
               (std::uint32_t{start[at + 2]} << 8) | std::uint32_t{start[at + 3]};
    };
    const std::uint32_t w = big_endian(16), h = big_endian(20);
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

ImageHeader read_png(const unsigned char* file, std::size_t size, const PixelAllocator& allocate) {
    if (!looks_like_png(file, size)) {
        if (size > 0 && size < sizeof kSignature && std::memcmp(file, kSignature, size) == 0) {
            fail("truncated in signature");
        }
        fail("not a PNG file");
    }
    ChunkReader chunks(file + sizeof kSignature, size - sizeof kSignature);
    Chunk chunk = chunks.next();
    if (chunk.type != kIHDR) fail("first chunk is " + tag_name(chunk.type) + ", not IHDR");
    const Layout layout = parse_ihdr(chunk);

    Ancillary ancillary;
    for (;;) {
        chunk = chunks.next();
        if (chunk.type == kIDAT) break;
        if (chunk.type == kIHDR) fail("second IHDR");
        if (chunk.type == kIEND) fail("no IDAT before IEND");
        if (chunk.type == kPLTE) read_plte(chunk, layout, ancillary);
        else if (chunk.type == ktRNS) read_trns(chunk, layout, ancillary);
        else if (chunk.type == ksRGB || chunk.type == kiCCP || chunk.type == kgAMA) read_colour_chunk(chunk, ancillary);
        else if (is_critical(chunk.type)) fail("unknown critical chunk " + tag_name(chunk.type));
    }
    if (layout.colour_type == indexed && ancillary.palette_entries == 0) fail("missing PLTE");

    const ImageHeader header = header_for(layout, ancillary);
    // Refused before the allocator is asked, so that it never sees a size
    // that wrapped around.
    checked_mul(checked_mul(layout.width, layout.height, "image"), 4 * sample_bytes(header.type), "image");
    unsigned char* target = allocate(header);
    if (target == nullptr) fail("no memory for the pixels");

    const RowFormat format = row_format(layout, ancillary);
    ImageDataDecoder decoder(layout, format, target);
    decoder.feed(chunk.data, chunk.length);
    bool image_data_ended = false;
    for (;;) {
        chunk = chunks.next();
        if (chunk.type == kIDAT) {
            if (image_data_ended) fail("IDAT chunks not consecutive");
            decoder.feed(chunk.data, chunk.length);
            continue;
        }
        image_data_ended = true;
        if (chunk.type == kIEND) break;
        if (chunk.type == kIHDR) fail("second IHDR");
        if (chunk.type == kPLTE) fail("PLTE after IDAT");
        if (is_critical(chunk.type)) fail("unknown critical chunk " + tag_name(chunk.type));
    }
    // Judged at IEND, so that an IDAT after other chunks is named as such
    // rather than as image data that ended early.
    decoder.finish();
    return header;
}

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
    // A few chunks per thread in flight: bounded memory, threads kept busy.
    const std::size_t wave = std::min<std::size_t>(chunk_count, std::max(1u, tasks.threads()) * std::size_t{4});
    std::vector<CompressedChunk> chunks(wave);
    ScratchPool scratch;
    static constexpr unsigned char kZlibHeader[2] = {0x78, 0x01}; // deflate, 32 KiB window, fastest
    std::uint32_t adler = 1;
    for (std::size_t first = 0; first < chunk_count; first += wave) {
        const std::size_t count = std::min(wave, chunk_count - first);
        tasks.run(count, [&](std::size_t i) {
            const std::size_t index = first + i;
            const std::uint64_t start = std::uint64_t{index} * kDeflateChunkBytes;
            const auto raw_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kDeflateChunkBytes, raw_total - start));
            std::unique_ptr<DeflateScratch> own = scratch.take();
            raw_stream_bytes(image, row_bytes, start, raw_bytes, own->raw);
            deflate_chunk(*own, raw_bytes, index + 1 == chunk_count, chunks[i]);
            scratch.give_back(std::move(own));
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
