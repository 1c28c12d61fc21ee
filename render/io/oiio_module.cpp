// SPDX-License-Identifier: Apache-2.0
// korvalx-oiio.so: every picture format OpenImageIO reads (TIFF, JPEG,
// Radiance HDR, TGA, BMP, ...), and TIFF, JPEG and whatever else it writes.
// Pictures are decoded straight into the memory the command hands out and
// encoded into memory, so that only the command's own checked writes ever
// touch the disk.
#include "io/channel_layers.h"
#include "io/format_module.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalx::render {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The first line of OpenImageIO's message, without the file's name (the
// caller names the file itself).
std::string oiio_reason(std::string message, const std::string& path) {
    message = message.substr(0, message.find('\n'));
    if (message.find("could not find a format reader") != std::string::npos) {
        return "no format that OpenImageIO knows reads this file";
    }
    if (!path.empty()) {
        for (const std::string& name : {" (\"" + path + "\")", " \"" + path + "\"", "\"" + path + "\"", path}) {
            for (std::size_t at; (at = message.find(name)) != std::string::npos;) message.erase(at, name.size());
        }
    }
    return message.empty() ? "OpenImageIO failed without saying why" : message;
}

bool multiply_fits(std::size_t a, std::size_t b, std::size_t& product) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return false;
    product = a * b;
    return true;
}

int pool_threads(const TaskRunner& tasks) {
    return static_cast<int>(std::clamp(tasks.threads(), 1u, 1024u));
}

SampleType sample_type_of(OIIO::TypeDesc format) {
    if (format == OIIO::TypeDesc::UINT8) return SampleType::u8;
    if (format == OIIO::TypeDesc::UINT16) return SampleType::u16;
    if (format == OIIO::TypeDesc::HALF) return SampleType::f16;
    return SampleType::f32;
}

OIIO::TypeDesc type_desc_of(SampleType type) {
    switch (type) {
    case SampleType::u8: return OIIO::TypeDesc::UINT8;
    case SampleType::u16: return OIIO::TypeDesc::UINT16;
    case SampleType::f16: return OIIO::TypeDesc::HALF;
    case SampleType::f32: break;
    }
    return OIIO::TypeDesc::FLOAT;
}

// The file channel read into each of R, G, B, A (-1: filled), by the rule
// the OpenEXR module follows too (channel_layers.h), on the first image
// alone: OpenImageIO's further images are pages and frames, not layers.
struct ChannelPlaces {
    std::array<int, 4> source{-1, -1, -1, -1};
    bool grey = false;
    std::string note;
    // Channels 0 to count - 1 land in R, G, B, A as they are, and complete_pixels
    // finishes the pixel: how every picture whose channels are named as
    // usual (or not at all) is read, in one call.
    int in_order = 0;
};

ChannelPlaces places_of(const OIIO::ImageSpec& layout, const std::string& layer) {
    if (layout.nchannels <= 0) return {}; // refused by describe
    FilePart part;
    for (int c = 0; c < layout.nchannels; ++c) {
        const auto at = static_cast<std::size_t>(c);
        std::string name = at < layout.channelnames.size() ? layout.channelnames[at] : std::string();
        if (name.empty()) name = "channel" + std::to_string(c);
        part.channels.push_back({name});
    }
    const ChannelChoice choice = choose_channels({part}, layer);
    ChannelPlaces places;
    places.grey = choice.grey;
    places.note = choice.note;
    for (std::size_t i = 0; i < 4; ++i) {
        if (choice.source[i].empty()) continue;
        // The first of that name, as the choice found it.
        for (int c = layout.nchannels - 1; c >= 0; --c)
            if (part.channels[static_cast<std::size_t>(c)].name == choice.source[i]) places.source[i] = c;
    }
    const std::array<int, 4>& s = places.source;
    const int used = static_cast<int>(choice.used.size());
    const bool rgb_in_order = !places.grey && used >= 3 && s[0] == 0 && s[1] == 1 && s[2] == 2 &&
                              (used == 3 ? s[3] < 0 : s[3] == 3);
    const bool grey_in_order = places.grey && s[0] == 0 && (used == 1 ? s[3] < 0 : s[3] == 1);
    places.in_order = rgb_in_order || grey_in_order ? used : 0;
    return places;
}

