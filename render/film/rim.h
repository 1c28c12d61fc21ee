// SPDX-License-Identifier: Apache-2.0
// Where the edge of what a lens covers runs through a picture: the pixels
// that are partly inside and partly outside (for a fisheye, its disc's
// rim). They are found from the samples a render takes anyway, and the
// shader probed at the centres one pixel past the picture's edges: a
// pixel whose own samples disagree, or whose centre sample disagrees with
// one of its eight neighbours', is taken as crossed. For a covered region that
// is convex within a pixel's neighbourhood (a disc, an ellipse) that finds
// every pixel with an outside part and its centre inside, and every pixel
// with its centre outside and an inside part that reaches a neighbouring
// centre; only a sliver across a corner, less than the pixel's centre
// distance from it, goes unseen.
#ifndef KORVALX_RENDER_FILM_RIM_H
#define KORVALX_RENDER_FILM_RIM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvalx::render {

// One bit a pixel of whether its samples were traced, kept in 32-pixel words
// so that tiles 32 pixels wide fill whole words and never share one.
class CoverageMap {
  public:
    static constexpr int kWordPixels = 32;
    CoverageMap(int width, int height);

    // The pixels `x0` .. `x0 + 31` (x0 a multiple of 32) of `raster_row`:
    // bit i for column x0 + i, set in `covered` where the pixel's samples
    // were traced and in `mixed` where only some of them were. From any
    // thread, for words of its own.
    void set_word(int x0, int raster_row, std::uint32_t covered, std::uint32_t mixed);

    // Whether the lens covers the centre of the pixel just past an edge:
    // `column` -1 .. width in raster rows -1 and height, `raster_row` 0 ..
    // height - 1 in columns -1 and width.
    void set_beyond_row(int column, bool below, bool covered);
    void set_beyond_column(int raster_row, bool left, bool covered);

    // The crossed pixels as raster_row * width + column, in that order.
    std::vector<std::uint32_t> rim_pixels() const { return rim_pixels(0, height_); }
    // Those of raster rows `first` .. `end` - 1, once the rows beside them
    // (`first` - 1 and `end`) are set too.
    std::vector<std::uint32_t> rim_pixels(int first, int end) const;

    int width() const { return width_; }
    int height() const { return height_; }

  private:
    std::uint64_t window(int word, int raster_row) const;
    // The word's bits that are pixels of the picture.
    std::uint32_t valid_bits(int word) const;

    int width_, height_, words_;
    std::vector<std::uint32_t> covered_, mixed_;
    // Past the edges: rows below and above (columns -1 .. width), columns
    // left and right.
    std::vector<std::uint8_t> below_, above_, left_, right_;
};

} // namespace korvalx::render

#endif
