// SPDX-License-Identifier: Apache-2.0
// korvalx-exr.so: OpenEXR files through the OpenEXR library. Pixels are
// decoded by OpenEXR's own thread pool straight into the memory the command
// hands out, and encoded into the command's byte sink, so the command's
// checks on the opened file and on every write hold.
#include "io/channel_layers.h"
#include "io/format_module.h"
#include "io/task_pool.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfStandardAttributes.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfOutputFile.h>
#include <ImfPartType.h>
#include <ImfThreading.h>
#include <ImfTiledInputPart.h>
#include <openexr.h>

#include <libdeflate.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace korvalx::render {
namespace {

// Streams are named "" (the caller names the file), which OpenEXR quotes
// into its messages; only the first line is kept.
std::string exr_reason(const char* message) {
    // Trims an OpenEXR message for the runtime_error thrown to the command. With no newline, find
    // gives npos and the whole text is kept.
    std::string text(message);
    text = text.substr(0, text.find('\n'));
    // The longer pattern goes first so that the space before the quotes leaves with them: 'file ""
    // failed' becomes 'file failed', where removing the bare quotes first would leave two spaces.
    for (const char* name : {" \"\"", "\"\""}) {
        // Each erase shortens the text, so the search from the start ends.
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, std::strlen(name));
    }
    return text.empty() ? "OpenEXR failed without saying why" : text;
}

std::string lower(std::string text) {
    // Taking the character as unsigned char matters: std::tolower is undefined for negative values
    // other than EOF, which a plain char above 127 may be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The division tests for overflow before the product is formed. When it returns false, product is
// left as it was. The factors are taken by value, so the result may go back into the variable that
// supplied one of them, as describe() does.
bool multiply_fits(std::size_t a, std::size_t b, std::size_t& product) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return false;
    product = a * b;
    return true;
}

// A pool of 1 would only hand every block to one other thread; 0 decodes on
// the calling thread.
void use_threads(const TaskRunner& tasks) {
    const unsigned wanted = tasks.threads();
    // Clamped while still unsigned, so the cast to int cannot turn a huge count negative.
    const int count = wanted > 1 ? static_cast<int>(std::min<unsigned>(wanted, INT_MAX)) : 0;
    // The pool belongs to the OpenEXR library as a whole, shared by reads and writes, so it is
    // resized only when the count really changes.
    if (Imf::globalThreadCount() != count) Imf::setGlobalThreadCount(count);
}

// Reads with pread at its own position, so the descriptor's offset is never
// moved and OpenEXR may reach any part of the file in any order.
class DescriptorInput final : public Imf::IStream {
  public:
    DescriptorInput(int fd, std::uint64_t file_bytes) : Imf::IStream(""), fd_(fd), file_bytes_(file_bytes) {}

    // Delivers exactly n bytes or throws; a short read is never passed on as success.
    bool read(char c[], int n) override {
        if (n < 0) throw Iex::InputExc("negative read size");
        const auto wanted = static_cast<std::uint64_t>(n);
        // The position is compared first because the unsigned subtraction would wrap if it lay
        // past the end. With 100 bytes and position 90, a request for 20 exceeds the 10 left and
        // throws before pread is called.
        if (position_ > file_bytes_ || wanted > file_bytes_ - position_) {
            throw Iex::InputExc("Unexpected end of file.");
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            // pread may return fewer bytes than asked, so the loop goes on from what has already
            // arrived.
            const ssize_t got = ::pread(fd_, c + done, static_cast<std::size_t>(n) - done,
                                        static_cast<off_t>(position_ + done));
            // A signal interrupted the call before it delivered anything; the same range is asked
            // for again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw Iex::InputExc(std::string("cannot read: ") + std::strerror(errno));
            // The range lay within the size taken at opening, so no bytes here means the file has
            // shrunk since. Without this test the loop would never end.
            if (got == 0) throw Iex::InputExc("Unexpected end of file.");
            done += static_cast<std::size_t>(got);
        }
        // Moved only after the full read, so a read that throws leaves the position where it was.
        position_ += wanted;
        // IStream's convention: false tells OpenEXR that this read ended exactly at the end of the
        // file, and is not an error.
        return position_ < file_bytes_;
    }
    std::uint64_t tellg() override { return position_; }
    // Any position is accepted here; read() checks it against the file's size.
    void seekg(std::uint64_t position) override { position_ = position; }

  private:
    // Borrowed from the caller and not closed here.
    int fd_;
    std::uint64_t file_bytes_;
    std::uint64_t position_ = 0;
};