// One type for every channel used: the file's, when they all share one
// that the command keeps, float otherwise.
SampleType delivered_type(const OIIO::ImageSpec& layout, const ChannelPlaces& places) {
    if (layout.channelformats.empty()) return sample_type_of(layout.format);
    std::vector<OIIO::TypeDesc> used;
    for (const int c : places.source)
        if (c >= 0) {
            const auto at = static_cast<std::size_t>(c);
            used.push_back(at < layout.channelformats.size() ? layout.channelformats[at] : layout.format);
        }
    for (const OIIO::TypeDesc& type : used)
        if (type != used.front()) return SampleType::f32;
    return used.empty() ? sample_type_of(layout.format) : sample_type_of(used.front());
}

ColourTag colour_of(const OIIO::ImageSpec& layout, const std::string& format_name) {
    ColourTag tag;
    // Primaries as the OpenEXR module reports them, from the attribute
    // OpenImageIO gives them in (an EXR's chromaticities).
    if (const OIIO::ParamValue* p = layout.find_attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8))) {
        tag.has_chromaticities = true;
        for (std::size_t i = 0; i < 8; ++i) tag.chromaticities[i] = static_cast<const float*>(p->data())[i];
    }
    const std::string space = layout.get_string_attribute("oiio:ColorSpace");
    // RGBE pixels are linear light by the format's definition.
    const bool radiance = format_name == "hdr";
    if (space.empty()) {
        if (radiance) {
            tag.transfer = Transfer::linear;
            tag.name = "Radiance HDR";
        }
        return tag;
    }
    tag.name = "oiio:ColorSpace " + space;
    float gamma = 0.0f;
    const char* digits = space.c_str() + 5;
    const char* end = space.c_str() + space.size();
    if (space == "sRGB") {
        tag.transfer = Transfer::srgb;
    } else if (space == "Linear" || space == "linear" || space == "scene_linear" || space == "lin_srgb" || radiance) {
        tag.transfer = Transfer::linear;
    } else if (space.compare(0, 5, "Gamma") == 0 && space.size() > 5 &&
               std::from_chars(digits, end, gamma).ptr == end && std::isfinite(gamma) && gamma > 0.0f) {
        tag.transfer = Transfer::gamma;
        tag.gamma = gamma;
    }
    return tag;
}

ImageHeader describe(const OIIO::ImageSpec& layout, const std::string& format_name, const ChannelPlaces& places) {
    if (layout.deep) throw std::runtime_error("deep images are not supported");
    if (layout.depth > 1) throw std::runtime_error("volume images are not supported");
    if (layout.width <= 0 || layout.height <= 0 || layout.nchannels <= 0) {
        throw std::runtime_error("no pixels: " + std::to_string(layout.width) + " x " + std::to_string(layout.height) +
                                 " with " + std::to_string(layout.nchannels) + " channels");
    }
    ImageHeader header;
    header.width = layout.width;
    header.height = layout.height;
    header.file_channels = layout.nchannels;
    header.type = delivered_type(layout, places);
    header.has_alpha = places.source[3] >= 0;
    header.alpha_associated = header.has_alpha && layout.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    header.colour = colour_of(layout, format_name);
    header.channel_note = places.note;
    std::size_t bytes = 0;
    if (!multiply_fits(static_cast<std::size_t>(header.width), static_cast<std::size_t>(header.height), bytes) ||
        !multiply_fits(bytes, 4 * sample_bytes(header.type), bytes)) {
        throw std::runtime_error("image of " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                                 " pixels is too large to address");
    }
    return header;
}

