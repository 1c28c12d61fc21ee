// SPDX-License-Identifier: Apache-2.0
// Reading an environment picture and writing the rendered one, whatever
// their format: PNG here, OpenEXR and the rest through their modules.
#ifndef KORVALX_RENDER_IO_PICTURE_FILES_H
#define KORVALX_RENDER_IO_PICTURE_FILES_H

#include "io/atomic_file.h"
#include "io/format_module.h"
#include "io/image.h"
#include "io/input_file.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvalx::render {

enum class PictureFormat { png, exr, tiff, jpeg, html };

// From the extension of an output name (case does not matter); throws
// std::invalid_argument "-o NAME: unknown picture format ..." otherwise.
PictureFormat output_format(const std::string& path);
SampleType stored_type(PictureFormat format);   // what the file holds: u8, u16 or f32
int stored_channels(PictureFormat format);      // 3 for JPEG (no alpha), else 4
const char* extension_of(PictureFormat format); // ".png", ".exr", ".tif", ".jpg", ".html"

// The first image of `file` as RGBA, decoded straight into its final
// memory. An image whose header claims more than `max_pixels` pixels is
// refused before anything is allocated, and `check_header`, when given,
// sees the header then too and may throw to refuse it. A PNG is read up to
// its end chunk, never past it, and no further than its header's size
// allows. Throws std::runtime_error "FLAG FILE: reason".
// `layer`: the layer of a layered file to read (--env-layer), empty as
// the modules choose; a file without layers (PNG) has none of that name.
RgbaImage read_picture(const InputFile& file, const std::string& flag, std::uint64_t max_pixels, TaskRunner& tasks,
                       const std::string& layer = "", const std::function<void(const ImageHeader&)>& check_header = {});

// The size a picture file says it has, read from its first bytes where the
// format allows (PNG); false when it does not, or the bytes are not that.
bool peek_picture_size(const InputFile& file, int& width, int& height);

// Encodes `image` in `format` into `sink`; a preview page (html) names its
// master `page_name`.
void encode_picture(PictureFormat format, const ImageView& image, const WriteSettings& settings, TaskRunner& tasks,
                    ByteSink& sink, const std::string& page_name = {});

// Encodes into a temporary file and renames it over `output`; throws
// std::runtime_error "-o NAME: reason", leaving any existing file as it was.
void write_picture(const OutputPath& output, PictureFormat format, const ImageView& image,
                   const WriteSettings& settings, TaskRunner& tasks);

// Whether a picture of `format` with `settings` is written a band of lines
// at a time (PictureBands): an OpenEXR file in ZIP or ZIPS.
bool written_in_bands(PictureFormat format, const WriteSettings& settings);

// A picture written as its lines are done, top first, into a temporary
// file that commit() renames over `output`: the file write_picture gives
// of the same pixels. Only where written_in_bands. Destroyed uncommitted,
// it leaves any existing file as it was. Throws std::runtime_error
// "-o NAME: cannot write the picture: reason".
class PictureBands {
  public:
    PictureBands(const OutputPath& output, PictureFormat format, const WriteSettings& settings, int width, int height,
                 int channels, SampleType type, TaskRunner& tasks);
    // The picture's next lines.
    void write(const ImageView& lines);
    // After the last line.
    void commit();

  private:
    template <typename Step> void guarded(const Step& step);
    std::string given_;
    AtomicFile file_;
    std::unique_ptr<LineWriter> lines_; // after file_: it writes into it, and goes first
};

} // namespace korvalx::render

#endif
