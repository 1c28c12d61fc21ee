// SPDX-License-Identifier: Apache-2.0
// libpng as the judge of what a PNG holds: the file decoded with libpng's
// own transforms into the pixels our reader promises (RGBA, 8 bits up to
// bit depth 8, else 16 bits in native order, palette and tRNS expanded).
#ifndef KORVALX_FUZZ_LIBPNG_REFERENCE_H
#define KORVALX_FUZZ_LIBPNG_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalx::fuzz {

struct ReferencePicture {
    bool accepted = false;
    std::string refusal; // libpng's message when it refused the file
    int width = 0, height = 0;
    int bytes_per_sample = 1;
    std::vector<unsigned char> rgba; // rows top first, packed
};

// Files whose IHDR claims more than `max_pixels` are not decoded and come
// back refused with refusal "too large".
ReferencePicture read_with_libpng(const unsigned char* file, std::size_t size, std::uint64_t max_pixels);

} // namespace korvalx::fuzz

#endif