// Grey, grey + alpha and RGB were decoded into the first samples of each
// RGBA pixel; each pixel is completed from its own first samples, so the
// expansion works in place.
template <typename Sample>
void complete_rows(unsigned char* pixels, const ImageHeader& header, int used, Sample opaque, TaskRunner& tasks) {
    const std::size_t row_bytes = 4 * sizeof(Sample) * static_cast<std::size_t>(header.width);
    const auto rows = static_cast<std::size_t>(header.height);
    const std::size_t bands = std::min<std::size_t>(rows, std::size_t{4} * std::max(1u, tasks.threads()));
    tasks.run(bands, [&](std::size_t band) {
        for (std::size_t y = rows * band / bands; y < rows * (band + 1) / bands; ++y) {
            auto* p = reinterpret_cast<Sample*>(pixels + row_bytes * y);
            for (int x = 0; x < header.width; ++x, p += 4) {
                const Sample alpha = used == 2 ? p[1] : opaque;
                if (used <= 2) p[1] = p[2] = p[0];
                p[3] = alpha;
            }
        }
    });
}

// Channels read one by one into their places: the places no channel was
// read into are filled (colour 0, alpha opaque; G and B from R for grey).
template <typename Sample>
void fill_rows(unsigned char* pixels, const ImageHeader& header, const ChannelPlaces& places, Sample opaque,
               TaskRunner& tasks) {
    const std::size_t row_bytes = 4 * sizeof(Sample) * static_cast<std::size_t>(header.width);
    const auto rows = static_cast<std::size_t>(header.height);
    const std::size_t bands = std::min<std::size_t>(rows, std::size_t{4} * std::max(1u, tasks.threads()));
    tasks.run(bands, [&](std::size_t band) {
        for (std::size_t y = rows * band / bands; y < rows * (band + 1) / bands; ++y) {
            auto* p = reinterpret_cast<Sample*>(pixels + row_bytes * y);
            for (int x = 0; x < header.width; ++x, p += 4) {
                for (std::size_t i = 0; i < 3; ++i)
                    if (places.source[i] < 0) p[i] = places.grey ? p[0] : Sample{0};
                if (places.source[3] < 0) p[3] = opaque;
            }
        }
    });
}

void complete_pixels(unsigned char* pixels, const ImageHeader& header, const ChannelPlaces& places, TaskRunner& tasks) {
    const int used = places.in_order;
    if (used == 4) return;
    if (used == 0) {
        switch (header.type) {
        case SampleType::u8: fill_rows<std::uint8_t>(pixels, header, places, 0xff, tasks); break;
        case SampleType::u16: fill_rows<std::uint16_t>(pixels, header, places, 0xffff, tasks); break;
        case SampleType::f16: fill_rows<std::uint16_t>(pixels, header, places, 0x3c00 /* 1.0 */, tasks); break;
        case SampleType::f32: fill_rows<float>(pixels, header, places, 1.0f, tasks); break;
        }
        return;
    }
    switch (header.type) {
    case SampleType::u8: complete_rows<std::uint8_t>(pixels, header, used, 0xff, tasks); break;
    case SampleType::u16: complete_rows<std::uint16_t>(pixels, header, used, 0xffff, tasks); break;
    case SampleType::f16: complete_rows<std::uint16_t>(pixels, header, used, 0x3c00 /* 1.0 */, tasks); break;
    case SampleType::f32: complete_rows<float>(pixels, header, used, 1.0f, tasks); break;
    }
}

