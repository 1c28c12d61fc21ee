// SPDX-License-Identifier: Apache-2.0
#include "film/rim.h"

#include <algorithm>

namespace korvalx::render {

CoverageMap::CoverageMap(int width, int height)
    : width_(width), height_(height), words_((width + kWordPixels - 1) / kWordPixels),
      covered_(static_cast<std::size_t>(words_) * static_cast<std::size_t>(height), 0u),
      mixed_(covered_.size(), 0u), below_(static_cast<std::size_t>(width) + 2, 0), above_(below_.size(), 0),
      left_(static_cast<std::size_t>(height), 0), right_(left_.size(), 0) {}

void CoverageMap::set_beyond_row(int column, bool below, bool covered) {
    (below ? below_ : above_)[static_cast<std::size_t>(column + 1)] = covered;
}

void CoverageMap::set_beyond_column(int raster_row, bool left, bool covered) {
    (left ? left_ : right_)[static_cast<std::size_t>(raster_row)] = covered;
}

void CoverageMap::set_word(int x0, int raster_row, std::uint32_t covered, std::uint32_t mixed) {
    const std::size_t at = static_cast<std::size_t>(raster_row) * static_cast<std::size_t>(words_) +
                           static_cast<std::size_t>(x0 / kWordPixels);
    covered_[at] = covered;
    mixed_[at] = mixed;
}

std::uint32_t CoverageMap::valid_bits(int word) const {
    const int pixels = std::min(kWordPixels, width_ - word * kWordPixels);
    return pixels == kWordPixels ? ~0u : (1u << pixels) - 1u;
}

bool CoverageMap::covered(int column, int raster_row) const {
    if (raster_row < 0) return below_[static_cast<std::size_t>(column + 1)] != 0;
    if (raster_row >= height_) return above_[static_cast<std::size_t>(column + 1)] != 0;
    if (column < 0) return left_[static_cast<std::size_t>(raster_row)] != 0;
    if (column >= width_) return right_[static_cast<std::size_t>(raster_row)] != 0;
    const std::uint32_t word = covered_[static_cast<std::size_t>(raster_row) * static_cast<std::size_t>(words_) +
                                        static_cast<std::size_t>(column / kWordPixels)];
    return (word >> (column % kWordPixels)) & 1u;
}

bool CoverageMap::crossed(int column, int raster_row) const {
    const std::size_t at = static_cast<std::size_t>(raster_row) * static_cast<std::size_t>(words_) +
                           static_cast<std::size_t>(column / kWordPixels);
    if ((mixed_[at] >> (column % kWordPixels)) & 1u) return true;
    const bool centre = covered(column, raster_row);
    for (int y = raster_row - 1; y <= raster_row + 1; ++y) {
        for (int x = column - 1; x <= column + 1; ++x) {
            if (covered(x, y) != centre) return true;
        }
    }
    return false;
}

std::vector<std::uint32_t> CoverageMap::rim_pixels() const {
    std::vector<std::uint32_t> out;
    for (int y = 0; y < height_; ++y) {
        for (int w = 0; w < words_; ++w) {
            // Most words lie wholly inside or outside with all their
            // neighbours: nothing to look at bit by bit. Those along the
            // edges have neighbours past them, and are.
            bool uniform = y > 0 && y + 1 < height_ && w > 0 && w + 1 < words_ && mixed_[static_cast<std::size_t>(y) * static_cast<std::size_t>(words_) + static_cast<std::size_t>(w)] == 0;
            const std::uint32_t first = covered_[static_cast<std::size_t>(y) * static_cast<std::size_t>(words_) + static_cast<std::size_t>(w)];
            const bool all = first == valid_bits(w);
            if (first != 0 && !all) uniform = false;
            for (int ny = y - 1; uniform && ny <= y + 1; ++ny) {
                for (int nw = w - 1; uniform && nw <= w + 1; ++nw) {
                    const std::uint32_t v =
                        covered_[static_cast<std::size_t>(ny) * static_cast<std::size_t>(words_) + static_cast<std::size_t>(nw)];
                    if (v != (all ? valid_bits(nw) : 0u)) uniform = false;
                }
            }
            if (uniform) continue;
            const int x_end = std::min(width_, (w + 1) * kWordPixels);
            for (int x = w * kWordPixels; x < x_end; ++x) {
                if (crossed(x, y)) {
                    out.push_back(static_cast<std::uint32_t>(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                                             static_cast<std::size_t>(x)));
                }
            }
        }
    }
    return out;
}

} // namespace korvalx::render
