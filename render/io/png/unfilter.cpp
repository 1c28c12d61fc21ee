// SPDX-License-Identifier: Apache-2.0
// The PNG reader's row kernels: unfiltering (SSE2, and SSE4.1 for Paeth
// where the processor has it) and expanding file samples to RGBA.
#include "io/png/rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// Gates both the SSE4.1 kernels and the calls to them. Those functions carry their own target
// attribute, so the rest of the file needs no SSE4.1, and cpu_has_sse41 decides at run time
// whether they may be entered.
#define KORVALX_PNG_SSE41 1
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvalx::render::png {

// The Paeth predictor with selects in place of branches: on noisy rows the
// choice is unpredictable and mispredicted branches cost more than the sums.
unsigned char paeth(int a, int b, int c) {
    // With the estimate p = a + b - c, the distance from p to a is |b - c|, to b is |a - c| and to
    // c is |a + b - 2c|, so p itself is never formed. For a = 10, b = 20, c = 12 the distances are
    // 8, 2 and 6, and b is chosen.
    const int p_a = std::abs(b - c);
    const int p_b = std::abs(a - c);
    const int p_c = std::abs(a + b - 2 * c);
    // The <= here and below settle ties in the order a, b, c. The encoder broke ties the same way,
    // so a strict comparison would decode wrong bytes.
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
        // A 3-byte pixel brings the first byte of its neighbour along in the fourth lane. That
        // lane is computed on but never stored. The copy through memcpy also allows p to be
        // unaligned.
        int v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    } else {
        long long v;
        std::memcpy(&v, p, 8);
        return _mm_cvtsi64_si128(v);
    }
}

// Writes exactly Bpp bytes. Whatever follows in the row is the next pixel, still filtered, and
// storing a full register over it would corrupt its input.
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
    // The first pixel has no left neighbour, which the filter counts as zero.
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
        // The register holds the finished pixel and serves as the left neighbour of the next one,
        // so the row is not read back. Byte lanes wrap modulo 256, as the filter arithmetic
        // requires.
        a = _mm_add_epi8(a, load_pixel<Bpp>(row + i));
        store_pixel<Bpp>(row + i, a);
    }
}

template <std::size_t Bpp>
void unfilter_average_sse2(unsigned char* row, const unsigned char* prior, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero;
    for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
        // Widened to 16 bits because the sum of left and above can reach 510.
        const __m128i b = _mm_unpacklo_epi8(load_pixel<Bpp>(prior + i), zero);
        const __m128i x = _mm_unpacklo_epi8(load_pixel<Bpp>(row + i), zero);
        // The average rounds down, so the rounding-up byte average instruction would not do. With
        // left 200, above 101 and a filtered byte of 10, 301 >> 1 is 150 and the result 160.
        // Adding as bytes wraps within the low half of each lane and leaves the high half zero,
        // ready for the next round.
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
    // a is the pixel to the left and c the one above it to the left; both count as zero before the
    // first pixel.
    __m128i a = zero, c = zero;
    for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
        const __m128i b = _mm_unpacklo_epi8(load_pixel<Bpp>(prior + i), zero);
        const __m128i x = _mm_unpacklo_epi8(load_pixel<Bpp>(row + i), zero);
        const __m128i b_c = _mm_sub_epi16(b, c), a_c = _mm_sub_epi16(a, c);
        // |a + b - 2c| is taken as the sum of the two differences already at hand. It can be as
        // large as 510, hence the 16-bit lanes.
        const __m128i p_a = _mm_abs_epi16(b_c), p_b = _mm_abs_epi16(a_c), p_c = _mm_abs_epi16(_mm_add_epi16(b_c, a_c));
        const __m128i least = _mm_min_epi16(_mm_min_epi16(p_a, p_b), p_c);
        // Same tie order as the scalar paeth: b replaces c where its distance equals the least,
        // then a replaces either where its own does. The comparison masks fill whole 16-bit lanes,
        // so a blend by bytes never splits a value.
        const __m128i b_or_c = _mm_blendv_epi8(c, b, _mm_cmpeq_epi16(p_b, least));
        a = _mm_add_epi8(x, _mm_blendv_epi8(b_or_c, a, _mm_cmpeq_epi16(p_a, least)));
        // Each lane is at most 255 here, so the saturating pack only narrows.
        store_pixel<Bpp>(row + i, _mm_packus_epi16(a, zero));
        // The pixel above this one is above and to the left of the next. This must come after the
        // prediction, which still needs the old c.
        c = b;
    }
}

// Four pixels a step: 12 bytes in, spread to 16 with an opaque alpha byte.
__attribute__((target("sse4.1"))) std::size_t expand_rgb8_sse41(const unsigned char* in, std::size_t pixels,
                                                                unsigned char* out) {
    // An index of -1 makes the shuffle write zero, leaving the alpha byte free for the OR with
    // opaque.
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t i = 0;
    // The 16-byte load stays inside the row.
    for (; 3 * i + 16 <= 3 * pixels; i += 4) {
        const __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_or_si128(_mm_shuffle_epi8(rgb, spread), opaque));
    }
    // The count of pixels done, from which the caller carries on.
    return i;
}

