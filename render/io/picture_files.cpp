// SPDX-License-Identifier: Apache-2.0
#include "io/picture_files.h"

#include "console.h"
#include "messages.h"
#include "io/modules.h"
#include "io/png.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <stdexcept>

namespace korvalx::render {
namespace {

std::string lower_extension(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// A PNG signature with its line ends or high bit changed on the way (a
// transfer in text mode): still a PNG file, which no other reader knows.
bool damaged_png_signature(const unsigned char* bytes, std::size_t size) {
    return size >= 4 && std::memcmp(bytes + 1, "PNG", 3) == 0 && !looks_like_png(bytes, size);
}

bool looks_like_exr(const unsigned char* bytes, std::size_t size) {
    return size >= 4 && bytes[0] == 0x76 && bytes[1] == 0x2f && bytes[2] == 0x31 && bytes[3] == 0x01;
}

} // namespace

PictureFormat output_format(const std::string& path) {
    const std::string ext = lower_extension(path);
    if (ext == ".png") return PictureFormat::png;
    if (ext == ".exr") return PictureFormat::exr;
    if (ext == ".tif" || ext == ".tiff") return PictureFormat::tiff;
    if (ext == ".jpg" || ext == ".jpeg") return PictureFormat::jpeg;
    throw std::invalid_argument("-o " + shown(path) + ": unknown picture format '" + shown(ext) +
                                "'; use .png, .exr, .tif or .jpg");
}

SampleType stored_type(PictureFormat format) {
    switch (format) {
    case PictureFormat::exr: return SampleType::f32;
    case PictureFormat::tiff: return SampleType::u16;
    default: return SampleType::u8;
    }
}

int stored_channels(PictureFormat format) { return format == PictureFormat::jpeg ? 3 : 4; }

const char* extension_of(PictureFormat format) {
    switch (format) {
    case PictureFormat::exr: return ".exr";
    case PictureFormat::tiff: return ".tif";
    case PictureFormat::jpeg: return ".jpg";
    default: return ".png";
    }
}

bool peek_picture_size(const InputFile& file, int& width, int& height) {
    unsigned char start[24] = {0};
    const ssize_t got = pread(file.fd(), start, sizeof start, 0);
    return got == static_cast<ssize_t>(sizeof start) && png_size(start, sizeof start, width, height);
}

RgbaImage read_picture(const InputFile& file, const std::string& flag, std::uint64_t max_pixels, TaskRunner& tasks,
                       const std::string& layer) {
    const std::string where = flag + " " + shown(file.path()) + ": ";
    RgbaImage image;
    const PixelAllocator allocate = [&](const ImageHeader& header) -> unsigned char* {
        const std::uint64_t pixels = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
        const std::string size = std::to_string(header.width) + "x" + std::to_string(header.height);
        if (header.width < 1 || header.height < 1) throw std::runtime_error("claims an empty image (" + size + ")");
        if (pixels > max_pixels) {
            throw std::runtime_error("claims " + size + " pixels (" + std::to_string(pixels) +
                                     "), more than --max-env-pixels " + std::to_string(max_pixels) +
                                     "; raise it to read this image");
        }
        image.header = header;
        try {
            image.memory = PixelMemory(static_cast<std::size_t>(pixels) * 4 * sample_bytes(header.type),
                                       decoded_access(header.type));
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("not enough memory for its " + size + " " + sample_type_name(header.type) +
                                     " pixels");
        }
        return image.memory.data();
    };
    unsigned char magic[8] = {0};
    const ssize_t got = pread(file.fd(), magic, sizeof magic, 0);
    const std::size_t magic_size = got > 0 ? static_cast<std::size_t>(got) : 0;
    try {
        if (magic_size == 0) throw std::runtime_error("is empty");
        if (damaged_png_signature(magic, magic_size)) {
            throw std::runtime_error("has a damaged PNG signature (was it copied as text?)");
        }
        if (looks_like_png(magic, magic_size)) {
            if (!layer.empty()) throw std::runtime_error("no layer '" + shown(layer) + "' (--env-layer); a PNG file has none");
            // The file itself is read whole; the limit only stops a file far
            // larger than any image it may claim.
            const std::uint64_t limit = std::max<std::uint64_t>(1ull << 30, max_pixels * 9);
            const std::vector<unsigned char> bytes = file.read_all(flag, limit);
            image.header = read_png(bytes.data(), bytes.size(), allocate, tasks.threads() == 1);
        } else {
            ImageFormatModule& module = image_module(looks_like_exr(magic, magic_size) ? "exr" : "oiio");
            const LibraryCall call(flag + " " + shown(file.path()) + ": crashed while decoding it");
            ReadSettings settings;
            settings.layer = layer;
            image.header = module.read(file.fd(), file.path(), settings, allocate, tasks);
        }
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(where + "not enough memory to decode it");
    } catch (const std::length_error&) {
        // A size claimed in the file beyond what a container can hold.
        throw std::runtime_error(where + "not enough memory to decode it");
    } catch (const std::exception& e) {
        const std::string what = e.what();
        // Messages from read_all already name the flag and the file.
        if (what.rfind(flag + " ", 0) == 0) throw;
        throw std::runtime_error(where + first_line(what));
    }
    if (image.memory.size() == 0) throw std::runtime_error(where + "has no pixels");
    return image;
}

void encode_picture(PictureFormat format, const ImageView& image, const WriteSettings& settings, TaskRunner& tasks,
                    ByteSink& sink) {
    switch (format) {
    case PictureFormat::png: write_png(image, image.transfer == Transfer::srgb, tasks, sink); break;
    case PictureFormat::exr: image_module("exr").write(".exr", image, settings, tasks, sink); break;
    case PictureFormat::tiff: image_module("oiio").write(".tif", image, settings, tasks, sink); break;
    case PictureFormat::jpeg: image_module("oiio").write(".jpg", image, settings, tasks, sink); break;
    }
}

void write_picture(const OutputPath& output, PictureFormat format, const ImageView& image,
                   const WriteSettings& settings, TaskRunner& tasks) {
    AtomicFile file(output);
    try {
        encode_picture(format, image, settings, tasks, file);
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what.rfind("-o ", 0) == 0) throw;
        throw std::runtime_error("-o " + shown(output.given) + ": cannot write the picture: " + first_line(what));
    }
    file.commit();
}

} // namespace korvalx::render