// OpenEXR reads each attribute of a header into memory of the size the
// file claims for it before it finds the file shorter, so a few damaged
// bytes claiming 2 GB had that much allocated (and refused as "not enough
// memory" under a memory limit). Each size is checked here first against
// the bytes the file holds after it; anything else is left to OpenEXR.
void check_attribute_sizes(int fd, std::uint64_t file_bytes) {
    std::vector<unsigned char> window(4096);
    std::uint64_t window_at = 0, window_bytes = 0;
    const auto byte_at = [&](std::uint64_t at, unsigned char& out) {
        if (at >= file_bytes) return false;
        if (at < window_at || at >= window_at + window_bytes) {
            window_at = at;
            window_bytes = 0;
            ssize_t got = 0;
            do {
                got = ::pread(fd, window.data(), window.size(), static_cast<off_t>(at));
            } while (got < 0 && errno == EINTR);
            if (got <= 0) return false;
            window_bytes = static_cast<std::uint64_t>(got);
        }
        out = window[at - window_at];
        return true;
    };
    // A name or type: up to 255 bytes and its 0; false where the file
    // ends first (OpenEXR says so itself).
    const auto text = [&](std::uint64_t& at, std::string& out) {
        out.clear();
        for (unsigned char c = 0; out.size() < 256; out += static_cast<char>(c)) {
            if (!byte_at(at++, c)) return false;
            if (c == 0) return true;
        }
        return false;
    };
    unsigned char version[4];
    for (std::uint64_t i = 0; i < 4; ++i)
        if (!byte_at(4 + i, version[i])) return;
    const bool multi_part = (version[1] & 0x10) != 0;
    std::uint64_t at = 8;
    for (int header = 0;; ++header) {
        unsigned char first = 0;
        if (!byte_at(at, first)) return;
        if (multi_part && header > 0 && first == 0) return; // the list of headers ends
        for (;;) {
            std::string name, type;
            if (!text(at, name)) return;
            if (name.empty()) break;
            if (!text(at, type)) return;
            unsigned char size_bytes[4];
            for (std::uint64_t i = 0; i < 4; ++i)
                if (!byte_at(at + i, size_bytes[i])) return;
            at += 4;
            const std::int64_t size = static_cast<std::int32_t>(
                std::uint32_t{size_bytes[0]} | std::uint32_t{size_bytes[1]} << 8 | std::uint32_t{size_bytes[2]} << 16 |
                std::uint32_t{size_bytes[3]} << 24);
            if (size < 0 || static_cast<std::uint64_t>(size) > file_bytes - std::min(at, file_bytes)) {
                std::string shown_name;
                for (const char c : name) shown_name += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
                throw std::runtime_error("the file is damaged or cut short: its attribute '" + shown_name + "' claims " +
                                         std::to_string(size) + " bytes, more than the file holds after it");
            }
            at += static_cast<std::uint64_t>(size);
        }
        if (!multi_part) return;
    }
}

// OpenEXR writes the offset table from OutputFile's destructor and swallows
// any exception there, so the first failure of the sink is kept here and
// rethrown once the file is closed.
class SinkOutput final : public Imf::OStream {
  public:
    explicit SinkOutput(ByteSink& sink) : Imf::OStream(""), sink_(sink) {}

    void write(const char c[], int n) override {
        guarded([&] { sink_.write(c, static_cast<std::size_t>(n)); });
    }
    std::uint64_t tellp() override {
        std::uint64_t position = 0;
        guarded([&] { position = sink_.tell(); });
        return position;
    }
    void seekp(std::uint64_t position) override {
        guarded([&] { sink_.seek(position); });
    }
    // Does nothing if every call to the sink succeeded. To catch failures in the offset table,
    // call it after the OutputFile has been destroyed.
    void rethrow_failure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    // Each call to the sink goes through here. The exception is recorded and also thrown on, so
    // OpenEXR stops at once; a later failure does not replace the first, which is the one that
    // names the cause.
    template <typename Step>
    void guarded(const Step& step) {
        try {
            step();
        } catch (...) {
            if (!failure_) failure_ = std::current_exception();
            throw;
        }
    }
    ByteSink& sink_;
    std::exception_ptr failure_;
};

// The index is the sample's place within a pixel, for reading and writing alike; a picture of 3
// channels uses the first three names.
constexpr std::array<const char*, 4> kRgbaNames = {"R", "G", "B", "A"};

std::vector<FilePart> parts_of(const Imf::MultiPartInputFile& file) {
    std::vector<FilePart> parts(static_cast<std::size_t>(file.parts()));
    for (int p = 0; p < file.parts(); ++p) {
        const Imf::Header& header = file.header(p);
        FilePart& part = parts[static_cast<std::size_t>(p)];
        if (file.parts() > 1 && header.hasName()) part.name = header.name();
        part.readable = !(header.hasType() && Imf::isDeepData(header.type()));
        const Imf::ChannelList& channels = header.channels();
        for (auto it = channels.begin(); it != channels.end(); ++it)
            part.channels.push_back({it.name(), it.channel().xSampling, it.channel().ySampling});
    }
    return parts;
}

