// SPDX-License-Identifier: Apache-2.0
#include "io/picture_files.h"

#include "console.h"
#include "messages.h"
#include "io/modules.h"
#include "io/png/png.h"
#include "io/preview_page.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace korvalx::render {
namespace {

std::string lower_extension(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "shots.v2/frame" has no extension, while
    // "shots.v2/Frame.TIFF" gives ".tiff".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    // Taken as unsigned char because tolower is undefined for the negative values a plain char can
    // hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// A PNG signature with its line ends or high bit changed on the way (a
// transfer in text mode): still a PNG file, which no other reader knows.
bool damaged_png_signature(const unsigned char* bytes, std::size_t size) {
    // Byte 0 is left out of the comparison, since losing its high bit turns 0x89 into 0x09; an
    // intact signature is excluded last.
    return size >= 4 && std::memcmp(bytes + 1, "PNG", 3) == 0 && !looks_like_png(bytes, size);
}

bool looks_like_exr(const unsigned char* bytes, std::size_t size) {
    return size >= 4 && bytes[0] == 0x76 && bytes[1] == 0x2f && bytes[2] == 0x31 && bytes[3] == 0x01;
}

std::uint32_t be32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The most bytes a PNG of the size and layout its IHDR chunk (in `start`,
// 33 bytes) gives may hold before its end chunk: its rows stored at worst
// twice over (a deflate stream is never that much larger than its data),
// and room for the ancillary chunks (profiles, text).
std::uint64_t png_most_bytes(const unsigned char* start) {
    const std::uint64_t width = be32(start + 16), height = be32(start + 20);
    const unsigned depth = start[24], colour_type = start[25];
    const unsigned channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
    const std::uint64_t row = (width * channels * std::max(depth, 1u) + 7) / 8 + 1;
    // Interlaced, each of the seven passes adds a filter byte a row.
    const std::uint64_t rows = row * height + 7 * height;
    return 2 * rows + (std::uint64_t{64} << 20);
}

// A PNG file up to the end of its IEND chunk (whatever follows is never
// read), and no more than a picture of its header's size can hold; where
// the file ends first, what there is, for the reader to call truncated.
std::vector<unsigned char> read_png_file(const InputFile& file, const std::string& flag, const unsigned char* start,
                                         int width, int height) {
    const std::uint64_t most = png_most_bytes(start);
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(file.size(), most)));
    constexpr std::size_t kSignatureBytes = 8;
    std::uint64_t chunk = kSignatureBytes; // where the next chunk starts
    std::uint64_t end = 0;                 // where the IEND chunk ends, once found
    for (;;) {
        // Whole chunks while their headers are in: the first one not yet
        // read in full decides how far to read.
        while (end == 0 && chunk + 8 <= bytes.size()) {
            const std::uint64_t length = be32(bytes.data() + chunk);
            const std::uint64_t next = chunk + 12 + length;
            if (std::memcmp(bytes.data() + chunk + 4, "IEND", 4) == 0) end = next;
            else chunk = next;
        }
        if (end != 0 && bytes.size() >= end) {
            bytes.resize(static_cast<std::size_t>(end));
            return bytes;
        }
        if (bytes.size() >= most) {
            throw std::runtime_error(flag + " " + shown(file.path()) + ": holds more than a " + std::to_string(width) +
                                     "x" + std::to_string(height) + " PNG can before its end chunk (IEND)");
        }
        // Within the size the file had when opened (as a whole read is): a
        // file that grew meanwhile is parsed as far as that.
        const std::size_t have = bytes.size();
        if (have >= file.size()) return bytes;
        const std::size_t want = static_cast<std::size_t>(
            std::min({std::uint64_t{4} << 20, most - have, file.size() - have}));
        bytes.resize(have + want);
        ssize_t n;
        do {
            n = pread(file.fd(), bytes.data() + have, want, static_cast<off_t>(have));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int error = errno;
            throw std::runtime_error(flag + " " + shown(file.path()) + ": cannot read: " + system_reason(error));
        }
        bytes.resize(have + static_cast<std::size_t>(n));
        if (n == 0) return bytes; // the file ended early (it shrank)
    }
}

} // namespace

PictureFormat output_format(const std::string& path) {
    const std::string ext = lower_extension(path);
    if (ext == ".png") return PictureFormat::png;
    if (ext == ".exr") return PictureFormat::exr;
    if (ext == ".tif" || ext == ".tiff") return PictureFormat::tiff;
    if (ext == ".jpg" || ext == ".jpeg") return PictureFormat::jpeg;
    if (ext == ".html" || ext == ".htm") return PictureFormat::html;
    throw std::invalid_argument("-o " + shown(path) + ": unknown picture format '" + shown(ext) +
                                "'; use .png, .exr, .tif, .jpg or .html (the dome preview page)");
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
    case PictureFormat::html: return ".html";
    default: return ".png";
    }
}