// The file the command checked, through its descriptor: by the time the
// library opens it, the name may stand for something else (a FIFO swapped
// in would block the read forever). /proc/self/fd/N opens that same file.
std::string same_file_as(int fd, const std::string& path) {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    struct stat opened {}, named {};
    if (fstat(fd, &opened) != 0 || stat(by_descriptor.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        return path; // no /proc
    }
    return by_descriptor;
}

// OpenImageIO 2.4's JPEG reader takes the IPTC block of an APP13
// ("Photoshop 3.0", "8BIM" resource 1028) and each record in it at the
// lengths they claim, reading past the segment when they claim more (the
// oiio fuzz target found it, under AddressSanitizer). Such a file is
// refused before it is opened: what the segments before the picture's
// data claim is checked against what they hold. Empty when sound, or when
// the file is no JPEG.
std::string jpeg_metadata_problem(int fd) {
    constexpr const char* kDamaged = "its IPTC metadata (a Photoshop APP13 segment) claims more than it holds";
    // The file's bytes in blocks, as the walk asks for them.
    std::vector<unsigned char> block(1 << 16);
    off_t block_at = 0;
    std::size_t block_size = 0;
    auto byte = [&](off_t at, int& out) {
        if (at < block_at || at >= block_at + static_cast<off_t>(block_size)) {
            const ssize_t got = pread(fd, block.data(), block.size(), at);
            block_at = at;
            block_size = got > 0 ? static_cast<std::size_t>(got) : 0;
            if (block_size == 0) return false;
        }
        out = block[static_cast<std::size_t>(at - block_at)];
        return true;
    };
    int b0 = 0, b1 = 0;
    if (!byte(0, b0) || !byte(1, b1) || b0 != 0xFF || b1 != 0xD8) return "";
    static const unsigned char kPhotoshop[] = "Photoshop 3.0"; // with its NUL
    off_t at = 2;
    // The segments before the first scan, as libjpeg finds them: bytes
    // that are no marker are skipped up to the next 0xFF and a marker byte.
    for (;;) {
        int v = 0;
        for (;;) {
            if (!byte(at, v)) return "";
            if (v != 0xFF) {
                ++at;
                continue;
            }
            int m = 0;
            if (!byte(at + 1, m)) return "";
            if (m == 0xFF) {
                ++at; // a fill byte
                continue;
            }
            if (m == 0) {
                at += 2;
                continue;
            }
            break;
        }
        int marker = 0, high = 0, low = 0;
        if (!byte(at + 1, marker)) return "";
        if (marker == 0xDA || marker == 0xD9) return "";
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0xD8) {
            at += 2;
            continue;
        }
        if (!byte(at + 2, high) || !byte(at + 3, low)) return "";
        const std::size_t length = static_cast<std::size_t>(high) << 8 | static_cast<std::size_t>(low);
        if (length < 2) return "";
        if (marker == 0xED) {
            std::vector<unsigned char> data(length - 2);
            const ssize_t got = pread(fd, data.data(), data.size(), at + 4);
            const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
            const unsigned char* d = data.data();
            // An empty segment (length 2) holds no Photoshop block; its
            // buffer has no bytes to compare (nor a pointer).
            if (n > 0 && std::memcmp(d, kPhotoshop, std::min(n, sizeof kPhotoshop)) == 0) {
                // "Photoshop 3.0\0", "8BIM", the type (2), padding (4), the size (2).
                if (n < 20) return kDamaged;
                if (std::memcmp(d + 14, "8BIM", 4) == 0 && (d[18] << 8 | d[19]) == 1028) {
                    if (n < 26) return kDamaged;
                    const std::size_t size = static_cast<std::size_t>(d[24]) << 8 | d[25];
                    if (26 + size > n) return kDamaged;
                    // Its records: 0x1C, 1 or 2, the tag, a two-byte size, the bytes.
                    std::size_t i = 26, left = size;
                    while (left > 0) {
                        if (left < 2) return kDamaged;
                        if (d[i] != 0x1C || (d[i + 1] != 1 && d[i + 1] != 2)) break;
                        if (left < 5) return kDamaged;
                        const std::size_t record = static_cast<std::size_t>(d[i + 3]) << 8 | d[i + 4];
                        if (record > left - 5) return kDamaged;
                        i += 5 + record;
                        left -= 5 + record;
                    }
                }
            }
        }
        at += static_cast<off_t>(2 + length);
    }
}