ImageHeader describe(const Imf::Header& file_header, const ChannelChoice& choice) {
    const Imath::Box2i& window = file_header.dataWindow();
    const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) {
        throw std::runtime_error("data window of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels");
    }
    ImageHeader header;
    header.width = static_cast<int>(width);
    header.height = static_cast<int>(height);
    const Imf::ChannelList& channels = file_header.channels();
    for (auto it = channels.begin(); it != channels.end(); ++it) ++header.file_channels;
    const bool all_half = std::all_of(choice.used.begin(), choice.used.end(), [&](const std::string& name) {
        return channels.findChannel(name)->type == Imf::HALF;
    });
    header.type = all_half ? SampleType::f16 : SampleType::f32;
    header.has_alpha = !choice.source[3].empty();
    header.alpha_associated = true;
    header.colour.transfer = Transfer::linear;
    header.colour.name = "OpenEXR";
    // Without the attribute, OpenEXR's own default: Rec.709 primaries, D65.
    const Imf::Chromaticities primaries =
        Imf::hasChromaticities(file_header) ? Imf::chromaticities(file_header) : Imf::Chromaticities();
    header.colour.has_chromaticities = Imf::hasChromaticities(file_header);
    header.colour.chromaticities = {primaries.red.x,   primaries.red.y,   primaries.green.x, primaries.green.y,
                                    primaries.blue.x,  primaries.blue.y,  primaries.white.x, primaries.white.y};
    header.channel_note = choice.note;
    std::size_t bytes = 0;
    if (!multiply_fits(static_cast<std::size_t>(header.width), static_cast<std::size_t>(header.height), bytes) ||
        !multiply_fits(bytes, 4 * sample_bytes(header.type), bytes)) {
        throw std::runtime_error("image of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels is too large to address");
    }
    return header;
}

// The slice names for R, G, B, A: the chosen channels, and for a place
// the choice leaves empty a name no channel of the part has, so that
// OpenEXR fills it (a plain A beside the layer chosen must not be read).
struct Slots {
    std::array<std::string, 4> names;
    bool grey = false;
};

Slots slots_for(const ChannelChoice& choice, const Imf::ChannelList& channels) {
    Slots slots;
    slots.grey = choice.grey;
    for (std::size_t i = 0; i < 4; ++i) {
        slots.names[i] = choice.source[i];
        if (!slots.names[i].empty()) continue;
        slots.names[i] = std::string("korvalx.fill.") + kRgbaNames[i];
        while (channels.findChannel(slots.names[i]) != nullptr) slots.names[i] += "_";
    }
    return slots;
}

Imf::FrameBuffer frame_buffer_for(unsigned char* pixels, const ImageHeader& header, const Slots& slots,
                                  const Imath::Box2i& window) {
    const Imf::PixelType type = header.type == SampleType::f16 ? Imf::HALF : Imf::FLOAT;
    const std::size_t sample = sample_bytes(header.type);
    const std::size_t pixel_stride = 4 * sample;
    const std::size_t row_stride = pixel_stride * static_cast<std::size_t>(header.width);
    Imf::FrameBuffer frame;
    for (std::size_t i = 0; i < 4; ++i) {
        if (slots.grey && (i == 1 || i == 2)) continue;
        const double fill = i == 3 ? 1.0 : 0.0;
        frame.insert(slots.names[i],
                     Imf::Slice::Make(type, pixels + i * sample, window, pixel_stride, row_stride, 1, 1, fill));
    }
    return frame;
}

// Must run after the decoding, since it spreads the first sample of each pixel to the next two;
// alpha is not touched.
void copy_grey(unsigned char* pixels, const ImageHeader& header, TaskRunner& tasks) {
    const std::size_t sample = sample_bytes(header.type);
    const std::size_t row_bytes = 4 * sample * static_cast<std::size_t>(header.width);
    const auto rows = static_cast<std::size_t>(header.height);
    // Four bands a thread even out the load, never more than there are rows, so no band is empty.
    // Ten rows on one thread make 4 bands, starting at rows 0, 2, 5 and 7; each ends where the
    // next begins, so no two tasks write the same row.
    const std::size_t bands = std::min<std::size_t>(rows, std::size_t{4} * std::max(1u, tasks.threads()));
    tasks.run(bands, [&](std::size_t band) {
        for (std::size_t y = rows * band / bands; y < rows * (band + 1) / bands; ++y) {
            unsigned char* p = pixels + row_bytes * y;
            for (int x = 0; x < header.width; ++x, p += 4 * sample) {
                // Copied as bytes, so one loop serves half and float.
                std::memcpy(p + sample, p, sample);
                std::memcpy(p + 2 * sample, p, sample);
            }
        }
    });
}

