// SPDX-License-Identifier: Apache-2.0
// Image formats that korvalx-render reaches through a library of their own,
// each built as a module beside the command and opened with dlopen only when
// a file of that kind is read or written: OpenEXR (korvalx-exr.so) and
// OpenImageIO for everything else it reads (korvalx-oiio.so), and
// OpenColorIO for named colour spaces (korvalx-ocio.so). The command itself
// links none of them, so starting it costs only what the job needs.
//
// Modules are built from this tree with the same compiler as the command, so
// C++ types and exceptions cross between them; errors are thrown as
// std::runtime_error whose text names the reason, not the file (the caller
// adds the flag and the file).
#ifndef KORVALX_RENDER_IO_FORMAT_MODULE_H
#define KORVALX_RENDER_IO_FORMAT_MODULE_H

#include "io/image.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalx::render {

struct ReadSettings {
    // The layer to read (--env-layer); empty: as channel_layers.h chooses.
    std::string layer;
};

struct WriteSettings {
    // OpenEXR compression by name: none, rle, zips, zip, piz, pxr24, b44, b44a, dwaa, dwab.
    std::string exr_compression = "zip";
    int jpeg_quality = 95;
    // A preview page's (-o NAME.html): the lens's field of view, which the
    // page shows its master at; NaN where it is not known.
    double page_fov_degrees = std::numeric_limits<double>::quiet_NaN();
};

// A picture written as its lines are done, top first, a band at a time,
// so that the whole picture is never held: the file is the one write()
// gives of the same pixels, whatever the bands.
class LineWriter {
  public:
    virtual ~LineWriter() = default;
    // The picture's next `lines.height` lines (of its width, channels and
    // type), after those given before.
    virtual void write(const ImageView& lines) = 0;
    // After the last line: the file complete in the sink.
    virtual void finish() = 0;
};

class ImageFormatModule {
  public:
    virtual ~ImageFormatModule() = default;
    // The picture of the file (the layer channel_layers.h chooses, at full
    // resolution), as RGBA: grey is copied to R, G and B, a missing alpha is
    // opaque, other channels are left out (header.channel_note says so).
    // `fd` is open on the regular file `path` at offset 0; the module may
    // read either.
    virtual ImageHeader read(int fd, const std::string& path, const ReadSettings& settings,
                             const PixelAllocator& allocate, TaskRunner& tasks) = 0;
    ImageHeader read(int fd, const std::string& path, const PixelAllocator& allocate, TaskRunner& tasks) {
        return read(fd, path, ReadSettings{}, allocate, tasks);
    }
    // Encodes `image` in the format of `extension` (".exr", ".tif", ".jpg", ...).
    virtual void write(const std::string& extension, const ImageView& image, const WriteSettings& settings,
                       TaskRunner& tasks, ByteSink& sink) = 0;
    // Whether the format of `extension` with `settings` is written a band
    // of lines at a time (write_lines) as well as whole (write()).
    virtual bool writes_lines(const std::string& /*extension*/, const WriteSettings& /*settings*/) { return false; }
    // Where writes_lines: a writer of a picture of `picture`'s size,
    // channels and type (its pixels unused) into `sink`, taking its lines
    // in bands; elsewhere std::logic_error.
    virtual std::unique_ptr<LineWriter> write_lines(const std::string& /*extension*/, const ImageView& /*picture*/,
                                                    const WriteSettings& /*settings*/, TaskRunner& /*tasks*/,
                                                    ByteSink& /*sink*/) {
        throw std::logic_error("this format is written whole");
    }
};

// Converts RGBA float pixels in place, alpha untouched.
class PixelTransform {
  public:
    virtual ~PixelTransform() = default;
    virtual void apply(float* rgba, std::size_t pixels) const = 0;
};

class ColourConfigModule {
  public:
    virtual ~ColourConfigModule() = default;
    // From the configuration the OCIO environment variable names; throws
    // when there is none or it cannot be read.
    virtual std::vector<std::string> colour_spaces() = 0;
    // The configuration's scene-linear colour space, the renderer's working space.
    virtual std::string scene_linear() = 0;
    virtual std::unique_ptr<PixelTransform> transform(const std::string& from, const std::string& to) = 0;
    // From the scene-linear space through a display's view (an empty name:
    // the configuration's default display, that display's default view).
    // `display` and `view` are set to the names used.
    virtual std::unique_ptr<PixelTransform> display_view(std::string& display, std::string& view) = 0;
};

} // namespace korvalx::render

// Each module exports one of these, returning an object that lives as long
// as the module stays loaded.
extern "C" {
using KorvalxImageModuleEntry = korvalx::render::ImageFormatModule* (*)();
using KorvalxColourModuleEntry = korvalx::render::ColourConfigModule* (*)();
}
#define KORVALX_IMAGE_MODULE_ENTRY "korvalx_image_module_v3"
#define KORVALX_COLOUR_MODULE_ENTRY "korvalx_colour_module_v2"

#endif
