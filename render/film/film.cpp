// SPDX-License-Identifier: Apache-2.0
#include "film/film.h"

#include "io/format_module.h"
#include "replay/tiles.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korvalx::render {
namespace {

// Integer files hold unassociated colour; a transparent pixel has none.
Rgba unpremultiplied(Rgba c) {
    // Exactly opaque pixels skip the division. The next test is written as !(a > 0) so that a NaN
    // alpha, like a zero or negative one, gives transparent black and never reaches 1 / a.
    // Otherwise (0.2, 0.1, 0, 0.5) has k = 2 and becomes (0.4, 0.2, 0, 0.5).
    if (c.a == 1.0f) return c;
    if (!(c.a > 0.0f)) return Rgba{0.0f, 0.0f, 0.0f, 0.0f};
    const float k = 1.0f / c.a;
    return Rgba{c.r * k, c.g * k, c.b * k, c.a};
}

// The rows a film holds: the picture's, or its bands'.
std::size_t rows_held(const FilmSettings& s) {
    if (s.band_rows <= 0) return static_cast<std::size_t>(s.height);
    // Whole rows of tiles keep a tile from straddling two bands, so a band is complete once its
    // own tiles are stored.
    if (s.band_rows % kTileSide != 0) throw std::logic_error("a film's bands are whole rows of tiles");
    const int grid_rows = (s.height + kTileSide - 1) / kTileSide * kTileSide;
    // A picture with fewer rows than three bands needs only its tile grid's rows.
    return static_cast<std::size_t>(std::min(grid_rows, Film::kBandsHeld * s.band_rows));
}

} // namespace

// The size of memory_ is worked out from row_bytes_, so row_bytes_ must stay declared before it in
// the class. quantise8_ stays null unless samples are u8, and only the u8 paths dereference it.
Film::Film(const FilmSettings& settings, bool touch_now)
    : settings_(settings),
      row_bytes_(static_cast<std::size_t>(settings.width) * settings.channels * sample_bytes(settings.type)),
      grid_pad_(settings.band_rows > 0 ? (settings.height + kTileSide - 1) / kTileSide * kTileSide - settings.height : 0),
      memory_(row_bytes_ * rows_held(settings) + kReadableAfter,
              touch_now ? PixelMemory::Access::touched_alone : PixelMemory::Access::in_order) {
    if (touch_now) memory_.touch_pages();
    if (settings.type == SampleType::u8 && settings.encoding.ocio == nullptr) {
        quantise8_ = std::make_unique<Quantiser8>(settings.encoding.space.curve);
    } else if (settings.type == SampleType::u8) {
        // The OCIO transform runs on the floats before they are quantised, so the colour space's
        // own curve must not be applied on top of it.
        quantise8_ = std::make_unique<Quantiser8>(TransferCurve{});
    }
}

// Works in place: exposure, division by alpha and OCIO all overwrite `pixels`, so the caller can't
// store the same buffer twice.
void Film::store_tile(int column, int raster_row, int width, int height, Rgba* pixels) {
    const OutputEncoding& encoding = settings_.encoding;
    if (encoding.exposure != 1.0f) {
        // Associated colour scales as the light does; alpha stays.
        const float k = encoding.exposure;
        for (std::size_t i = 0, n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height); i < n; ++i) {
            pixels[i].r *= k;
            pixels[i].g *= k;
            pixels[i].b *= k;
        }
    }
    const TransferCurve& curve = encoding.space.curve;
    const bool integer = settings_.type != SampleType::f32;
    const bool opaque_only = settings_.channels == 3;
    // Three-channel files hold colour over black, which premultiplied colour already is, so they
    // skip the division.
    const bool unpremultiply = integer && encoding.unpremultiply && !opaque_only;
    const bool encode = encoding.ocio != nullptr || !curve.identity();
    if (settings_.type == SampleType::u8 && encoding.ocio == nullptr) {
        store_tile8(column, raster_row, width, height, pixels, unpremultiply);
        return;
    }
    for (int ty = 0; ty < height; ++ty) {
        Rgba* row = pixels + static_cast<std::size_t>(ty) * width;
        // A curve isn't linear, so float colour is divided by alpha before encoding and multiplied
        // back after. Colour 0.25 at alpha 0.5 is stored as encode(0.5) * 0.5, not encode(0.25).
        // Float pixels with zero alpha therefore lose their colour here, but keep it when nothing
        // is encoded.
        if (unpremultiply || (encode && !integer)) {
            for (int x = 0; x < width; ++x) row[x] = unpremultiplied(row[x]);
        }
        if (encoding.ocio != nullptr) encoding.ocio->apply(&row[0].r, static_cast<std::size_t>(width));
        unsigned char* out = at(column, raster_row + ty);
        switch (settings_.type) {
        // Reached only with OCIO, as plain u8 tiles have already left through store_tile8.
        case SampleType::u8: {
            const Quantiser8& q = *quantise8_;
            for (int x = 0; x < width; ++x) {
                const Rgba c = row[x];
                out[0] = q(c.r);
                out[1] = q(c.g);
                out[2] = q(c.b);
                // Alpha bypasses the quantiser, being coverage and not light. Adding 0.5 makes the
                // cast round to nearest: 0.5 gives 127.5 + 0.5 = 128.
                if (!opaque_only) out[3] = static_cast<std::uint8_t>(unit_alpha(c.a) * 255.0f + 0.5f);
                out += settings_.channels;
            }
            break;
        }
        case SampleType::u16: {
            const TransferCurve raw{};
            const TransferCurve& c16 = encoding.ocio != nullptr ? raw : curve;
            for (int x = 0; x < width; ++x) {
                const Rgba c = row[x];
                const std::uint16_t v[4] = {quantise16(c16, c.r), quantise16(c16, c.g), quantise16(c16, c.b),
                                            static_cast<std::uint16_t>(unit_alpha(c.a) * 65535.0f + 0.5f)};
                // All four values are computed, but only the channels held are copied, which drops
                // alpha from three-channel files.
                std::memcpy(out, v, 2 * static_cast<std::size_t>(settings_.channels));
                out += 2 * settings_.channels;
            }
            break;
        }
        default: {
            for (int x = 0; x < width; ++x) {
                Rgba c = row[x];
                if (encode) {
                    if (encoding.ocio == nullptr) {
                        c.r = static_cast<float>(curve.encode(c.r));
                        c.g = static_cast<float>(curve.encode(c.g));
                        c.b = static_cast<float>(curve.encode(c.b));
                    }
                    // Float files hold associated colour.
                    c.r *= c.a;
                    c.g *= c.a;
                    c.b *= c.a;
                }
                std::memcpy(out, &c, 4 * static_cast<std::size_t>(settings_.channels));
                out += 4 * settings_.channels;
            }
            break;
        }
        }
    }
}