// The smaller MIP or RIP levels are stored after level 0, so a file cut
// short in them still holds a whole level 0; the last tile of the smallest
// level ends the file when its tiles were written in order.
void check_smallest_level(Imf::TiledInputPart& part, const Slots& slots) {
    const int lx = part.numXLevels() - 1, ly = part.numYLevels() - 1;
    if (lx == 0 && ly == 0) return;
    const int dx = part.numXTiles(lx) - 1, dy = part.numYTiles(ly) - 1;
    const Imath::Box2i window = part.dataWindowForTile(dx, dy, lx, ly);
    ImageHeader tile;
    tile.width = window.max.x - window.min.x + 1;
    tile.height = window.max.y - window.min.y + 1;
    tile.type = SampleType::f32;
    std::vector<unsigned char> scratch(static_cast<std::size_t>(tile.width) * static_cast<std::size_t>(tile.height) *
                                       4 * sample_bytes(tile.type));
    part.setFrameBuffer(frame_buffer_for(scratch.data(), tile, slots, window));
    part.readTile(dx, dy, lx, ly);
}

// A scanline part in ZIP or ZIPS whose channels are all full size and
// whose chosen ones are all of the type delivered: its chunks inflated here
// with libdeflate (zlib's inflate and its checksum were two fifths of
// reading a 16384x8192 half panorama) on the command's threads, and each
// line's samples put straight into their places in the RGBA pixels, as
// OpenEXR's own reader puts them.
bool zip_readable_here(const Imf::Header& file_header, const ImageHeader& header, const Slots& slots) {
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) return false;
    if (file_header.compression() != Imf::ZIP_COMPRESSION && file_header.compression() != Imf::ZIPS_COMPRESSION) {
        return false;
    }
    const Imf::PixelType type = header.type == SampleType::f16 ? Imf::HALF : Imf::FLOAT;
    const Imf::ChannelList& channels = file_header.channels();
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        if (it.channel().xSampling != 1 || it.channel().ySampling != 1) return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (slots.grey && (i == 1 || i == 2)) continue;
        const Imf::Channel* channel = channels.findChannel(slots.names[i]);
        if (channel != nullptr && channel->type != type) return false;
    }
    return true;
}

