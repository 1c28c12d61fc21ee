// SPDX-License-Identifier: Apache-2.0
#include "libpng_reference.h"

// By its folder: render/io, on the include path, has a png.h of its own.
#include <libpng16/png.h>

#include <csetjmp>
#include <cstring>

namespace korvalx::fuzz {
namespace {

struct Source {
    const unsigned char* data;
    std::size_t size;
    std::size_t position;
};

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (count > source->size - source->position) png_error(png, "read past the end of the file");
    std::memcpy(out, source->data + source->position, count);
    source->position += count;
}

void on_error(png_structp png, png_const_charp message) {
    auto* picture = static_cast<ReferencePicture*>(png_get_error_ptr(png));
    picture->refusal = message;
    png_longjmp(png, 1);
}

// libpng's warnings (a bad ancillary CRC, a benign error) do not refuse.
void on_warning(png_structp, png_const_charp) {}

// Holds no C++ object of its own: libpng leaves it by longjmp.
void decode(png_structp png, png_infop info, std::uint64_t max_pixels, ReferencePicture& picture,
            std::vector<png_bytep>& rows) {
    if (setjmp(png_jmpbuf(png))) {
        picture.accepted = false;
        return;
    }
    // The format's own limits, not libpng's smaller defaults: a reader may
    // refuse a size only because it cannot hold it.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (static_cast<std::uint64_t>(width) * height > max_pixels) {
        picture.refusal = "too large";
        return;
    }
    const int depth = png_get_bit_depth(png, info);
    const int colour = png_get_color_type(png, info);
    png_set_expand(png); // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
    }
    if (depth == 16) {
        const std::uint16_t probe = 1;
        unsigned char first;
        std::memcpy(&first, &probe, 1);
        if (first == 1) png_set_swap(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.bytes_per_sample = depth == 16 ? 2 : 1;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4 * picture.bytes_per_sample;
    if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "transforms gave an unexpected row size");
    picture.rgba.assign(row_bytes * height, 0);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = picture.rgba.data() + row_bytes * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    picture.accepted = true;
}

// True when a chunk up to IEND claims more bytes than the file has left.
// libpng then refuses the file as it reads past its end, but only after
// allocating the length an ancillary chunk claims (up to 2 GiB): the verdict
// is given here without it.
bool cut_short(const unsigned char* file, std::size_t size) {
    std::size_t at = 8;
    while (size >= at && size - at >= 8) {
        const std::uint32_t length = static_cast<std::uint32_t>(file[at]) << 24 |
                                     static_cast<std::uint32_t>(file[at + 1]) << 16 |
                                     static_cast<std::uint32_t>(file[at + 2]) << 8 | file[at + 3];
        if (std::size_t{length} + 12 > size - at) return true;
        if (std::memcmp(file + at + 4, "IEND", 4) == 0) return false;
        at += 12 + std::size_t{length};
    }
    return false;
}

} // namespace

ReferencePicture read_with_libpng(const unsigned char* file, std::size_t size, std::uint64_t max_pixels) {
    ReferencePicture picture;
    if (size >= 8 && cut_short(file, size)) {
        picture.refusal = "a chunk runs past the end of the file";
        return picture;
    }
    Source source{file, size, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &picture, on_error, on_warning);
    if (png == nullptr) {
        picture.refusal = "libpng could not start";
        return picture;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        picture.refusal = "libpng could not start";
        return picture;
    }
    png_set_read_fn(png, &source, read_bytes);
    std::vector<png_bytep> rows;
    decode(png, info, max_pixels, picture, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return picture;
}

} // namespace korvalx::fuzz
