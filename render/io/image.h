// SPDX-License-Identifier: Apache-2.0
// Pixels as korvalx-render keeps them between files and lookups: rows top
// first, channels interleaved, in one of four sample types. Readers always
// deliver four channels (RGBA), whatever the file holds, so that lookups and
// writers never branch on the channel count per pixel.
#ifndef KORVALX_RENDER_IO_IMAGE_H
#define KORVALX_RENDER_IO_IMAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvalx::render {

enum class SampleType : std::uint8_t { u8, u16, f16, f32 };

constexpr std::size_t sample_bytes(SampleType type) {
    return type == SampleType::u8 ? 1 : type == SampleType::f32 ? 4 : 2;
}
const char* sample_type_name(SampleType type); // "8-bit", "16-bit", "half", "float"

// How a file's values encode light, as the file says or its format implies.
enum class Transfer : std::uint8_t {
    unknown, // nothing said: the format's convention applies
    srgb,    // the sRGB curve
    linear,  // linear light
    gamma,   // value = light^(1/gamma)
    pq,      // SMPTE ST 2084 (a video's)
    hlg,     // ARIB STD-B67, hybrid log-gamma (a video's)
};

struct ColourTag {
    Transfer transfer = Transfer::unknown;
    float gamma = 1.0f;  // for Transfer::gamma: the decoding exponent
    std::string name;    // what the file calls it, for messages ("sRGB chunk", "oiio:ColorSpace Linear")
    // The CIE xy of the red, green and blue primaries and of the white point
    // (x, y each), when the file gives them (OpenEXR's chromaticities).
    bool has_chromaticities = false;
    std::array<float, 8> chromaticities{};
};

// What a reader found in a file, before any pixel is read.
struct ImageHeader {
    int width = 0, height = 0;
    int file_channels = 0;   // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA, or more
    SampleType type = SampleType::u8; // the type the reader delivers
    bool has_alpha = false;
    bool alpha_associated = false; // colour already multiplied by alpha (EXR)
    ColourTag colour;
    std::string channel_note; // e.g. "12 channels: using R, G, B, A"
};

// Memory that is not cleared when it is allocated: every byte is written by
// whoever fills it, on whichever thread, so no thread pays for a zero fill.
class PixelMemory {
  public:
    PixelMemory() = default;
    // Throws std::bad_alloc. Large blocks are mapped on their own, in huge
    // pages where the system gives them: a frame of a sequence is written
    // once into fresh memory, and faulting it in 4 KiB at a time costs more
    // than decoding it.
    // How a block is first touched and read: by many threads at once and
    // then through in order (a film, kept lookups); each 2 MiB of it by one
    // thread alone (a frame as decoded, a film its pages faulted in
    // beforehand with touch_pages(), a plan file as read, the float copy
    // written 2 MiB a task);
    // or read here and there at random (the float texels lookups gather).
    enum class Access { in_order, touched_alone, scattered };
    explicit PixelMemory(std::size_t bytes, Access access = Access::in_order);
    // Whether blocks many threads fill and read in order are mapped in huge
    // pages too (the default), for the whole process; set once, before any
    // block is. Scattered blocks always are, blocks touched alone never.
    // See image.cpp.
    static void huge_pages_in_order(bool huge);
    static bool in_order_blocks_huge();
    // Faults every page of the block in now, on this thread, a byte of each
    // written (its filler writes every byte again): for a block of
    // Access::touched_alone that many threads then fill, by a thread that
    // would otherwise wait. Page by page rather than populate(): one populate
    // call holds the process's address space throughout, and another thread
    // mapping memory meanwhile (a decoder) waits for it (a still's wall time
    // 10 % longer).
    void touch_pages();
    // Faults in the `bytes` from `offset` as if they were written, keeping
    // what they hold (other threads may be writing them). False where the
    // system cannot: a block from the heap, or a kernel before 5.14.
    bool populate(std::size_t offset, std::size_t bytes);
    // Huge pages after all for what is not faulted in yet.
    void prefer_huge_pages();
    ~PixelMemory() { release(); }
    PixelMemory(PixelMemory&& other) noexcept { *this = std::move(other); }
    PixelMemory& operator=(PixelMemory&& other) noexcept;
    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return bytes_; }
    // Ownership ends without freeing: used when the process leaves after its
    // output is safely on disk, so that freeing gigabytes costs nothing.
    void abandon() {
        data_ = nullptr;
        bytes_ = 0;
    }

  private:
    void release() noexcept;
    std::size_t bytes_ = 0;
    std::size_t mapped_ = 0; // bytes mapped, when not from the heap
    bool huge_ = false;      // mapped in huge pages
    unsigned char* data_ = nullptr;
};

// How a decoded panorama of `type` is read: float texels are gathered where
// they lie; others, filled by their decoder's thread alone, are read in
// order into the float form lookups gather.
inline PixelMemory::Access decoded_access(SampleType type) {
    return type == SampleType::f32 ? PixelMemory::Access::scattered : PixelMemory::Access::touched_alone;
}

// Four-channel pixels of one sample type.
struct RgbaImage {
    ImageHeader header;
    PixelMemory memory;
    std::size_t pixel_bytes() const { return 4 * sample_bytes(header.type); }
    std::size_t row_bytes() const { return pixel_bytes() * static_cast<std::size_t>(header.width); }
    unsigned char* row(int y) { return memory.data() + row_bytes() * static_cast<std::size_t>(y); }
    const unsigned char* row(int y) const { return memory.data() + row_bytes() * static_cast<std::size_t>(y); }
};

// Called by a reader once the header is known and before any pixel is
// decoded; returns where the width x height RGBA pixels of header.type go
// (rows top first, packed). It may throw to refuse the image, for example
// when the size the header claims is more than the machine can hold.
using PixelAllocator = std::function<unsigned char*(const ImageHeader&)>;

// Interleaved pixels to write: 3 or 4 channels, rows top first.
struct ImageView {
    int width = 0, height = 0;
    int channels = 4;
    SampleType type = SampleType::u8;
    const unsigned char* data = nullptr;
    std::size_t row_stride = 0; // bytes from one row to the next
    // Bytes past the last row's end that may be read (never written): what
    // lets a reader that loads whole vectors (libswscale) take the rows in place.
    std::size_t readable_after = 0;
    bool alpha_associated = false;
    Transfer transfer = Transfer::srgb; // what the values are encoded as
    const unsigned char* row(int y) const { return data + row_stride * static_cast<std::size_t>(y); }
};

// Runs `count` tasks on the command's threads and returns when all are done;
// the first exception a task throws is rethrown here once the others end.
class TaskRunner {
  public:
    virtual ~TaskRunner() = default;
    virtual void run(std::size_t count, const std::function<void(std::size_t)>& task) = 0;
    virtual unsigned threads() const = 0;
};

// Where encoded bytes go: the temporary file of an atomic write, or memory.
// Writes throw std::runtime_error when they cannot be completed.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void write(const void* data, std::size_t bytes) = 0;
    virtual std::uint64_t tell() const = 0;
    virtual void seek(std::uint64_t position) = 0;
};

} // namespace korvalx::render

#endif