void read_zip_lines(Imf::InputPart& part, const Imf::Header& file_header, unsigned char* pixels,
                    const ImageHeader& header, const Slots& slots, TaskRunner& tasks) {
    const Imath::Box2i window = file_header.dataWindow();
    const int lines_a_chunk = file_header.compression() == Imf::ZIPS_COMPRESSION ? 1 : 16;
    const std::size_t width = static_cast<std::size_t>(header.width);
    const std::size_t sample = sample_bytes(header.type);
    // Each channel of a line in the order of their names: its bytes a
    // sample, and the slot it goes to (-1: none).
    struct Run {
        std::size_t bytes;
        int slot;
    };
    std::vector<Run> runs;
    std::size_t line_bytes = 0;
    const Imf::ChannelList& channels = file_header.channels();
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        int slot = -1;
        for (int i = 0; i < 4; ++i) {
            if (slots.grey && (i == 1 || i == 2)) continue;
            if (slots.names[static_cast<std::size_t>(i)] == it.name()) slot = i;
        }
        const std::size_t bytes = it.channel().type == Imf::HALF ? 2 : 4;
        runs.push_back({bytes, slot});
        line_bytes += bytes * width;
    }
    // Where no channel fills a slot: 0, and 1 for alpha, as OpenEXR fills.
    std::array<unsigned char, 16> fill{};
    if (header.type == SampleType::f16) {
        const std::uint16_t one = 0x3c00;
        std::memcpy(fill.data() + 3 * sample, &one, 2);
    } else {
        const float one = 1.0f;
        std::memcpy(fill.data() + 3 * sample, &one, 4);
    }
    std::array<bool, 4> filled{};
    for (const Run& run : runs) {
        if (run.slot >= 0) filled[static_cast<std::size_t>(run.slot)] = true;
    }
    // A chunk's compressed and inflated bytes (kept a thread, they added
    // 42 MiB to the peak of a 16384x8192 panorama's run).
    struct ChunkBuffers {
        std::vector<unsigned char> packed, split;
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater{
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor};
    };
    TaskPool<ChunkBuffers> pool;
    const auto height = static_cast<std::size_t>(header.height);
    const std::size_t chunks = (height + static_cast<std::size_t>(lines_a_chunk) - 1) / static_cast<std::size_t>(lines_a_chunk);
    tasks.run(chunks, [&](std::size_t chunk) {
        const std::size_t first = chunk * static_cast<std::size_t>(lines_a_chunk);
        const std::size_t lines = std::min<std::size_t>(static_cast<std::size_t>(lines_a_chunk), height - first);
        const std::size_t bytes = lines * line_bytes;
        TaskPool<ChunkBuffers>::Lease buffers(pool);
        if (!buffers->inflater) throw std::bad_alloc();
        std::vector<unsigned char>& packed = buffers->packed;
        std::vector<unsigned char>& split = buffers->split;
        libdeflate_decompressor* const inflater = buffers->inflater.get();
        // OpenEXR reads as many bytes as the chunk claims, bounded only by
        // its own line buffer (a whole chunk's lines), not by the size it
        // is given: a damaged last chunk claiming more than its few lines
        // would be read past this buffer's end. So the buffer holds a whole
        // chunk, and a claim beyond the chunk's own lines is refused after.
        const std::size_t whole_chunk = static_cast<std::size_t>(lines_a_chunk) * line_bytes;
        packed.resize(std::max<std::size_t>(whole_chunk, 1));
        split.resize(std::max<std::size_t>(bytes, 1));
        int packed_bytes = static_cast<int>(std::min<std::size_t>(whole_chunk, INT_MAX));
        part.rawPixelDataToBuffer(window.min.y + static_cast<int>(first), reinterpret_cast<char*>(packed.data()),
                                  packed_bytes);
        if (packed_bytes < 0 || static_cast<std::size_t>(packed_bytes) > bytes) {
            throw std::runtime_error("the file is damaged: the pixel block of line " +
                                     std::to_string(window.min.y + static_cast<long>(first)) +
                                     " claims more bytes than its lines hold");
        }
        const unsigned char* raw = packed.data();
        if (static_cast<std::size_t>(packed_bytes) != bytes) {
            std::size_t got = 0;
            if (libdeflate_zlib_decompress(inflater, packed.data(), static_cast<std::size_t>(packed_bytes),
                                           split.data(), bytes, &got) != LIBDEFLATE_SUCCESS ||
                got != bytes) {
                throw std::runtime_error("the file is damaged: the pixel block of line " +
                                         std::to_string(window.min.y + static_cast<long>(first)) +
                                         " does not inflate to its lines");
            }
            // Undo the differences, then join the even and the odd bytes.
            unsigned char* const s = split.data();
            for (std::size_t i = 1; i < bytes; ++i) s[i] = static_cast<unsigned char>(s[i - 1] + s[i] - 128);
            const unsigned char* even = s;
            const unsigned char* odd = s + (bytes + 1) / 2;
            unsigned char* const joined = packed.data();
            for (std::size_t i = 0; i < bytes / 2; ++i) {
                joined[2 * i] = even[i];
                joined[2 * i + 1] = odd[i];
            }
            if (bytes % 2 != 0) joined[bytes - 1] = even[bytes / 2];
        }
        // Each sample copied by its own size known here (a copy of a size
        // known only at run time is a call a sample), the stride in a local
        // (a store may alias the captures).
        const auto put_lines = [&](auto sample_size) {
            constexpr std::size_t size = decltype(sample_size)::value;
            constexpr std::size_t stride = 4 * size;
            for (std::size_t line = 0; line < lines; ++line) {
                unsigned char* const row = pixels + (first + line) * width * stride;
                for (std::size_t i = 0; i < 4; ++i) {
                    if (filled[i] || (slots.grey && (i == 1 || i == 2))) continue;
                    unsigned char value[size];
                    std::memcpy(value, fill.data() + i * size, size);
                    for (std::size_t x = 0; x < width; ++x) std::memcpy(row + x * stride + i * size, value, size);
                }
                for (const Run& run : runs) {
                    if (run.slot >= 0) {
                        unsigned char* const out = row + static_cast<std::size_t>(run.slot) * size;
                        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + x * stride, raw + size * x, size);
                    }
                    raw += run.bytes * width;
                }
            }
        };
        if (sample == 2) {
            put_lines(std::integral_constant<std::size_t, 2>{});
        } else {
            put_lines(std::integral_constant<std::size_t, 4>{});
        }
    });
}

ImageHeader read_exr(int fd, const ReadSettings& settings, const PixelAllocator& allocate, TaskRunner& tasks) {
    struct stat file_status {};
    if (fstat(fd, &file_status) != 0) throw std::runtime_error(std::string("cannot stat: ") + std::strerror(errno));
    use_threads(tasks);
    check_attribute_sizes(fd, static_cast<std::uint64_t>(file_status.st_size));
    DescriptorInput stream(fd, static_cast<std::uint64_t>(file_status.st_size));
    Imf::MultiPartInputFile file(stream, Imf::globalThreadCount());
    const ChannelChoice choice = choose_channels(parts_of(file), settings.layer);
    const int part_index = static_cast<int>(choice.part);
    const Imf::Header& file_header = file.header(part_index);
    ImageHeader header = describe(file_header, choice);
    const Slots slots = slots_for(choice, file_header.channels());
    const Imath::Box2i window = file_header.dataWindow();
    // A writer that stopped early leaves gaps in the offset table: said
    // before any memory is claimed for the picture.
    const char* const incomplete = "the file is incomplete: some of its pixel blocks were never written";
    if (file_header.hasTileDescription()) {
        Imf::TiledInputPart part(file, part_index);
        if (!part.isComplete()) throw std::runtime_error(incomplete);
        unsigned char* pixels = allocate(header);
        part.setFrameBuffer(frame_buffer_for(pixels, header, slots, window));
        part.readTiles(0, part.numXTiles(0) - 1, 0, part.numYTiles(0) - 1, 0, 0);
        check_smallest_level(part, slots);
        if (choice.grey) copy_grey(pixels, header, tasks);
    } else {
        Imf::InputPart part(file, part_index);
        if (!part.isComplete()) throw std::runtime_error(incomplete);
        unsigned char* pixels = allocate(header);
        if (zip_readable_here(file_header, header, slots)) {
            read_zip_lines(part, file_header, pixels, header, slots, tasks);
        } else {
            part.setFrameBuffer(frame_buffer_for(pixels, header, slots, window));
            part.readPixels(window.min.y, window.max.y);
        }
        if (choice.grey) copy_grey(pixels, header, tasks);
    }
    return header;
}