void Film::store_uniform_tile(int column, int raster_row, int width, int height, const Rgba& value, Rgba* row) {
    // `row` is refilled on each call because store_tile alters it.
    std::fill(row, row + width, value);
    store_tile(column, raster_row, width, 1, row);
    const std::size_t bytes = static_cast<std::size_t>(width) * settings_.channels * sample_bytes(settings_.type);
    const unsigned char* first = at(column, raster_row);
    // Raster rows go up while memory goes down the picture, so each row's place is asked of at()
    // instead of stepping forward from `first`.
    for (int ty = 1; ty < height; ++ty) std::memcpy(at(column, raster_row + ty), first, bytes);
}

// The 8-bit case in one pass, row by row.
void Film::store_tile8(int column, int raster_row, int width, int height, const Rgba* pixels, bool unpremultiply) {
    // encode_pixels is given a row as a plain run of floats, which padding inside Rgba would
    // break.
    static_assert(sizeof(Rgba) == 4 * sizeof(float), "a tile's pixels are four packed floats");
    const int channels = settings_.channels;
    for (int ty = 0; ty < height; ++ty) {
        const Rgba* row = pixels + static_cast<std::size_t>(ty) * width;
        quantise8_->encode_pixels(&row[0].r, static_cast<std::size_t>(width), channels, unpremultiply,
                                  at(column, raster_row + ty));
    }
}

unsigned char* Film::at(int column, int raster_row) {
    // Pictures are stored top row first; raster y grows upward.
    int row = settings_.height - 1 - raster_row;
    if (settings_.band_rows > 0) {
        // Band by band from the top of the tile grid, kBandsHeld in turn.
        const int grid_row = row + grid_pad_;
        // With tile side and bands of 32 rows and height 100, the grid has 128 rows and the pad is
        // 28. Raster row 99 is grid row 28, held at row 28; raster row 0 is grid row 127, in band
        // 3, held at 3 % 3 * 32 + 31 = 31. That is also where raster row 96 of band 0 was.
        row = (grid_row / settings_.band_rows % kBandsHeld) * settings_.band_rows + grid_row % settings_.band_rows;
    }
    return memory_.data() + row_bytes_ * static_cast<std::size_t>(row) +
           static_cast<std::size_t>(column) * settings_.channels * sample_bytes(settings_.type);
}

int Film::bands() const {
    if (settings_.band_rows <= 0) return 0;
    return (settings_.height + grid_pad_ + settings_.band_rows - 1) / settings_.band_rows;
}

void Film::band_rows(int k, int& first, int& end) const {
    const int grid_rows = settings_.height + grid_pad_;
    // Band 0 is cut at the picture's top and the last band at raster row 0. With height 100 and a
    // grid of 128, bands of 32 rows are [96, 100), [64, 96), [32, 64) and [0, 32).
    end = std::min(settings_.height, grid_rows - k * settings_.band_rows);
    first = std::max(0, grid_rows - (k + 1) * settings_.band_rows);
}

void Film::band_done(int k) {
    int first = 0, end = 0;
    band_rows(k, first, end);
    const int top_row = settings_.height - end; // of the picture
    const int grid_row = top_row + grid_pad_;
    // Band 0 starts below the padding rows, which are never stored: in the example of height 100
    // its 4 rows begin at held row 28. A band's rows are contiguous, so one view covers them.
    const std::size_t held = static_cast<std::size_t>((k % kBandsHeld) * settings_.band_rows + grid_row % settings_.band_rows);
    // The view points into the film's own memory, so the receiver must finish with it, or copy it,
    // before band k + 3 is stored.
    if (take_band_) take_band_(rows_view(memory_.data() + row_bytes_ * held, end - first));
}

ImageView Film::view() const {
    if (settings_.band_rows > 0) throw std::logic_error("a film in bands holds no whole picture");
    return rows_view(memory_.data(), settings_.height);
}

ImageView Film::rows_view(const unsigned char* data, int rows) const {
    ImageView v;
    v.width = settings_.width;
    v.height = rows;
    v.channels = settings_.channels;
    v.type = settings_.type;
    v.data = data;
    v.row_stride = row_bytes_;
    // Holds for a band as well: past its last row lie either other held rows or the padding at the
    // end of the memory.
    v.readable_after = kReadableAfter;
    v.alpha_associated = settings_.type == SampleType::f32;
    v.transfer = settings_.encoding.space.curve.kind == TransferCurve::srgb ? Transfer::srgb : Transfer::linear;
    return v;
}

} // namespace korvalx::render
