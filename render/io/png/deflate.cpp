// SPDX-License-Identifier: Apache-2.0
#include "io/png/deflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <type_traits>





namespace korvalx::render::png {
namespace {

constexpr int kLitLenSymbols = 286, kDistanceSymbols = 30, kCodeLengthSymbols = 19;
constexpr int kEndOfBlock = 256;
constexpr int kMaxBits = 15, kMaxCodeLengthBits = 7;
constexpr std::size_t kMinMatch = 4, kMaxMatch = 258, kWindow = 32768;
// The shortest match deflate codes: found a pixel back alone.
constexpr std::size_t kShortMatch = 3;
constexpr std::size_t kMaxStored = 65535;
// How many earlier places of a hash a search tries, and the match length
// from which the lazy look-ahead is skipped: about zlib's level 5.
constexpr int kChainDepth = 16;
constexpr std::size_t kLazyBelow = 32;

// The match search is one body for both of the deflater's modes; inlined,
// the grain mode's loop keeps to its two candidates without a call a byte.
#if defined(__GNUC__)
#define KORVALX_ALWAYS_INLINE __attribute__((always_inline))
#else
#define KORVALX_ALWAYS_INLINE
#endif

struct Match {
    std::size_t length = 0, from = 0;
};

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order a block's header lists the code-length code's lengths in.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Symbols of every match length and distance, looked up rather than searched.
struct SymbolTables {
    std::array<std::uint8_t, kMaxMatch + 1> length_code{}; // length -> index into kLengthBase
    std::array<std::uint8_t, 512> distance_code{};         // see distance_index
    SymbolTables() {
        for (int code = 0; code < 29; ++code) {
            const int first = kLengthBase[code];
            const int count = code == 28 ? 1 : 1 << kLengthExtra[code];
            for (int k = 0; k < count && first + k <= static_cast<int>(kMaxMatch); ++k) {
                length_code[static_cast<std::size_t>(first + k)] = static_cast<std::uint8_t>(code);
            }
        }
        // length 258 is code 28 alone, not the last of code 27's range
        length_code[kMaxMatch] = 28;
        for (int code = 0; code < 30; ++code) {
            const int first = kDistanceBase[code] - 1, count = 1 << kDistanceExtra[code];
            for (int k = 0; k < count; ++k) {
                const int d = first + k; // distance - 1
                if (d < 256) distance_code[static_cast<std::size_t>(d)] = static_cast<std::uint8_t>(code);
                else distance_code[static_cast<std::size_t>(256 + (d >> 7))] = static_cast<std::uint8_t>(code);
            }
        }
    }
    // Distances up to 256 by themselves, longer ones by 128s (every code
    // from 257 on spans a multiple of 128).
    int distance_index(std::uint32_t distance) const {
        const std::uint32_t d = distance - 1;
        return distance_code[d < 256 ? d : 256 + (d >> 7)];
    }
};

const SymbolTables& tables() {
    static const SymbolTables t;
    return t;
}

// Bits written least significant first, as deflate packs them.
class BitWriter {
  public:
    explicit BitWriter(unsigned char* out) : start_(out), out_(out) {}
    // `count` <= 32 bits of `value`, nothing above them set.
    void put(std::uint32_t value, int count) {
        bits_ |= static_cast<std::uint64_t>(value) << filled_;
        filled_ += count;
        if (filled_ >= 32) {
            for (int k = 0; k < 4; ++k) out_[k] = static_cast<unsigned char>(bits_ >> (8 * k));
            out_ += 4;
            bits_ >>= 32;
            filled_ -= 32;
        }
    }
    // Pads with zeros to the next byte and writes out every bit held.
    void align() {
        while (filled_ > 0) {
            *out_++ = static_cast<unsigned char>(bits_);
            bits_ >>= 8;
            filled_ = filled_ > 8 ? filled_ - 8 : 0;
        }
        bits_ = 0;
    }
    void bytes(const unsigned char* data, std::size_t count) {
        std::memcpy(out_, data, count);
        out_ += count;
    }
    std::size_t size() const { return static_cast<std::size_t>(out_ - start_); }