Imf::Compression compression_named(const std::string& given) {
    const std::string name = lower(given);
    static const std::pair<const char*, Imf::Compression> kNames[] = {
        {"none", Imf::NO_COMPRESSION},   {"rle", Imf::RLE_COMPRESSION},     {"zips", Imf::ZIPS_COMPRESSION},
        {"zip", Imf::ZIP_COMPRESSION},   {"piz", Imf::PIZ_COMPRESSION},     {"pxr24", Imf::PXR24_COMPRESSION},
        {"b44", Imf::B44_COMPRESSION},   {"b44a", Imf::B44A_COMPRESSION},   {"dwaa", Imf::DWAA_COMPRESSION},
        {"dwab", Imf::DWAB_COMPRESSION},
    };
    // Gathered as the search goes, so it is complete by the time no name has matched and the
    // message needs it.
    std::string valid;
    for (const auto& [known, compression] : kNames) {
        if (name == known) return compression;
        valid += (valid.empty() ? "" : ", ") + std::string(known);
    }
    throw std::runtime_error("unknown OpenEXR compression '" + given + "'; use one of " + valid);
}

// ZIP and ZIPS chunks compressed here, on the command's threads, with
// libdeflate in place of the zlib OpenEXR's own writer calls: the same
// pixels for a third of the CPU (zlib's deflate was four fifths of writing
// an 8192^2 float picture). The chunks are
// OpenEXR's to the byte in layout: each line's channels in the order of
// their names, each a run of little-endian samples; its bytes split into
// the even and the odd ones, each after the first stored as the difference
// from the one before plus 128; the result a zlib stream, or the raw bytes
// where those are no larger. OpenEXR's core library writes the header and
// the table of chunk offsets. Each chunk depends on its own lines alone, so
// the file's bytes are the same on any number of threads.
// libdeflate's fastest level: on a float picture a tenth larger than zlib's
// level 4 (OpenEXR's own default), for under half the CPU of libdeflate's 4
// and a third of zlib's.
constexpr int kZipLevel = 1;

struct ZipChunk {
    std::vector<unsigned char> split, packed;
    std::size_t packed_bytes = 0;
    const unsigned char* bytes = nullptr; // packed, or the raw lines where packing saved nothing
};

class ZipWriter {
  public:
    ZipWriter(const ImageView& image, int lines_a_chunk)
        : image_(image), lines_(lines_a_chunk), sample_(sample_bytes(image.type)) {}

    void pack(int first_line, ZipChunk& chunk, libdeflate_compressor* compressor) const {
        const int lines = std::min(lines_, image_.height - first_line);
        const std::size_t bytes = static_cast<std::size_t>(lines) * static_cast<std::size_t>(image_.width) * sample_ *
                                  static_cast<std::size_t>(image_.channels);
        chunk.split.resize(bytes);
        chunk.packed.resize(bytes);
        // Every sample is two or four bytes, so the even bytes are half.
        split_lines(first_line, lines, chunk.split.data(), chunk.split.data() + bytes / 2);
        // The differences into `packed`, which is free until the deflate:
        // from one array into another the loop has no dependence to carry.
        unsigned char* const delta = chunk.packed.data();
        const unsigned char* const split = chunk.split.data();
        delta[0] = split[0];
        for (std::size_t i = 1; i < bytes; ++i) delta[i] = static_cast<unsigned char>(split[i] - split[i - 1] + 128);
        std::swap(chunk.split, chunk.packed);
        // Room for one byte less than the raw lines: a stream that needs
        // more is not worth storing.
        chunk.packed_bytes = libdeflate_zlib_compress(compressor, chunk.split.data(), bytes, chunk.packed.data(),
                                                      bytes - 1);
        chunk.bytes = chunk.packed.data();
        if (chunk.packed_bytes == 0) {
            raw_lines(first_line, lines, chunk.packed.data());
            chunk.packed_bytes = bytes;
        }
    }

