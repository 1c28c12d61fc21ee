// SPDX-License-Identifier: Apache-2.0
// The picture being rendered, in the form its file stores: finished tiles
// are encoded into it on the render threads, so writing it is only the
// file's own encoding.
#ifndef KORVALX_RENDER_FILM_FILM_H
#define KORVALX_RENDER_FILM_FILM_H

#include "io/colour.h"
#include "env/environment.h"
#include "io/image.h"

#include <functional>
#include <memory>

namespace korvalx::render {

struct FilmSettings {
    int width = 0, height = 0;
    SampleType type = SampleType::f32; // u8, u16 or f32
    int channels = 4;                  // 3: colour over black, no alpha
    OutputEncoding encoding;           // float: linear premultiplied unless a colour space says otherwise
    // More than 0: the film holds three bands of this many rows (a
    // multiple of the tile side) rather than the whole picture, each handed
    // on once rendered (see Film::band_done), for a file written as its
    // lines come.
    int band_rows = 0;
};

class Film {
  public:
    // Throws std::bad_alloc; nothing is cleared, every pixel is written by a
    // tile. With `touch_now`, the film's pages are faulted in on this thread
    // first (see PixelMemory::touch_pages).
    explicit Film(const FilmSettings& settings, bool touch_now = false);
    // `pixels`: `width` x `height` linear premultiplied values of the tile
    // whose lower-left pixel is (`column`, `raster_row`) in raster space (y
    // up), its rows bottom first. Called from any thread, for disjoint tiles.
    void store_tile(int column, int raster_row, int width, int height, Rgba* pixels);
    // The same bytes as store_tile of a tile whose pixels are all `value`:
    // its first row stored from `row` (room for `width` pixels), then
    // copied into the others, as every encoding treats each row alike.
    void store_uniform_tile(int column, int raster_row, int width, int height, const Rgba& value, Rgba* row);
    // The whole picture; a film in bands has none (std::logic_error).
    ImageView view() const;
    const FilmSettings& settings() const { return settings_; }
    // In bands: whole rows of tiles each, counted from the top of the tile
    // grid (the picture's top row of tiles may stand out past its top),
    // band k's rows handed on and done with before band k + 3's are
    // stored, as its memory is theirs.
    static constexpr int kBandsHeld = 3;
    bool banded() const { return settings_.band_rows > 0; }
    int bands() const;
    // Band `k`'s raster rows (y up), [first, end): multiples of the tile
    // side but at the picture's top.
    void band_rows(int k, int& first, int& end) const;
    // Band `k`'s rows, top first, handed to what send_bands_to names.
    void band_done(int k);
    void send_bands_to(std::function<void(const ImageView&)> take) { take_band_ = std::move(take); }
    void abandon() { memory_.abandon(); }

  private:
    void store_tile8(int column, int raster_row, int width, int height, const Rgba* pixels, bool unpremultiply);
    // Where the pixel at `column`, `raster_row` (raster space, y up) is stored.
    unsigned char* at(int column, int raster_row);
    ImageView rows_view(const unsigned char* data, int rows) const;
    FilmSettings settings_;
    std::size_t row_bytes_;
    int grid_pad_ = 0; // in bands: rows of the top tile row past the picture's top
    std::function<void(const ImageView&)> take_band_;
    // Bytes kept past the last row held, so that the video writer's
    // conversion (libswscale, which reads its rows in vectors past their
    // end) reads the picture in place rather than a padded copy of it.
    static constexpr std::size_t kReadableAfter = 256;
    PixelMemory memory_;
    std::unique_ptr<Quantiser8> quantise8_;
};

} // namespace korvalx::render

#endif