  private:
    unsigned char* start_;
    unsigned char* out_;
    std::uint64_t bits_ = 0;
    int filled_ = 0;
};

std::uint32_t reversed(std::uint32_t code, int bits) {
    std::uint32_t r = 0;
    for (int k = 0; k < bits; ++k, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

// A prefix code: each symbol's length in bits and its code, bit-reversed
// for writing.
template <int N> struct Code {
    std::array<std::uint8_t, N> length{};
    std::array<std::uint16_t, N> bits{};

    // The canonical codes of `length`.
    void assign_codes() {
        std::array<std::uint16_t, kMaxBits + 2> count{}, next{};
        for (int s = 0; s < N; ++s) ++count[length[static_cast<std::size_t>(s)]];
        count[0] = 0;
        std::uint32_t code = 0;
        for (int b = 1; b <= kMaxBits; ++b) {
            code = (code + count[static_cast<std::size_t>(b - 1)]) << 1;
            next[static_cast<std::size_t>(b)] = static_cast<std::uint16_t>(code);
        }
        for (int s = 0; s < N; ++s) {
            const int l = length[static_cast<std::size_t>(s)];
            if (l != 0) bits[static_cast<std::size_t>(s)] = static_cast<std::uint16_t>(reversed(next[static_cast<std::size_t>(l)]++, l));
        }
    }

    // Huffman lengths of `freq`, none longer than `limit`: the tree built
    // again from halved counts while it is too deep. Ties break by symbol,
    // so the lengths are a function of the counts alone. A code always has
    // two symbols at least, so that every code is complete (a decoder may
    // refuse one that is not).
    void build(const std::uint32_t* freq, int limit) {
        length.fill(0);
        std::array<std::uint32_t, N> weight{};
        int used = 0;
        for (int s = 0; s < N; ++s) {
            weight[static_cast<std::size_t>(s)] = freq[s];
            used += freq[s] != 0 ? 1 : 0;
        }
        if (used < 2) {
            // One symbol or none: it (or 0) and the next one, a bit each.
            int first = 0;
            while (first < N && weight[static_cast<std::size_t>(first)] == 0) ++first;
            if (first == N) first = 0;
            length[static_cast<std::size_t>(first)] = 1;
            length[static_cast<std::size_t>(first == 0 ? 1 : 0)] = 1;
            assign_codes();
            return;
        }
        for (;;) {
            if (tree_lengths(weight) <= limit) break;
            for (auto& w : weight) w = w == 0 ? 0 : (w >> 1) | 1;
        }
        assign_codes();
    }

  private:
    // Lengths of the Huffman tree of the non-zero weights into `length`;
    // returns the longest.
    int tree_lengths(const std::array<std::uint32_t, N>& weight) {
        std::array<std::uint16_t, N> leaves{};
        int n = 0;
        for (int s = 0; s < N; ++s) {
            if (weight[static_cast<std::size_t>(s)] != 0) leaves[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(s);
        }
        std::sort(leaves.begin(), leaves.begin() + n, [&](std::uint16_t a, std::uint16_t b) {
            return weight[a] != weight[b] ? weight[a] < weight[b] : a < b;
        });
        // Two queues: the sorted leaves, and the inner nodes in the order
        // made (their weights never decrease). Nodes 0..n-1 are leaves.
        std::array<std::uint64_t, 2 * N> node_weight{};
        std::array<std::uint16_t, 2 * N> parent{};
        for (int k = 0; k < n; ++k) node_weight[static_cast<std::size_t>(k)] = weight[leaves[static_cast<std::size_t>(k)]];
        int next_leaf = 0, next_inner = n, made = n;
        auto take = [&]() {
            if (next_leaf < n && (next_inner >= made || node_weight[static_cast<std::size_t>(next_leaf)] <=
                                                            node_weight[static_cast<std::size_t>(next_inner)])) {
                return next_leaf++;
            }
            return next_inner++;
        };
        for (int k = 0; k < n - 1; ++k) {
            const int a = take(), b = take();
            node_weight[static_cast<std::size_t>(made)] = node_weight[static_cast<std::size_t>(a)] + node_weight[static_cast<std::size_t>(b)];
            parent[static_cast<std::size_t>(a)] = parent[static_cast<std::size_t>(b)] = static_cast<std::uint16_t>(made);
            ++made;
        }
        // Depths from the root (the last node made) down: a parent is
        // always made after its children.
        std::array<std::uint16_t, 2 * N> depth{};
        const int root = made - 1;
        depth[static_cast<std::size_t>(root)] = 0;
        for (int k = root - 1; k >= 0; --k) depth[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(depth[parent[static_cast<std::size_t>(k)]] + 1);
        int longest = 0;
        for (int k = 0; k < n; ++k) {
            const int d = depth[static_cast<std::size_t>(k)];
            length[leaves[static_cast<std::size_t>(k)]] = static_cast<std::uint8_t>(std::min(d, 255));
            longest = std::max(longest, d);
        }
        return longest;
    }
};

// The code lengths of a dynamic block's two codes, run-length coded with
// the code-length alphabet: a symbol (0-18) and its extra bits each.
struct CodeLengthRuns {
    std::array<std::uint8_t, kLitLenSymbols + kDistanceSymbols> symbol{};
    std::array<std::uint8_t, kLitLenSymbols + kDistanceSymbols> extra{};
    int count = 0;

    void make(const std::uint8_t* lengths, int n) {
        count = 0;
        for (int i = 0; i < n;) {
            const std::uint8_t l = lengths[i];
            int run = 1;
            while (i + run < n && lengths[i + run] == l) ++run;
            int left = run;
            if (l == 0) {
                while (left >= 11) {
                    const int take = std::min(left, 138);
                    add(18, static_cast<std::uint8_t>(take - 11));
                    left -= take;
                }
                if (left >= 3) {
                    add(17, static_cast<std::uint8_t>(left - 3));
                    left = 0;
                }
            } else {
                add(l, 0);
                --left;
                while (left >= 3) {
                    const int take = std::min(left, 6);
                    add(16, static_cast<std::uint8_t>(take - 3));
                    left -= take;
                }
            }
            while (left-- > 0) add(l, 0);
            i += run;
        }
    }

  private:
    void add(int s, std::uint8_t e) {
        symbol[static_cast<std::size_t>(count)] = static_cast<std::uint8_t>(s);
        extra[static_cast<std::size_t>(count)] = e;
        ++count;
    }
};

constexpr int code_length_extra_bits(int symbol) { return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0; }

const Code<kLitLenSymbols + 2>& fixed_litlen() {
    static const Code<kLitLenSymbols + 2> code = [] {
        Code<kLitLenSymbols + 2> c;
        for (int s = 0; s < kLitLenSymbols + 2; ++s) {
            c.length[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8);
        }
        c.assign_codes();
        return c;
    }();
    return code;
}

const Code<kDistanceSymbols>& fixed_distance() {
    static const Code<kDistanceSymbols> code = [] {
        Code<kDistanceSymbols> c;
        c.length.fill(5);
        c.assign_codes();
        return c;
    }();
    return code;
}

// A token: its literal/length symbol in bits 0-8; for a match, the
// distance symbol in bits 9-13, the length's extra bits' value in 14-18
// and the distance's in 19-31.
constexpr std::uint32_t kSymbolMask = 511;

// A block's tokens counted as they are made.
struct SymbolCounts {
    std::array<std::uint32_t, kLitLenSymbols + 2> litlen{};
    std::array<std::uint32_t, kDistanceSymbols> distance{};
    std::uint64_t extra_bits = 0;
};

// One block's tokens, their counts and the bytes they stand for.
struct Block {
    const std::uint32_t* tokens;
    std::size_t count;
    const SymbolCounts* counts;
    const unsigned char* raw;
    std::size_t raw_bytes;
};

// The token of a match, counted.
inline std::uint32_t match_token(const SymbolTables& t, std::size_t length, std::size_t distance,
                                 SymbolCounts& counts) {
    const int lc = t.length_code[length];
    const int dc = t.distance_index(static_cast<std::uint32_t>(distance));
    ++counts.litlen[static_cast<std::size_t>(257 + lc)];
    ++counts.distance[static_cast<std::size_t>(dc)];
    counts.extra_bits += kLengthExtra[lc] + kDistanceExtra[dc];
    return static_cast<std::uint32_t>(257 + lc) | static_cast<std::uint32_t>(dc) << 9 |
           static_cast<std::uint32_t>(length - kLengthBase[lc]) << 14 |
           static_cast<std::uint32_t>(distance - kDistanceBase[dc]) << 19;
}

template <typename LitLen, typename Distance>
void write_tokens(BitWriter& out, const Block& block, const LitLen& litlen, const Distance& distance) {
    for (std::size_t i = 0; i < block.count; ++i) {
        const std::uint32_t token = block.tokens[i];
        const std::uint32_t symbol = token & kSymbolMask;
        out.put(litlen.bits[symbol], litlen.length[symbol]);
        if (symbol <= 256) continue;
        const int lc = static_cast<int>(symbol) - 257;
        if (kLengthExtra[lc] != 0) out.put((token >> 14) & 31, kLengthExtra[lc]);
        const std::uint32_t dc = (token >> 9) & 31;
        out.put(distance.bits[dc], distance.length[dc]);
        if (kDistanceExtra[dc] != 0) out.put(token >> 19, kDistanceExtra[dc]);
    }
    out.put(litlen.bits[kEndOfBlock], litlen.length[kEndOfBlock]);
}

void write_stored(BitWriter& out, const Block& block, bool final) {
    std::size_t done = 0;
    do {
        const std::size_t take = std::min(kMaxStored, block.raw_bytes - done);
        const bool last_piece = done + take == block.raw_bytes;
        out.put(final && last_piece ? 1u : 0u, 1);
        out.put(0, 2);
        out.align();
        const unsigned char header[4] = {static_cast<unsigned char>(take), static_cast<unsigned char>(take >> 8),
                                         static_cast<unsigned char>(~take), static_cast<unsigned char>(~take >> 8)};
        out.bytes(header, 4);
        out.bytes(block.raw + done, take);
        done += take;
    } while (done < block.raw_bytes);
}

// Writes one block in whichever of the three forms is smallest.
void write_block(BitWriter& out, const Block& block, bool final) {
    std::array<std::uint32_t, kLitLenSymbols + 2> litlen_freq = block.counts->litlen;
    const std::array<std::uint32_t, kDistanceSymbols>& distance_freq = block.counts->distance;
    const std::uint64_t extra_bits = block.counts->extra_bits;
    litlen_freq[kEndOfBlock] = 1;

    Code<kLitLenSymbols + 2> litlen;
    litlen.build(litlen_freq.data(), kMaxBits);
    Code<kDistanceSymbols> distance;
    distance.build(distance_freq.data(), kMaxBits);
    int hlit = kLitLenSymbols;
    while (hlit > 257 && litlen.length[static_cast<std::size_t>(hlit - 1)] == 0) --hlit;
    int hdist = kDistanceSymbols;
    while (hdist > 1 && distance.length[static_cast<std::size_t>(hdist - 1)] == 0) --hdist;
    std::array<std::uint8_t, kLitLenSymbols + kDistanceSymbols> lengths{};
    std::copy(litlen.length.begin(), litlen.length.begin() + hlit, lengths.begin());
    std::copy(distance.length.begin(), distance.length.begin() + hdist, lengths.begin() + hlit);
    CodeLengthRuns runs;
    runs.make(lengths.data(), hlit + hdist);
    std::array<std::uint32_t, kCodeLengthSymbols> run_freq{};
    for (int i = 0; i < runs.count; ++i) ++run_freq[runs.symbol[static_cast<std::size_t>(i)]];
    Code<kCodeLengthSymbols> run_code;
    run_code.build(run_freq.data(), kMaxCodeLengthBits);
    int hclen = kCodeLengthSymbols;
    while (hclen > 4 && run_code.length[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

    // Each form's size in bits, from the counts.
    std::uint64_t dynamic_bits = 3 + 5 + 5 + 4 + 3 * static_cast<std::uint64_t>(hclen) + extra_bits;
    for (int i = 0; i < runs.count; ++i) {
        const int s = runs.symbol[static_cast<std::size_t>(i)];
        dynamic_bits += run_code.length[static_cast<std::size_t>(s)] + code_length_extra_bits(s);
    }
    std::uint64_t fixed_bits = 3 + extra_bits;
    const auto& fixed_l = fixed_litlen();
    for (int s = 0; s < kLitLenSymbols; ++s) {
        dynamic_bits += std::uint64_t{litlen_freq[static_cast<std::size_t>(s)]} * litlen.length[static_cast<std::size_t>(s)];
        fixed_bits += std::uint64_t{litlen_freq[static_cast<std::size_t>(s)]} * fixed_l.length[static_cast<std::size_t>(s)];
    }
    for (int s = 0; s < kDistanceSymbols; ++s) {
        dynamic_bits += std::uint64_t{distance_freq[static_cast<std::size_t>(s)]} * distance.length[static_cast<std::size_t>(s)];
        fixed_bits += std::uint64_t{distance_freq[static_cast<std::size_t>(s)]} * 5;
    }
    // Stored: each piece's three header bits, padding to a byte, and its
    // four length bytes (the first piece's padding counted as a whole byte).
    const std::uint64_t pieces = std::max<std::uint64_t>(1, (block.raw_bytes + kMaxStored - 1) / kMaxStored);
    const std::uint64_t stored_bits = pieces * (3 + 7 + 32) + 8 * static_cast<std::uint64_t>(block.raw_bytes);

    if (stored_bits < dynamic_bits && stored_bits < fixed_bits) {
        write_stored(out, block, final);
        return;
    }
    if (fixed_bits <= dynamic_bits) {
        out.put(final ? 1u : 0u, 1);
        out.put(1, 2);
        write_tokens(out, block, fixed_l, fixed_distance());
        return;
    }
    out.put(final ? 1u : 0u, 1);
    out.put(2, 2);
    out.put(static_cast<std::uint32_t>(hlit - 257), 5);
    out.put(static_cast<std::uint32_t>(hdist - 1), 5);
    out.put(static_cast<std::uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i) out.put(run_code.length[kCodeLengthOrder[i]], 3);
    for (int i = 0; i < runs.count; ++i) {
        const int s = runs.symbol[static_cast<std::size_t>(i)];
        out.put(run_code.bits[static_cast<std::size_t>(s)], run_code.length[static_cast<std::size_t>(s)]);
        if (code_length_extra_bits(s) != 0) out.put(runs.extra[static_cast<std::size_t>(i)], code_length_extra_bits(s));
    }
    write_tokens(out, block, litlen, distance);
}

inline std::uint32_t load32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// How many bytes from `a` and `b` on agree, up to `most`.
inline std::size_t common_length(const unsigned char* a, const unsigned char* b, std::size_t most) {
    std::size_t n = 0;
    while (n + 8 <= most) {
        const std::uint64_t differ = load64(a + n) ^ load64(b + n);
        if (differ != 0) {
            // The first differing byte, whichever byte order the machine has.
            std::size_t k = 0;
            while (a[n + k] == b[n + k]) ++k;
            return n + k;
        }
        n += 8;
    }
    while (n < most && a[n] == b[n]) ++n;
    return n;
}

// Whether a chunk of a picture's rows is grain: fewer than one in sixteen
// of its non-zero 4-byte words (every fourth byte on) equal the four bytes
// a pixel before them (a flat patch of a rendered picture repeats nearly
// all). Decided by the chunk's bytes alone.
bool grainy(const unsigned char* raw, std::size_t bytes, std::size_t pixel_bytes) {
    std::size_t repeats = 0, words = 0;
    for (std::size_t at = pixel_bytes; at + 4 <= bytes; at += 4) {
        const std::uint32_t word = load32(raw + at), before = load32(raw + at - pixel_bytes);
        if (word != 0) {
            ++words;
            repeats += word == before ? 1 : 0;
        }
    }
    return repeats * 16 < words;
}

} // namespace

ChunkDeflater::ChunkDeflater()
    : head_(new std::uint32_t[std::size_t{1} << kHashBits]), chain_(new std::uint32_t[kWindow]),
      tokens_(new std::uint32_t[kBlockTokens]) {}

std::size_t ChunkDeflater::bound(std::size_t bytes) {
    // Never larger than stored blocks: five bytes a piece of 65535 and a
    // block of tokens, a byte of padding each, and the empty stored block.
    return bytes + bytes / 1024 + 64;
}

std::size_t ChunkDeflater::deflate(const unsigned char* chunk, std::size_t chunk_bytes, bool last, unsigned char* out,
                                   const PictureRows& rows, std::size_t history) {
    // Positions count from the start of the history kept, the chunk's first
    // byte at `history`; the history itself is never coded.
    history = std::min(history, kWindow);
    const unsigned char* const in = chunk - history;
    const std::size_t bytes = history + chunk_bytes;
    BitWriter writer(out);
    std::size_t at = history, block_start = history, count = 0;
    SymbolCounts counts;
    auto end_block = [&](bool final) {
        write_block(writer, Block{tokens_.get(), count, &counts, in + block_start, at - block_start}, final);
        block_start = at;
        count = 0;
        counts = SymbolCounts{};
    };
    const bool above = rows.row_bytes >= kMinMatch && rows.row_bytes <= kWindow;
    const bool pixels = rows.pixel_bytes >= 1 && rows.pixel_bytes <= kWindow;
    // The loop is compiled once for each mode, so that neither carries the
    // other's tests.
    auto encode = [&](auto grain_mode) {
        constexpr bool grain = decltype(grain_mode)::value;
        if (!grain) std::memset(head_.get(), 0, sizeof(std::uint32_t) << kHashBits);
        // Literals in a row since the last match: past kLookAlways of them (noise)
        // only every fourth place is looked up, which finds most of what little
        // such bytes repeat at a fraction of the cost. A picture's detail
        // (text, fine lines) runs to a hundred literals and more between
        // matches, and is searched at every place.
        std::size_t misses = 0;
        constexpr std::size_t kLookAlways = 256;
        const SymbolTables& symbols = tables();
        auto insert = [&](std::size_t pos, std::uint32_t word) {
            const std::uint32_t hash = (word * 2654435761u) >> (32 - kHashBits);
            const std::uint32_t before = head_[hash];
            head_[hash] = static_cast<std::uint32_t>(pos + 1);
            chain_[pos & (kWindow - 1)] = before;
            return before;
        };
        // The longest match at `pos` among its candidates, or none; outside
        // grain, `pos` goes into the hash.
        auto find = [&](std::size_t pos) KORVALX_ALWAYS_INLINE {
            Match best;
            if (pos + kMinMatch > bytes) return best;
            const std::uint32_t word = load32(in + pos);
            const std::size_t most = std::min(kMaxMatch, bytes - pos);
            auto consider = [&](std::size_t candidate) {
                if ((best.length != 0 && candidate == best.from) || load32(in + candidate) != word) return;
                const std::size_t n =
                    kMinMatch + common_length(in + candidate + kMinMatch, in + pos + kMinMatch, most - kMinMatch);
                if (n > best.length) best = Match{n, candidate};
            };
            if (pos >= 1 && in[pos - 1] == in[pos]) {
                const std::size_t n = 1 + common_length(in + pos, in + pos + 1, most - 1);
                if (n >= kMinMatch) best = Match{n, pos - 1};
            }
            if (grain) {
                if (pos >= rows.pixel_bytes) consider(pos - rows.pixel_bytes);
            } else {
                // The places these four bytes were seen, nearest first.
                std::uint32_t before = insert(pos, word);
                for (int depth = 0;
                     depth < kChainDepth && before != 0 && pos - (before - 1) <= kWindow && best.length < most;
                     ++depth) {
                    consider(before - 1);
                    before = chain_[(before - 1) & (kWindow - 1)];
                }
                // The same place a row up: a picture's rows repeat the one above
                // them where the nearest match is a short run within a row.
                if (above && best.length < most && pos >= rows.row_bytes) consider(pos - rows.row_bytes);
            }
            // A short match from far costs more bits than its literals.
            if (!(best.length > 5 || (best.length != 0 && pos - best.from <= 4096))) best = Match{};
            // Three bytes a pixel back, where nothing longer is found: a pixel
            // that differs from the one before it in one sample alone (an edge
            // in one channel, a step of a gradient, the rim's alpha) costs a
            // short near match and a literal rather than four literals. Not in
            // grain, where most such matches are chance and cost more than the
            // literals they replace.
            if (best.length == 0 && !grain && pixels && pos >= rows.pixel_bytes) {
                const unsigned char* here = in + pos;
                const unsigned char* before = here - rows.pixel_bytes;
                if (here[0] == before[0] && here[1] == before[1] && here[2] == before[2]) {
                    best = Match{kShortMatch, pos - rows.pixel_bytes};
                }
            }
            return best;
        };
        // The history's places go into the hash, so that the chunk's first rows
        // find their matches in the rows before it as any other row does.
        if (!grain) {
            for (std::size_t q = 0; q + kMinMatch <= history; ++q) insert(q, load32(in + q));
        }
        // A match found one place on by the lazy look-ahead, for the next turn.
        Match ahead;
        bool have_ahead = false;
        while (at < bytes) {
            std::uint32_t token = in[at];
            std::size_t step = 1;
            Match here;
            if (have_ahead) {
                here = ahead;
            } else if (grain || misses < kLookAlways || at % 4 == 0) {
                here = find(at);
            }
            have_ahead = false;
            // Lazy matching, as zlib's default levels do: a literal here when the
            // next place starts a longer match. What realigns a picture's
            // matches on its pixels, where a greedy match ends one byte short.
            if (!grain && here.length != 0 && here.length < kLazyBelow && at + 1 < bytes) {
                ahead = find(at + 1);
                have_ahead = true;
                if (ahead.length > here.length) here = Match{};
            }
            if (here.length != 0) {
                step = here.length;
                token = match_token(symbols, here.length, at - here.from, counts);
                // Every place inside the match goes into the hash too: the
                // sources of the next rows' matches lie as often inside a match
                // as at its start.
                if (!grain) {
                    std::size_t q = at + (have_ahead ? 2 : 1);
                    for (; q < at + step && q + kMinMatch <= bytes; ++q) insert(q, load32(in + q));
                }
                have_ahead = false;
            }
            if (step == 1) ++counts.litlen[token];
            misses = step == 1 ? misses + 1 : 0;
            tokens_[count++] = token;
            at += step;
            if (count == kBlockTokens) end_block(last && at == bytes);
        }
    };
    // Grain repeats too little for a search to pay: only runs of a byte and
    // the pixel before are tried, which find what the Up filter leaves of
    // it (and a black border) without a guess that fails at random.
    if (pixels && grainy(chunk, chunk_bytes, rows.pixel_bytes)) {
        encode(std::true_type{});
    } else {
        encode(std::false_type{});
    }
    if (count != 0 || chunk_bytes == 0) end_block(last);
    if (!last) {
        // An empty stored block: the stream ends this chunk on a byte.
        writer.put(0, 3);
        writer.align();
        static constexpr unsigned char kEmpty[4] = {0, 0, 0xFF, 0xFF};
        writer.bytes(kEmpty, 4);
    } else {
        writer.align();
    }
    if (writer.size() > bound(chunk_bytes)) throw std::logic_error("deflate: wrote past its bound");
    return writer.size();
}

} // namespace korvalx::render::png