  private:
    // The chunk's bytes as OpenEXR lays them out before it compresses them
    // (each line's channels by name: A, B, G, R, or B, G, R, the reverse of
    // the view's), the even ones to `even` and the odd ones to `odd`.
    void split_lines(int first_line, int lines, unsigned char* even, unsigned char* odd) const {
        const std::size_t width = static_cast<std::size_t>(image_.width);
        const std::size_t channels = static_cast<std::size_t>(image_.channels);
        for (int line = 0; line < lines; ++line) {
            const unsigned char* row = image_.row(first_line + line);
            for (std::size_t c = channels; c-- > 0;) {
                const unsigned char* in = row + c * sample_;
                if (sample_ == 4) {
                    for (std::size_t x = 0; x < width; ++x) {
                        std::uint32_t v;
                        std::memcpy(&v, in + x * 4 * channels, 4);
                        const auto low = static_cast<std::uint16_t>((v & 0xffu) | ((v >> 8) & 0xff00u));
                        const auto high = static_cast<std::uint16_t>(((v >> 8) & 0xffu) | ((v >> 16) & 0xff00u));
                        std::memcpy(even + 2 * x, &low, 2);
                        std::memcpy(odd + 2 * x, &high, 2);
                    }
                    even += 2 * width;
                    odd += 2 * width;
                } else {
                    for (std::size_t x = 0; x < width; ++x) {
                        even[x] = in[x * 2 * channels];
                        odd[x] = in[x * 2 * channels + 1];
                    }
                    even += width;
                    odd += width;
                }
            }
        }
    }
    void raw_lines(int first_line, int lines, unsigned char* out) const {
        const std::size_t width = static_cast<std::size_t>(image_.width);
        const std::size_t pixel = sample_ * static_cast<std::size_t>(image_.channels);
        for (int line = 0; line < lines; ++line) {
            const unsigned char* row = image_.row(first_line + line);
            for (int c = image_.channels - 1; c >= 0; --c) {
                for (std::size_t x = 0; x < width; ++x, out += sample_) {
                    std::memcpy(out, row + x * pixel + static_cast<std::size_t>(c) * sample_, sample_);
                }
            }
        }
    }

  private:
    const ImageView& image_;
    int lines_;
    std::size_t sample_;
};

// The core library's stream: every write at its offset into the sink; the
// sink's first failure is kept for after exr_finish, as SinkOutput keeps it.
struct CoreSink {
    ByteSink& sink;
    std::exception_ptr failure;
    std::string message;
};

int64_t core_write(exr_const_context_t, void* user, const void* buffer, uint64_t bytes, uint64_t offset,
                   exr_stream_error_func_ptr_t) {
    CoreSink& out = *static_cast<CoreSink*>(user);
    if (out.failure) return -1;
    try {
        if (out.sink.tell() != offset) out.sink.seek(offset);
        out.sink.write(buffer, static_cast<std::size_t>(bytes));
    } catch (...) {
        out.failure = std::current_exception();
        return -1;
    }
    return static_cast<int64_t>(bytes);
}

void core_error(exr_const_context_t context, exr_result_t, const char* message) {
    void* user = nullptr;
    if (exr_get_user_data(context, &user) == EXR_ERR_SUCCESS && user != nullptr) {
        CoreSink& out = *static_cast<CoreSink*>(user);
        if (out.message.empty() && message != nullptr) out.message = message;
    }
}

