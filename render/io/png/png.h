// SPDX-License-Identifier: Apache-2.0
// PNG, read and written by korvalx-render itself: inflate with ISA-L's
// streaming inflate (IDAT by IDAT into a few rows at a time, so the pixels
// are the only full-size buffer) and deflate with our own deflater
// (deflate.h) in chunks on every thread, each matching into the 32 KiB
// before it, joined on byte boundaries into one zlib stream with one
// combined Adler-32, as pigz does.
#ifndef KORVALX_RENDER_IO_PNG_PNG_H
#define KORVALX_RENDER_IO_PNG_PNG_H

#include "io/image.h"

#include <cstddef>
#include <cstdint>

namespace korvalx::render {

// Every valid PNG: colour types 0, 2, 3, 4, 6, bit depths 1 to 16, palette
// and tRNS transparency, Adam7 interlacing. Delivers RGBA of u8 (bit depth
// up to 8) or u16 (bit depth 16, native byte order). header.colour says what
// the file states: an sRGB or iCCP chunk, or a gAMA chunk; Transfer::unknown
// otherwise. Chunk CRCs and the zlib checksum are verified. Throws
// std::runtime_error with a one-line reason (no file name) for anything
// damaged, truncated or not a PNG; `allocate` may throw to refuse the size.
// A large image is inflated and unfiltered on two threads unless
// `one_thread` asks for the calling thread alone.
ImageHeader read_png(const unsigned char* file, std::size_t size, const PixelAllocator& allocate,
                     bool one_thread = false);

// True when the first bytes are a PNG signature.
bool looks_like_png(const unsigned char* file, std::size_t size);

// The size its IHDR chunk gives, from the first 24 bytes of a PNG file;
// false when they are not the start of one. Nothing else is checked.
bool png_size(const unsigned char* start, std::size_t size, int& width, int& height);

// Writes `image` (u8 or u16, 3 or 4 channels, unassociated alpha) with no
// row filter, the same bytes for any number of threads. `srgb_chunk` adds an sRGB chunk (rendering intent perceptual)
// with the gAMA and cHRM chunks that go with it.
void write_png(const ImageView& image, bool srgb_chunk, TaskRunner& tasks, ByteSink& sink);

} // namespace korvalx::render

#endif