std::unique_ptr<OIIO::ImageInput> open_input(int fd, const std::string& path, const OIIO::ImageSpec& config) {
    const std::string file = same_file_as(fd, path);
    if (file == path) return OIIO::ImageInput::open(path, &config);
    // The format its name says, opened by descriptor; else the format its
    // bytes say.
    const std::size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        auto input = OIIO::ImageInput::create("picture" + path.substr(dot), false, &config);
        OIIO::ImageSpec layout;
        if (input && input->open(file, layout, config)) return input;
        (void)OIIO::geterror();
    }
    return OIIO::ImageInput::open(file, &config);
}

ImageHeader read_picture(int fd, const std::string& path, const ReadSettings& settings, const PixelAllocator& allocate,
                         TaskRunner& tasks) {
    OIIO::ImageSpec config;
    // Colour stays as the file has it; the caller decides what alpha means.
    config.attribute("oiio:UnassociatedAlpha", 1);
    const std::string damaged = jpeg_metadata_problem(fd);
    if (!damaged.empty()) throw std::runtime_error(damaged);
    auto input = open_input(fd, path, config);
    if (!input) throw std::runtime_error(oiio_reason(OIIO::geterror(), same_file_as(fd, path)));
    const OIIO::ImageSpec layout = input->spec();
    const ChannelPlaces places = places_of(layout, settings.layer);
    ImageHeader header = describe(layout, input->format_name(), places);
    // No sample type conversion is asked for (except into float), so the
    // pool decodes strips and tiles in parallel: an 8192 x 4096 16-bit TIFF
    // reads in 0.43 s on 15 threads and 0.66 s on one.
    input->threads(pool_threads(tasks));
    unsigned char* pixels = allocate(header);
    const std::size_t pixel_stride = 4 * sample_bytes(header.type);
    const auto row_stride = static_cast<OIIO::stride_t>(pixel_stride * static_cast<std::size_t>(header.width));
    // OpenImageIO 2.4 reports a strip it could not read (a truncated TIFF)
    // as an error while read_image still says it succeeded.
    const auto read = [&](int first, int end, unsigned char* at) {
        if (!input->read_image(0, 0, first, end, type_desc_of(header.type), at,
                               static_cast<OIIO::stride_t>(pixel_stride), row_stride) ||
            input->has_error()) {
            throw std::runtime_error(oiio_reason(input->geterror(), same_file_as(fd, path)));
        }
    };
    if (places.in_order > 0) {
        read(0, places.in_order, pixels);
    } else {
        for (std::size_t i = 0; i < 4; ++i)
            if (places.source[i] >= 0) read(places.source[i], places.source[i] + 1, pixels + i * sample_bytes(header.type));
    }
    complete_pixels(pixels, header, places, tasks);
    return header;
}

void check_writable(const std::string& extension, const ImageView& image) {
    const bool tiff = extension == ".tif" || extension == ".tiff";
    const bool jpeg = extension == ".jpg" || extension == ".jpeg";
    if (image.channels != 3 && image.channels != 4) {
        throw std::runtime_error("pictures are written from 3 or 4 channels, not " + std::to_string(image.channels));
    }
    if (tiff && image.type == SampleType::f16) {
        throw std::runtime_error("TIFF pictures are written from 8-bit, 16-bit or float samples, not half");
    }
    if (jpeg && (image.type != SampleType::u8 || image.channels != 3)) {
        throw std::runtime_error("JPEG pictures are written from 8-bit RGB without alpha");
    }
    std::size_t row_bytes = 0;
    if (image.width <= 0 || image.height <= 0 || image.data == nullptr ||
        !multiply_fits(sample_bytes(image.type) * static_cast<std::size_t>(image.channels),
                       static_cast<std::size_t>(image.width), row_bytes) ||
        image.row_stride < row_bytes) {
        throw std::runtime_error("no pixels to write, or rows shorter than the picture is wide");
    }
}

