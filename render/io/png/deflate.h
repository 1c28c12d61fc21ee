// SPDX-License-Identifier: Apache-2.0
// The PNG writer's deflate: a chunk of raw rows compressed, matching into
// at most 32 KiB of the bytes before it (which any thread can read, as the
// rows are all there), into blocks that end on a byte, so that chunks
// compressed on any thread join into one stream. Matches from a
// one-way hash of four bytes, and each block's Huffman codes made from its
// own counts (or the fixed codes, or stored bytes, whichever is smallest).
// Every place is hashed, with lazy matching over a short chain, as zlib's
// middle levels do.
// A match may also come from the row above, as most of a picture repeats it,
// and, where no four bytes match, three bytes from the pixel before; a chunk
// of grain takes matches from runs of a byte and the pixel before alone.
// Plain integer code with no processor-dependent path: the bytes are a pure
// function of the chunk, on every machine, compiler and thread.
#ifndef KORVALX_RENDER_IO_PNG_DEFLATE_H
#define KORVALX_RENDER_IO_PNG_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvalx::render::png {

// How a picture's bytes lie; zeros for bytes that are not rows.
struct PictureRows {
    std::size_t row_bytes = 0;   // from a byte to the one above it
    std::size_t pixel_bytes = 0; // from a pixel to the next
};

class ChunkDeflater {
  public:
    ChunkDeflater();
    ChunkDeflater(const ChunkDeflater&) = delete;
    ChunkDeflater& operator=(const ChunkDeflater&) = delete;
    // Room `out` needs for the deflate of `bytes` bytes.
    static std::size_t bound(std::size_t bytes);
    // Deflates `bytes` bytes at `in` into `out` and returns how many bytes it
    // wrote. The last block is final when `last`; otherwise an empty stored
    // block follows it (as zlib's full flush writes), and the stream goes on
    // with the next chunk's blocks. `rows`: how the bytes lie, when they are
    // rows of a picture. `history`: how many bytes before `in` the stream
    // already holds (the end of the chunk before), which matches may reach
    // back into, as pigz primes each chunk; at most the window is used.
    std::size_t deflate(const unsigned char* in, std::size_t bytes, bool last, unsigned char* out,
                        const PictureRows& rows, std::size_t history = 0);

    static constexpr int kHashBits = 12;
    // Tokens a block holds before its codes are made: as zlib's blocks at
    // its largest memory level; a picture's statistics change slowly enough
    // that longer blocks save more header than they lose in fit.
    static constexpr std::size_t kBlockTokens = 32767;

  private:
    std::unique_ptr<std::uint32_t[]> head_;   // by hash: the last position + 1 holding it, 0 none
    std::unique_ptr<std::uint32_t[]> chain_;  // by position in the window: the one before it of its hash
    std::unique_ptr<std::uint32_t[]> tokens_; // a block's literals and matches
};

} // namespace korvalx::render::png

#endif