bool cpu_has_sse41() {
    // The processor is asked on the first call only; later calls return the stored answer.
    static const bool has = __builtin_cpu_supports("sse4.1");
    return has;
}
#else
// No SSE4.1 kernel is compiled in this case, so Paeth rows take the scalar loop.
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
        // Starts at the second pixel, since the first has nothing to its left and is already
        // final. Going forward matters: row[i - Bpp] must be unfiltered before it is used.
        for (std::size_t i = Bpp; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - Bpp]);
        return;
    case 2:
        for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
        return;
    case 3:
#if defined(__SSE2__)
        if constexpr (Bpp >= 3) return unfilter_average_sse2<Bpp>(row, prior, n);
#endif
        // For the first pixel the left neighbour is zero, so the average is half of the byte
        // above.
        for (std::size_t i = 0; i < Bpp && i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + (prior[i] >> 1));
        for (std::size_t i = Bpp; i < n; ++i) {
            // The sum is formed as unsigned, not as a byte, so its ninth bit survives until the
            // shift.
            row[i] = static_cast<unsigned char>(row[i] + ((unsigned{row[i - Bpp]} + prior[i]) >> 1));
        }
        return;
    case 4:
#if defined(KORVALX_PNG_SSE41)
        if constexpr (Bpp >= 3) {
            if (sse41) return unfilter_paeth_sse41<Bpp>(row, prior, n);
        }
#endif
        // With a and c zero the predictor always yields b, so the first pixel simply adds the byte
        // above.
        for (std::size_t i = 0; i < Bpp && i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
        for (std::size_t i = Bpp; i < n; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + paeth(row[i - Bpp], prior[i], prior[i - Bpp]));
        }
        return;
    // Filter types above 4 end up here with the row unchanged.
    default: fail("bad row filter type " + std::to_string(filter));
    }
}


RowFormat row_format(const Layout& layout, const Ancillary& a) {
    RowFormat f;
    f.depth = layout.depth;
    // Pixels smaller than a byte are predicted from the byte before: one 4-bit sample gives 0,
    // raised to 1. RGB at 16 bits gives 48 / 8 = 6.
    f.filter_bpp = std::max<std::size_t>(1, static_cast<std::size_t>(layout.samples * layout.depth) / 8);
    f.pixel_bytes = layout.depth == 16 ? 8 : 4;
    // For palette images transparency is per entry and goes into the table below, so no colour key
    // applies.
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
            // Scales to the full range: at 2 bits the values 0 to 3 become 0, 85, 170 and 255.
            const auto level = static_cast<unsigned char>(v * 255u / ((1u << layout.depth) - 1u));
            // The key is compared with the raw file value, before scaling.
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
            // Entries beyond the tRNS alphas keep the 255 set above.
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
    // Turns the pixel size into a template argument, so each kernel is built for a fixed distance.
    // The default serves 8 bytes, RGBA at 16 bits.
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
            // The leftmost pixel sits in the highest bits. At depth 2 the byte 11100100 gives
            // shifts 6, 4, 2, 0 and the values 3, 2, 1, 0.
            std::memcpy(out + 4 * (i + k), f.table[(byte >> (8 - depth * (k + 1))) & mask], 4);
        }
    }
    // A row may end inside a byte: 10 pixels at depth 2 take two whole bytes and the top two
    // pixels of a third. Without a remainder no further byte is read.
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
            // On a little-endian machine the top byte of v is the fourth in memory. It came from
            // the next pixel, and the OR overwrites it with opaque alpha.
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
        // All three samples must match for the pixel to be transparent; its colour is kept either
        // way.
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
            // Compared at full 16 bits, so a grey that differs from the key only in its low byte
            // stays opaque.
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
        // RGBA already has the target's sample order, so the loop runs over samples, four to a
        // pixel, and converts only their byte order.
        for (std::size_t i = 0; i < 4 * pixels; ++i) store_u16(out + 2 * i, load_be16(in + 2 * i));
        return;
    }
}

void expand_row(const RowFormat& f, const unsigned char* in, std::size_t pixels, unsigned char* out) {
    // The row must have been through unfilter first. It is only read here, because it still serves
    // as prior for the row after it.
    switch (f.expansion) {
    case Expansion::lookup: return expand_lookup(f, in, pixels, out);
    case Expansion::rgb8: return expand_rgb8(f, in, pixels, out);
    case Expansion::rgb8_keyed: return expand_rgb8_keyed(f, in, pixels, out);
    case Expansion::grey_alpha8: return expand_grey_alpha8(in, pixels, out);
    // File and target layouts are identical, so the row is copied whole; the two buffers must not
    // overlap.
    case Expansion::rgba8: std::memcpy(out, in, 4 * pixels); return;
    default: return expand_16(f, in, pixels, out);
    }
}

} // namespace korvalx::render::png