void write_zip_exr(const ImageView& image, Imf::Compression compression, TaskRunner& tasks, ByteSink& sink) {
    CoreSink out{sink, nullptr, {}};
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = core_error;
    init.user_data = &out;
    init.write_fn = core_write;
    exr_context_t context = nullptr;
    const auto check = [&](exr_result_t result) {
        if (result == EXR_ERR_SUCCESS) return;
        if (context != nullptr) exr_finish(&context);
        if (out.failure) std::rethrow_exception(out.failure);
        throw std::runtime_error(out.message.empty() ? exr_get_default_error_message(result) : out.message);
    };
    check(exr_start_write(&context, "picture", EXR_WRITE_FILE_DIRECTLY, &init));
    int part = 0;
    const bool one_line = compression == Imf::ZIPS_COMPRESSION;
    check(exr_add_part(context, nullptr, EXR_STORAGE_SCANLINE, &part));
    check(exr_initialize_required_attr_simple(context, part, image.width, image.height,
                                              one_line ? EXR_COMPRESSION_ZIPS : EXR_COMPRESSION_ZIP));
    const exr_pixel_type_t type = image.type == SampleType::f16 ? EXR_PIXEL_HALF : EXR_PIXEL_FLOAT;
    for (int i = 0; i < image.channels; ++i) {
        check(exr_add_channel(context, part, kRgbaNames[static_cast<std::size_t>(i)], type,
                              EXR_PERCEPTUALLY_LOGARITHMIC, 1, 1));
    }
    check(exr_write_header(context));
    const int lines = one_line ? 1 : 16;
    const ZipWriter writer(image, lines);
    const std::size_t chunks = (static_cast<std::size_t>(image.height) + lines - 1) / lines;
    // A batch of chunks packed at once on every thread, then written in
    // order: a few per thread, so that the memory held stays small.
    const std::size_t batch = std::max<std::size_t>(1, std::size_t{4} * std::max(1u, tasks.threads()));
    std::vector<ZipChunk> packed(std::min(batch, chunks));
    struct Deflater {
        std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor{
            libdeflate_alloc_compressor(kZipLevel), libdeflate_free_compressor};
    };
    TaskPool<Deflater> deflaters;
    for (std::size_t first = 0; first < chunks; first += batch) {
        const std::size_t count = std::min(batch, chunks - first);
        tasks.run(count, [&](std::size_t i) {
            TaskPool<Deflater>::Lease deflater(deflaters);
            if (!deflater->compressor) throw std::bad_alloc();
            writer.pack(static_cast<int>((first + i) * static_cast<std::size_t>(lines)), packed[i],
                        deflater->compressor.get());
        });
        for (std::size_t i = 0; i < count; ++i) {
            check(exr_write_scanline_chunk(context, part, static_cast<int>((first + i) * static_cast<std::size_t>(lines)),
                                           packed[i].bytes, packed[i].packed_bytes));
        }
    }
    check(exr_finish(&context));
    if (out.failure) std::rethrow_exception(out.failure);
}

void write_exr(const ImageView& image, const WriteSettings& settings, TaskRunner& tasks, ByteSink& sink) {
    if (image.type != SampleType::f16 && image.type != SampleType::f32) {
        throw std::runtime_error("OpenEXR pictures are written from half or float samples");
    }
    if (image.channels != 3 && image.channels != 4) {
        throw std::runtime_error("OpenEXR pictures are written from 3 or 4 channels, not " +
                                 std::to_string(image.channels));
    }
    const std::size_t sample = sample_bytes(image.type);
    const std::size_t pixel_stride = sample * static_cast<std::size_t>(image.channels);
    std::size_t row_bytes = 0;
    if (image.width <= 0 || image.height <= 0 || image.data == nullptr ||
        !multiply_fits(pixel_stride, static_cast<std::size_t>(image.width), row_bytes) ||
        image.row_stride < row_bytes) {
        throw std::runtime_error("no pixels to write, or rows shorter than the picture is wide");
    }
    const Imf::Compression compression = compression_named(settings.exr_compression);
    if ((compression == Imf::ZIP_COMPRESSION || compression == Imf::ZIPS_COMPRESSION) &&
        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        write_zip_exr(image, compression, tasks, sink);
        return;
    }
    const Imf::PixelType type = image.type == SampleType::f16 ? Imf::HALF : Imf::FLOAT;
    use_threads(tasks);
    SinkOutput stream(sink);
    try {
        Imf::Header header(image.width, image.height);
        header.compression() = compression;
        Imf::FrameBuffer frame;
        for (int i = 0; i < image.channels; ++i) {
            header.channels().insert(kRgbaNames[static_cast<std::size_t>(i)], Imf::Channel(type));
            frame.insert(kRgbaNames[static_cast<std::size_t>(i)],
                         Imf::Slice::Make(type, image.data + static_cast<std::size_t>(i) * sample,
                                          Imath::V2i(0, 0), image.width, image.height, pixel_stride,
                                          image.row_stride));
        }
        Imf::OutputFile file(stream, header, Imf::globalThreadCount());
        file.setFrameBuffer(frame);
        file.writePixels(image.height);
    } catch (const Iex::BaseExc& e) {
        stream.rethrow_failure();
        throw std::runtime_error(exr_reason(e.what()));
    }
    stream.rethrow_failure();
}

class ExrModule final : public ImageFormatModule {
  public:
    ImageHeader read(int fd, const std::string&, const ReadSettings& settings, const PixelAllocator& allocate,
                     TaskRunner& tasks) override {
        try {
            return read_exr(fd, settings, allocate, tasks);
        } catch (const Iex::BaseExc& e) {
            throw std::runtime_error(exr_reason(e.what()));
        }
    }
    void write(const std::string& extension, const ImageView& image, const WriteSettings& settings,
               TaskRunner& tasks, ByteSink& sink) override {
        if (lower(extension) != ".exr") {
            throw std::runtime_error("the OpenEXR module writes .exr files, not " + extension);
        }
        write_exr(image, settings, tasks, sink);
    }
};

} // namespace
} // namespace korvalx::render

extern "C" __attribute__((visibility("default"))) korvalx::render::ImageFormatModule* korvalx_image_module_v2() {
    static korvalx::render::ExrModule module;
    return &module;
}