// 24 bytes reach just to the end of the IHDR height: signature 8, chunk length and type 8, width
// 4, height 4. A shorter file gives false, and on false `width` and `height` keep their values.
bool peek_picture_size(const InputFile& file, int& width, int& height) {
    unsigned char start[24] = {0};
    const ssize_t got = pread(file.fd(), start, sizeof start, 0);
    return got == static_cast<ssize_t>(sizeof start) && png_size(start, sizeof start, width, height);
}

RgbaImage read_picture(const InputFile& file, const std::string& flag, std::uint64_t max_pixels, TaskRunner& tasks,
                       const std::string& layer, const std::function<void(const ImageHeader&)>& check_header) {
    const std::string where = flag + " " + shown(file.path()) + ": ";
    RgbaImage image;
    const auto check_size = [&](int width, int height) {
        const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        if (width < 1 || height < 1) throw std::runtime_error("claims an empty image (" + size + ")");
        if (pixels > max_pixels) {
            throw std::runtime_error("claims " + size + " pixels (" + std::to_string(pixels) +
                                     "), more than --max-env-pixels " + std::to_string(max_pixels) +
                                     "; raise it to read this image");
        }
    };
    const PixelAllocator allocate = [&](const ImageHeader& header) -> unsigned char* {
        check_size(header.width, header.height);
        if (check_header) check_header(header);
        const std::uint64_t pixels = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
        const std::string size = std::to_string(header.width) + "x" + std::to_string(header.height);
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
        unsigned char start[33] = {0};
        int width = 0, height = 0;
        if (looks_like_png(magic, magic_size) && !layer.empty()) {
            throw std::runtime_error("no layer '" + shown(layer) + "' (--env-layer); a PNG file has none");
        }
        if (looks_like_png(magic, magic_size) &&
            pread(file.fd(), start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
            png_size(start, sizeof start, width, height)) {
            // Its header's size is checked before anything else is read.
            check_size(width, height);
            const std::vector<unsigned char> bytes = read_png_file(file, flag, start, width, height);
            image.header = read_png(bytes.data(), bytes.size(), allocate, tasks.threads() == 1);
        } else if (looks_like_png(magic, magic_size)) {
            // Too short for its header, or a damaged one: the reader says
            // which from the first bytes.
            std::vector<unsigned char> bytes(4096);
            const ssize_t n = pread(file.fd(), bytes.data(), bytes.size(), 0);
            bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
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
                    ByteSink& sink, const std::string& page_name) {
    switch (format) {
    case PictureFormat::png: write_png(image, image.transfer == Transfer::srgb, tasks, sink); break;
    case PictureFormat::exr: image_module("exr").write(".exr", image, settings, tasks, sink); break;
    case PictureFormat::tiff: image_module("oiio").write(".tif", image, settings, tasks, sink); break;
    case PictureFormat::jpeg: image_module("oiio").write(".jpg", image, settings, tasks, sink); break;
    case PictureFormat::html: write_preview_page(image, {page_name, settings.page_fov_degrees}, tasks, sink); break;
    }
}

void write_picture(const OutputPath& output, PictureFormat format, const ImageView& image,
                   const WriteSettings& settings, TaskRunner& tasks) {
    AtomicFile file(output);
    try {
        const std::size_t slash = output.given.rfind('/');
        encode_picture(format, image, settings, tasks, file,
                       slash == std::string::npos ? output.given : output.given.substr(slash + 1));
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what.rfind("-o ", 0) == 0) throw;
        throw std::runtime_error("-o " + shown(output.given) + ": cannot write the picture: " + first_line(what));
    }
    file.commit();
}

bool written_in_bands(PictureFormat format, const WriteSettings& settings) {
    return format == PictureFormat::exr && image_module("exr").writes_lines(".exr", settings);
}

template <typename Step> void PictureBands::guarded(const Step& step) {
    try {
        step();
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what.rfind("-o ", 0) == 0) throw;
        throw std::runtime_error("-o " + shown(given_) + ": cannot write the picture: " + first_line(what));
    }
}

PictureBands::PictureBands(const OutputPath& output, PictureFormat format, const WriteSettings& settings, int width,
                           int height, int channels, SampleType type, TaskRunner& tasks)
    : given_(output.given), file_(output) {
    if (format != PictureFormat::exr) throw std::logic_error("only OpenEXR pictures are written in bands");
    ImageView picture;
    picture.width = width;
    picture.height = height;
    picture.channels = channels;
    picture.type = type;
    guarded([&] { lines_ = image_module("exr").write_lines(".exr", picture, settings, tasks, file_); });
}

void PictureBands::write(const ImageView& lines) {
    guarded([&] { lines_->write(lines); });
}

void PictureBands::commit() {
    guarded([&] { lines_->finish(); });
    lines_.reset();
    file_.commit();
}

} // namespace korvalx::render
