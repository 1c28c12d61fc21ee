// SPDX-License-Identifier: Apache-2.0
// How the rows of a PNG being read become RGBA: what its header chunks
// said, and the unfilter and expand kernels chosen from it once per image.
// Private to the codec (io/png/).
#ifndef KORVALX_RENDER_IO_PNG_ROWS_H
#define KORVALX_RENDER_IO_PNG_ROWS_H

#include "io/png/format.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvalx::render::png {

struct Layout {
    std::uint32_t width = 0, height = 0;
    int depth = 0;
    int colour_type = 0;
    bool interlaced = false;
    int samples = 0; // per pixel in the file
};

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

RowFormat row_format(const Layout& layout, const Ancillary& a);

// Undoes the row filter `filter` in place; `prior` is the previous row of
// the same pass, already unfiltered, or zeros for its first row. `n` is a
// whole number of pixels. Rows have 8 bytes of slack after their end.
void unfilter(const RowFormat& f, unsigned filter, unsigned char* row, const unsigned char* prior, std::size_t n);

// One unfiltered row of `pixels` file pixels at `in` into RGBA at `out`.
void expand_row(const RowFormat& f, const unsigned char* in, std::size_t pixels, unsigned char* out);

} // namespace korvalx::render::png

#endif
