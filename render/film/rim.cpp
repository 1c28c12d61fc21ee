// SPDX-License-Identifier: Apache-2.0
#include "film/rim.h"

#include <algorithm>

namespace korvalx::render {

// Holds one covered bit and one mixed bit a pixel, with a ring of probes one pixel outside the
// picture, and turns them into a list of the pixels where coverage changes. Renderers fill the
// words and the probing pass fills the ring; the search then reads both through a window of one
// word and the column on either side of it. Everything starts at 0, so whatever was not set reads
// as uncovered. Rows are rounded up to whole words: 70 pixels take 3 words, the last with 6
// pixels. Nothing locks, so the rows a search reads must be finished first.
CoverageMap::CoverageMap(int width, int height)
    : width_(width), height_(height), words_((width + kWordPixels - 1) / kWordPixels),
      covered_(static_cast<std::size_t>(words_) * static_cast<std::size_t>(height), 0u),
      mixed_(covered_.size(), 0u), below_(static_cast<std::size_t>(width) + 2, 0), above_(below_.size(), 0),
      left_(static_cast<std::size_t>(height), 0), right_(left_.size(), 0) {}

// Entry 0 is column -1 and entry width + 1 is column width, so the four corners are kept in these
// rows and not in the side columns.
void CoverageMap::set_beyond_row(int column, bool below, bool covered) {
    (below ? below_ : above_)[static_cast<std::size_t>(column + 1)] = covered;
}

void CoverageMap::set_beyond_column(int raster_row, bool left, bool covered) {
    (left ? left_ : right_)[static_cast<std::size_t>(raster_row)] = covered;
}

void CoverageMap::set_word(int x0, int raster_row, std::uint32_t covered, std::uint32_t mixed) {
    const std::size_t at = static_cast<std::size_t>(raster_row) * static_cast<std::size_t>(words_) +
                           static_cast<std::size_t>(x0 / kWordPixels);
    // Plain stores that replace the whole word. Bits past the picture's right edge should be 0:
    // the quick test in rim_pixels compares whole words with valid_bits.
    covered_[at] = covered;
    mixed_[at] = mixed;
}

std::uint32_t CoverageMap::valid_bits(int word) const {
    const int pixels = std::min(kWordPixels, width_ - word * kWordPixels);
    // A full word is a case of its own because shifting a 32-bit value by 32 is undefined. With 6
    // pixels left the mask is 0x3f.
    return pixels == kWordPixels ? ~0u : (1u << pixels) - 1u;
}

// Columns x0 - 1 .. x0 + 32 of `raster_row` (-1 .. height) as bits 0 .. 33,
// those past the picture's edges from the probes there; bits past the
// column right of the picture are 0.
std::uint64_t CoverageMap::window(int word, int raster_row) const {
    const int x0 = word * kWordPixels, last = std::min(kWordPixels, width_ - x0); // columns x0 .. x0 + last - 1 are pixels
    std::uint64_t bits = 0;
    if (raster_row < 0 || raster_row >= height_) {
        const std::vector<std::uint8_t>& beyond = raster_row < 0 ? below_ : above_;
        // For a width of 70 and x0 = 64, columns 63 .. 70 are read from entries 64 .. 71 into bits
        // 0 .. 7.
        for (int i = -1; i <= last; ++i) bits |= static_cast<std::uint64_t>(beyond[static_cast<std::size_t>(x0 + i + 1)] != 0) << (i + 1);
        return bits;
    }
    const std::size_t row = static_cast<std::size_t>(raster_row) * static_cast<std::size_t>(words_);
    bits = static_cast<std::uint64_t>(covered_[row + static_cast<std::size_t>(word)] & valid_bits(word)) << 1;
    const bool left = word > 0 ? (covered_[row + static_cast<std::size_t>(word) - 1] >> 31) & 1u
                               : left_[static_cast<std::size_t>(raster_row)] != 0;
    // Only the row's last word can be partly filled, and its right neighbour is then the probe.
    const bool right = last == kWordPixels && word + 1 < words_ ? covered_[row + static_cast<std::size_t>(word) + 1] & 1u
                                                               : right_[static_cast<std::size_t>(raster_row)] != 0;
    return bits | static_cast<std::uint64_t>(left) | static_cast<std::uint64_t>(right) << (last + 1);
}

std::vector<std::uint32_t> CoverageMap::rim_pixels(int first, int end) const {
    std::vector<std::uint32_t> out;
    // Rows, words and bits are walked upwards, so the list is ascending and names no pixel twice.
    for (int y = std::max(0, first); y < std::min(end, height_); ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(words_);
        for (int w = 0; w < words_; ++w) {
            // Most words lie wholly inside or outside with all their
            // neighbours: nothing to compare. Those along the edges have
            // neighbours past them, and are compared.
            const std::uint32_t first = covered_[row + static_cast<std::size_t>(w)];
            const bool all = first == valid_bits(w);
            bool uniform = y > 0 && y + 1 < height_ && w > 0 && w + 1 < words_ && mixed_[row + static_cast<std::size_t>(w)] == 0 &&
                           (first == 0 || all);
            for (int ny = y - 1; uniform && ny <= y + 1; ++ny) {
                for (int nw = w - 1; uniform && nw <= w + 1; ++nw) {
                    const std::uint32_t v = covered_[static_cast<std::size_t>(ny) * static_cast<std::size_t>(words_) + static_cast<std::size_t>(nw)];
                    // The neighbour is compared with its own mask, as the row's last word may be
                    // full with fewer than 32 bits set.
                    if (v != (all ? valid_bits(nw) : 0u)) uniform = false;
                }
            }
            if (uniform) continue;
            // Each pixel against its eight neighbours, 32 at once.
            const std::uint64_t centre = (window(w, y) >> 1) & 0xffffffffu;
            // A pixel with disagreeing samples is listed even when all its neighbours match it.
            std::uint64_t differs = mixed_[row + static_cast<std::size_t>(w)];
            for (int ny = y - 1; ny <= y + 1; ++ny) {
                const std::uint64_t bits = window(w, ny);
                // Shifts 0, 1 and 2 line up the left, same and right column of that row with each
                // pixel. With columns 0 .. 9 covered in every row, bit 9 differs from its right
                // neighbour and bit 10 from its left, so both are listed.
                for (int shift = 0; shift <= 2; ++shift) differs |= ((bits >> shift) & 0xffffffffu) ^ centre;
            }
            // Without this mask the probe right of a partly filled word would count as a pixel,
            // and its index would be that of the next row's first column.
            differs &= valid_bits(w);
            while (differs != 0) {
                const int i = __builtin_ctzll(differs);
                differs &= differs - 1;
                out.push_back(static_cast<std::uint32_t>(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                                         static_cast<std::size_t>(w * kWordPixels + i)));
            }
        }
    }
    return out;
}

} // namespace korvalx::render