void write_picture(const std::string& given_extension, const ImageView& image, const WriteSettings& settings,
                   TaskRunner& tasks, ByteSink& sink) {
    const std::string extension = lower(given_extension);
    check_writable(extension, image);
    const bool jpeg = extension == ".jpg" || extension == ".jpeg";
    if (jpeg && (settings.jpeg_quality < 1 || settings.jpeg_quality > 100)) {
        throw std::runtime_error("JPEG quality " + std::to_string(settings.jpeg_quality) + " is not within 1 to 100");
    }
    // Named by extension alone: the format follows it, and no file of that
    // name is ever opened.
    const std::string name = "picture" + extension;
    auto output = OIIO::ImageOutput::create(name);
    if (!output) {
        // Its own message only says so, about a file of a made-up name.
        (void)OIIO::geterror();
        throw std::runtime_error("OpenImageIO cannot write " + given_extension + " files");
    }
    if (!output->supports("ioproxy")) {
        throw std::runtime_error("OpenImageIO's " + std::string(output->format_name()) +
                                 " writer cannot write into memory");
    }
    OIIO::ImageSpec layout(image.width, image.height, image.channels, type_desc_of(image.type));
    if (image.channels == 4) {
        layout.alpha_channel = 3;
        if (!image.alpha_associated) layout.attribute("oiio:UnassociatedAlpha", 1);
    }
    if (jpeg) layout.attribute("Compression", "jpeg:" + std::to_string(settings.jpeg_quality));
    // OpenImageIO 2.4 says sRGB in a TIFF with an Exif directory, which its
    // TIFF writer misplaces when it writes into memory: the file then loses
    // its main directory. TIFF keeps no other colour tag of OpenImageIO's.
    const bool tiff = extension == ".tif" || extension == ".tiff";
    if (image.transfer == Transfer::srgb && !tiff) layout.attribute("oiio:ColorSpace", "sRGB");
    if (image.transfer == Transfer::linear) layout.attribute("oiio:ColorSpace", "Linear");

    // In memory first: a full disk then fails in the command's checked
    // writes, never inside a codec library that may end the process itself.
    std::vector<unsigned char> encoded;
    OIIO::Filesystem::IOVecOutput memory(encoded);
    // TIFF compresses strips on the pool: 8192 x 4096 16-bit RGBA takes 3.6 s
    // on 15 threads, 30 s on one. The samples arrive in the file's own type,
    // so no conversion is handed out per scanline.
    output->threads(pool_threads(tasks));
    const std::size_t pixel_stride = sample_bytes(image.type) * static_cast<std::size_t>(image.channels);
    const bool written = output->set_ioproxy(&memory) && output->open(name, layout) &&
                         output->write_image(type_desc_of(image.type), image.data,
                                             static_cast<OIIO::stride_t>(pixel_stride),
                                             static_cast<OIIO::stride_t>(image.row_stride)) &&
                         output->close();
    if (!written) throw std::runtime_error(oiio_reason(output->geterror(), name));
    sink.write(encoded.data(), encoded.size());
}

class OiioModule final : public ImageFormatModule {
  public:
    ImageHeader read(int fd, const std::string& path, const ReadSettings& settings, const PixelAllocator& allocate,
                     TaskRunner& tasks) override {
        return read_picture(fd, path, settings, allocate, tasks);
    }
    void write(const std::string& extension, const ImageView& image, const WriteSettings& settings,
               TaskRunner& tasks, ByteSink& sink) override {
        write_picture(extension, image, settings, tasks, sink);
    }
};

} // namespace
} // namespace korvalx::render

extern "C" __attribute__((visibility("default"))) korvalx::render::ImageFormatModule* korvalx_image_module_v2() {
    static korvalx::render::OiioModule module;
    return &module;
}
