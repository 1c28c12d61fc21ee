// SPDX-License-Identifier: Apache-2.0
// The PNG reader: the chunks, checked as they are walked, and the image
// data inflated with ISA-L IDAT by IDAT into a few rows at a time, which
// a thread of their own unfilters and places (unfilter.cpp).
#include "io/png/png.h"

#include "io/png/format.h"
#include "io/png/rows.h"
#include "io/png/vector_state.h"

#include <isa-l/igzip_lib.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvalx::render {
namespace {

using namespace png;

struct Chunk {
    std::uint32_t type = 0;
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
};

// Walks the chunks after the signature; every length is held against the
// bytes that are left and every CRC is verified before a chunk is handed out.
class ChunkReader {
  public:
    ChunkReader(const unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    Chunk next() {
        const std::size_t left = size_ - position_;
        if (left == 0) fail(previous_ == 0 ? "truncated after the signature" : "missing IEND");
        if (left < 8) fail(previous_ == 0 ? "truncated in IHDR" : "truncated in chunk header after " + tag_name(previous_));
        const unsigned char* head = bytes_ + position_;
        for (int i = 4; i < 8; ++i) {
            if (!is_letter(head[i])) {
                char hex[32];
                std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", head[4], head[5], head[6], head[7]);
                fail(std::string("bad chunk type 0x") + hex);
            }
        }
        Chunk chunk;
        chunk.type = load_be32(head + 4);
        chunk.length = load_be32(head);
        if (chunk.length > kMaxChunkLength) fail("chunk length out of range in " + tag_name(chunk.type));
        // left >= 8 here, so the subtraction cannot wrap.
        if (std::size_t{chunk.length} + 4 > left - 8) fail("truncated in " + tag_name(chunk.type));
        chunk.data = head + 8;
        if (chunk_crc(head + 4, std::size_t{chunk.length} + 4) != load_be32(chunk.data + chunk.length)) {
            fail("CRC mismatch in chunk " + tag_name(chunk.type));
        }
        position_ += 12 + std::size_t{chunk.length};
        previous_ = chunk.type;
        return chunk;
    }

  private:
    const unsigned char* bytes_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::uint32_t previous_ = 0;
};

int samples_per_pixel(int colour_type) {
    switch (colour_type) {
    case grey: return 1;
    case rgb: return 3;
    case indexed: return 1;
    case grey_alpha: return 2;
    case rgba: return 4;
    default: return 0;
    }
}

bool legal_depth(int colour_type, int depth) {
    switch (colour_type) {
    case grey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case indexed: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case rgb:
    case grey_alpha:
    case rgba: return depth == 8 || depth == 16;
    default: return false;
    }
}

Layout parse_ihdr(const Chunk& chunk) {
    if (chunk.length != 13) fail("bad IHDR length " + std::to_string(chunk.length));
    const unsigned char* d = chunk.data;
    Layout layout;
    layout.width = load_be32(d);
    layout.height = load_be32(d + 4);
    layout.depth = d[8];
    layout.colour_type = d[9];
    if (layout.width == 0 || layout.width > kMaxDimension) fail("bad IHDR: width " + std::to_string(layout.width));
    if (layout.height == 0 || layout.height > kMaxDimension) fail("bad IHDR: height " + std::to_string(layout.height));
    layout.samples = samples_per_pixel(layout.colour_type);
    if (layout.samples == 0) fail("bad IHDR: colour type " + std::to_string(layout.colour_type));
    if (!legal_depth(layout.colour_type, layout.depth)) {
        fail("bad IHDR: bit depth " + std::to_string(layout.depth) + " for colour type " +
             std::to_string(layout.colour_type));
    }
    if (d[10] != 0) fail("bad IHDR: compression method " + std::to_string(d[10]));
    if (d[11] != 0) fail("bad IHDR: filter method " + std::to_string(d[11]));
    if (d[12] > 1) fail("bad IHDR: interlace method " + std::to_string(d[12]));
    layout.interlaced = d[12] == 1;
    return layout;
}

// Latin-1 profile names become UTF-8 so that messages stay valid text.
std::string latin1_to_utf8(const unsigned char* s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = s[i];
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            out += '?';
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void read_plte(const Chunk& chunk, const Layout& layout, Ancillary& a) {
    // Out of place in a grey image, and skipped there as libpng skips it.
    if (layout.colour_type == grey || layout.colour_type == grey_alpha) return;
    if (a.palette_entries != 0) fail("second PLTE");
    if (chunk.length == 0 || chunk.length % 3 != 0 || chunk.length > 3 * 256) {
        fail("bad PLTE length " + std::to_string(chunk.length));
    }
    const unsigned entries = chunk.length / 3;
    if (layout.colour_type == indexed && entries > (1u << layout.depth)) {
        fail("PLTE has " + std::to_string(entries) + " entries for bit depth " + std::to_string(layout.depth));
    }
    if (layout.colour_type != indexed) return; // a suggestion for viewers of true-colour images
    a.palette_entries = entries;
    std::memcpy(a.palette, chunk.data, chunk.length);
}

// A colour key is matched on the image's bit depth: below 16 bits only its
// low bits count, as every other reader (libpng among them) takes a key
// whose high bits are set.
std::uint16_t key_mask(const Layout& layout) {
    return static_cast<std::uint16_t>(layout.depth >= 16 ? 0xFFFF : (1u << layout.depth) - 1);
}

// tRNS changes pixels, so a malformed one is refused rather than ignored.
void read_trns(const Chunk& chunk, const Layout& layout, Ancillary& a) {
    if (a.transparency) return;
    switch (layout.colour_type) {
    case indexed:
        if (a.palette_entries == 0) fail("tRNS before PLTE");
        if (chunk.length > a.palette_entries) fail("tRNS has more entries than PLTE");
        a.alpha_entries = chunk.length;
        std::memcpy(a.alpha, chunk.data, chunk.length);
        break;
    case grey:
        if (chunk.length != 2) fail("bad tRNS length " + std::to_string(chunk.length));
        a.key[0] = load_be16(chunk.data) & key_mask(layout);
        break;
    case rgb:
        if (chunk.length != 6) fail("bad tRNS length " + std::to_string(chunk.length));
        for (int i = 0; i < 3; ++i) a.key[i] = load_be16(chunk.data + 2 * i) & key_mask(layout);
        break;
    default: return; // the image has an alpha channel already
    }
    a.transparency = true;
}

// Colour chunks only tag the image; a malformed one is as good as absent.
void read_colour_chunk(const Chunk& chunk, Ancillary& a) {
    if (chunk.type == ksRGB) {
        if (chunk.length == 1) a.srgb = true;
    } else if (chunk.type == kiCCP) {
        if (a.iccp) return;
        const std::size_t limit = std::min<std::size_t>(chunk.length, 80);
        const void* nul = std::memchr(chunk.data, 0, limit);
        if (nul == nullptr) return;
        const std::size_t name_bytes = static_cast<const unsigned char*>(nul) - chunk.data;
        if (name_bytes == 0) return;
        a.iccp = true;
        a.icc_name = latin1_to_utf8(chunk.data, name_bytes);
    } else if (chunk.type == kgAMA) {
        if (chunk.length == 4 && a.gamma_100000 == 0) a.gamma_100000 = load_be32(chunk.data);
    }
}

ColourTag colour_tag(const Ancillary& a) {
    ColourTag c;
    if (a.srgb) {
        c.transfer = Transfer::srgb;
        c.name = "sRGB chunk";
    } else if (a.iccp) {
        c.transfer = Transfer::unknown;
        c.name = "ICC profile '" + a.icc_name + "'";
    } else if (a.gamma_100000 != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "gAMA chunk %.5g", a.gamma_100000 / 100000.0);
        c.name = text;
        if (a.gamma_100000 == 100000) {
            c.transfer = Transfer::linear;
        } else {
            c.transfer = Transfer::gamma;
            c.gamma = static_cast<float>(100000.0 / a.gamma_100000);
        }
    }
    return c;
}

struct Pass {
    std::size_t x0, y0, dx, dy;
    std::size_t width, height;  // in pixels
    std::size_t row_bytes;      // filter byte included
};

std::vector<Pass> passes_of(const Layout& layout) {
    static constexpr std::size_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static constexpr std::size_t kWhole[1][4] = {{0, 0, 1, 1}};
    const std::size_t(*steps)[4] = layout.interlaced ? kAdam7 : kWhole;
    const int count = layout.interlaced ? 7 : 1;
    const std::size_t bits_per_pixel = static_cast<std::size_t>(layout.samples * layout.depth);
    std::vector<Pass> passes;
    for (int p = 0; p < count; ++p) {
        Pass pass{steps[p][0], steps[p][1], steps[p][2], steps[p][3], 0, 0, 0};
        if (layout.width <= pass.x0 || layout.height <= pass.y0) continue;
        pass.width = (layout.width - pass.x0 + pass.dx - 1) / pass.dx;
        pass.height = (layout.height - pass.y0 + pass.dy - 1) / pass.dy;
        const std::size_t bits = checked_mul(pass.width, bits_per_pixel, "row");
        pass.row_bytes = checked_add(bits / 8 + (bits % 8 != 0), 1, "row");
        passes.push_back(pass);
    }
    return passes;
}

const char* inflate_reason(int code) {
    switch (code) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "distance too far back";
    case ISAL_INVALID_WRAPPER: return "bad zlib header";
    case ISAL_UNSUPPORTED_METHOD: return "unsupported compression method";
    case ISAL_INCORRECT_CHECKSUM: return "Adler-32 mismatch";
    case ISAL_NEED_DICT: return "needs a preset dictionary";
    default: return "inflate error";
    }
}

// Faults in, as if written and in one call, the pages of the target from
// the one that holds `from` (unless it starts before `target`) up to the
// one that holds `to`, that one left for the next call: the rows end inside
// it. A page faulted by the first store into it costs a big panorama's
// placer about half as much again (a 128 MiB target: 0.63 against 0.40 ms
// of CPU a MiB, measured here). No page is asked for that is not wholly
// the target's; a kernel without MADV_POPULATE_WRITE (before 5.14), or
// memory that cannot take it, leaves the stores to fault them as before.
void populate_pages(const unsigned char* target, unsigned char* from, unsigned char* to) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t whole = (reinterpret_cast<std::uintptr_t>(target) + page - 1) / page * page;
    const std::uintptr_t first = std::max(whole, reinterpret_cast<std::uintptr_t>(from) / page * page);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(to) / page * page;
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)target;
    (void)from;
    (void)to;
#endif
}

// Unfilters the rows of each pass in order and expands them into the target.
class RowPlacer {
  public:
    RowPlacer(const Layout& layout, const RowFormat& format, const std::vector<Pass>& passes, unsigned char* target)
        : format_(format), passes_(passes), target_(target), interlaced_(layout.interlaced) {
        target_row_bytes_ = checked_mul(layout.width, format.pixel_bytes, "row");
        std::size_t widest = 0;
        for (const Pass& p : passes_) widest = std::max(widest, p.row_bytes);
        // The same 8 bytes of slack as the batches: filters load whole words.
        prior_.reset(new unsigned char[checked_add(widest, 8, "row")]());
        if (interlaced_) scatter_row_.reset(new unsigned char[target_row_bytes_]);
        target_end_ = target_ + checked_mul(target_row_bytes_, layout.height, "image");
    }

    // `count` rows of pass `pass` from its row `first`, filter bytes
    // included, unfiltered in place: the previous row is the prior of each.
    void place(std::size_t pass, std::size_t first, unsigned char* rows, std::size_t count) {
        const Pass& p = passes_[pass];
        const std::size_t n = p.row_bytes;
        if (first == 0) std::memset(prior_.get(), 0, n);
        if (!interlaced_ && target_end_ - target_ >= kPopulateAtLeast) {
            unsigned char* const from = target_ + first * target_row_bytes_;
            populate_pages(target_, from, from + count * target_row_bytes_);
        }
        for (std::size_t k = 0; k < count; ++k) {
            unsigned char* row = rows + k * n;
            const unsigned char* prior = k == 0 ? prior_.get() : row - n;
            unfilter(format_, row[0], row + 1, prior + 1, n - 1);
            place_row(p, first + k, row + 1);
        }
        std::memcpy(prior_.get(), rows + (count - 1) * n, n);
    }

  private:
    void place_row(const Pass& p, std::size_t pass_row, const unsigned char* samples) {
        unsigned char* target_row = target_ + (p.y0 + pass_row * p.dy) * target_row_bytes_;
        if (!interlaced_) {
            expand_row(format_, samples, p.width, target_row);
            return;
        }
        expand_row(format_, samples, p.width, scatter_row_.get());
        const std::size_t pixel = format_.pixel_bytes;
        unsigned char* out = target_row + p.x0 * pixel;
        for (std::size_t i = 0; i < p.width; ++i, out += p.dx * pixel) {
            std::memcpy(out, scatter_row_.get() + i * pixel, pixel);
        }
    }

    // Smaller targets are heap memory, and fault few pages.
    static constexpr std::ptrdiff_t kPopulateAtLeast = std::ptrdiff_t{4} << 20;

    const RowFormat& format_;
    const std::vector<Pass>& passes_;
    unsigned char* target_;
    unsigned char* target_end_ = nullptr;
    bool interlaced_;
    std::size_t target_row_bytes_ = 0;
    std::unique_ptr<unsigned char[]> prior_;
    std::unique_ptr<unsigned char[]> scatter_row_;
};

// Runs the row placer on a thread of its own, so that unfiltering and
// expanding one batch of rows overlaps inflating the next.
class PlacerThread {
  public:
    struct Batch {
        unsigned char* rows;
        std::size_t pass, first, count;
    };

    PlacerThread(RowPlacer& placer, std::vector<unsigned char*> buffers)
        : placer_(placer), free_(std::move(buffers)), worker_([this] { work(); }) {}

    ~PlacerThread() { stop(); }

    // Hands a full buffer over and returns an empty one.
    unsigned char* hand_over(const Batch& batch) {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.push_back(batch);
        // Told with the lock let go, so that the placer does not wake only
        // to wait for it.
        hold.unlock();
        batch_ready_.notify_one();
        hold.lock();
        buffer_free_.wait(hold, [&] { return !free_.empty() || error_; });
        if (error_) std::rethrow_exception(error_);
        unsigned char* buffer = free_.back();
        free_.pop_back();
        return buffer;
    }

    // Waits for every batch handed over to be placed.
    void finish() {
        stop();
        if (error_) std::rethrow_exception(error_);
    }

  private:
    void stop() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
        }
        batch_ready_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    void work() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            batch_ready_.wait(hold, [&] { return !ready_.empty() || closing_; });
            if (ready_.empty()) return;
            const Batch batch = ready_.front();
            ready_.pop_front();
            // After a failure the rest are only handed back.
            if (!error_) {
                hold.unlock();
                std::exception_ptr failure;
                try {
                    placer_.place(batch.pass, batch.first, batch.rows, batch.count);
                } catch (...) {
                    failure = std::current_exception();
                }
                hold.lock();
                if (failure) error_ = failure;
            }
            free_.push_back(batch.rows);
            hold.unlock();
            buffer_free_.notify_one();
            hold.lock();
        }
    }

    RowPlacer& placer_;
    std::mutex lock_;
    std::condition_variable batch_ready_; // the placer waits for a batch
    std::condition_variable buffer_free_; // the inflater waits for a buffer
    std::deque<Batch> ready_;
    std::vector<unsigned char*> free_;
    std::exception_ptr error_;
    bool closing_ = false;
    std::thread worker_; // last: starts once everything above exists
};

// Inflates the IDAT payloads as they come into batches of a few rows, each
// unfiltered and expanded into the target once it is full: the decoded image
// never exists in file form at full size.
class ImageDataDecoder {
  public:
    ImageDataDecoder(const Layout& layout, const RowFormat& format, unsigned char* target, bool one_thread)
        : passes_(passes_of(layout)), placer_(layout, format, passes_, target) {
        std::size_t widest = 0, raw_bytes = 0;
        for (const Pass& p : passes_) {
            widest = std::max(widest, p.row_bytes);
            raw_bytes = checked_add(raw_bytes, checked_mul(p.row_bytes, p.height, "image"), "image");
        }
        // Big images have the inflater and the placer on two threads; a
        // thread costs more than it saves on small ones.
        const bool pipelined =
            !one_thread && raw_bytes >= kPipelineBytes && std::thread::hardware_concurrency() > 1;
        batch_bytes_ = std::max(pipelined ? kPipelinedBatchBytes : kBatchBytes, widest);
        for (int i = 0, count = pipelined ? kPipelineBuffers : 1; i < count; ++i) {
            // 8 bytes of slack: row filters and expanders may load a word
            // that ends past the last row.
            buffers_.emplace_back(new unsigned char[checked_add(batch_bytes_, 8, "row")]());
        }
        batch_ = buffers_[0].get();
        if (pipelined) {
            std::vector<unsigned char*> spare;
            for (std::size_t i = 1; i < buffers_.size(); ++i) spare.push_back(buffers_[i].get());
            try {
                placer_thread_.reset(new PlacerThread(placer_, std::move(spare)));
            } catch (const std::system_error&) {
                // No thread to be had: the one there is does both stages.
            }
        }
        state_.reset(new inflate_state());
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_ZLIB;
        start_pass();
    }

    // One IDAT payload, straight from the file.
    void feed(const unsigned char* data, std::uint32_t size) {
        state_->next_in = const_cast<unsigned char*>(data);
        state_->avail_in = size;
        pump();
    }

    // The IDAT chunks have ended: what the inflater still holds in its bit
    // buffer is decoded before the image is judged complete.
    void finish() {
        state_->avail_in = 0;
        pump();
        if (placer_thread_) placer_thread_->finish();
        if (!image_done()) fail("too little image data");
        if (state_->block_state != ISAL_BLOCK_FINISH) fail("zlib stream is incomplete");
    }

  private:
    // A batch inflated and placed on one thread stays in the nearer caches
    // between the two; handed between two threads it is larger, as each
    // handover wakes the other thread (a 4096 x 2048 panorama in 48 rather
    // than 192).
    static constexpr std::size_t kBatchBytes = 128 * 1024;
    static constexpr std::size_t kPipelinedBatchBytes = 512 * 1024;
    static constexpr std::size_t kPipelineBytes = 1u << 20;
    static constexpr int kPipelineBuffers = 4;

    bool image_done() const { return pass_ == passes_.size(); }

    void start_pass() {
        if (image_done()) return;
        pass_rows_done_ = 0;
        start_batch();
    }

    void start_batch() {
        const Pass& p = passes_[pass_];
        batch_rows_ = std::min(batch_bytes_ / p.row_bytes, p.height - pass_rows_done_);
        filled_ = 0;
    }

    void batch_filled() {
        if (placer_thread_) {
            batch_ = placer_thread_->hand_over({batch_, pass_, pass_rows_done_, batch_rows_});
        } else {
            placer_.place(pass_, pass_rows_done_, batch_, batch_rows_);
        }
        pass_rows_done_ += batch_rows_;
        if (pass_rows_done_ < passes_[pass_].height) {
            start_batch();
            return;
        }
        ++pass_;
        start_pass();
    }

    // Inflates until the input is used up and nothing more comes out. Once
    // the image is complete the inflater still runs, into a scrap buffer, so
    // that it reaches and verifies the Adler-32 and any surplus shows.
    void pump() {
        inflate_state& s = *state_;
        for (;;) {
            if (s.block_state == ISAL_BLOCK_FINISH) {
                if (!image_done()) fail("too little image data");
                if (s.avail_in > 0) fail("data after the zlib stream");
                return;
            }
            unsigned char scrap[64];
            const bool done_before = image_done();
            unsigned char* out = scrap;
            std::size_t room = sizeof scrap;
            if (!done_before) {
                out = batch_ + filled_;
                room = batch_rows_ * passes_[pass_].row_bytes - filled_;
            }
            const auto ask = static_cast<std::uint32_t>(std::min<std::size_t>(room, 0x40000000u));
            s.next_out = out;
            s.avail_out = ask;
            const std::uint32_t in_before = s.avail_in;
            const int code = isal_inflate(&s);
            clear_upper_vector_state();
            if (code < 0 || code == ISAL_NEED_DICT) fail(std::string("bad zlib data: ") + inflate_reason(code));
            const std::size_t produced = ask - s.avail_out;
            if (done_before) {
                if (produced != 0) fail("too much image data");
            } else {
                filled_ += produced;
                if (filled_ == batch_rows_ * passes_[pass_].row_bytes) batch_filled();
            }
            if (produced == 0 && s.avail_in == in_before && s.block_state != ISAL_BLOCK_FINISH) {
                if (s.avail_in == 0) return; // waits for the next IDAT
                fail("bad zlib data: no progress");
            }
        }
    }

    std::vector<Pass> passes_;
    RowPlacer placer_;
    std::vector<std::unique_ptr<unsigned char[]>> buffers_;
    std::size_t batch_bytes_ = 0;
    std::unique_ptr<inflate_state> state_;

    std::size_t pass_ = 0;
    std::size_t pass_rows_done_ = 0;
    unsigned char* batch_ = nullptr;
    std::size_t batch_rows_ = 0;
    std::size_t filled_ = 0;
    // Last: its destructor stops the thread before the buffers it uses go.
    std::unique_ptr<PlacerThread> placer_thread_;
};

ImageHeader header_for(const Layout& layout, const Ancillary& a) {
    ImageHeader h;
    h.width = static_cast<int>(layout.width);
    h.height = static_cast<int>(layout.height);
    h.type = layout.depth == 16 ? SampleType::u16 : SampleType::u8;
    switch (layout.colour_type) {
    case grey: h.file_channels = 1; break;
    case grey_alpha: h.file_channels = 2; break;
    case rgb: h.file_channels = 3; break;
    case indexed: h.file_channels = a.transparency ? 4 : 3; break;
    default: h.file_channels = 4; break;
    }
    h.has_alpha = layout.colour_type == grey_alpha || layout.colour_type == rgba || a.transparency;
    h.alpha_associated = false;
    h.colour = colour_tag(a);
    return h;
}

} // namespace

using png::kSignature;

bool looks_like_png(const unsigned char* file, std::size_t size) {
    return size >= sizeof kSignature && std::memcmp(file, kSignature, sizeof kSignature) == 0;
}

bool png_size(const unsigned char* start, std::size_t size, int& width, int& height) {
    if (size < 24 || !looks_like_png(start, size) || std::memcmp(start + 12, "IHDR", 4) != 0) return false;
    const std::uint32_t w = load_be32(start + 16), h = load_be32(start + 20);
    if (w == 0 || h == 0 || w > kMaxDimension || h > kMaxDimension) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

ImageHeader read_png(const unsigned char* file, std::size_t size, const PixelAllocator& allocate, bool one_thread) {
    if (!looks_like_png(file, size)) {
        if (size > 0 && size < sizeof kSignature && std::memcmp(file, kSignature, size) == 0) {
            fail("truncated in signature");
        }
        fail("not a PNG file");
    }
    ChunkReader chunks(file + sizeof kSignature, size - sizeof kSignature);
    Chunk chunk = chunks.next();
    if (chunk.type != kIHDR) fail("first chunk is " + tag_name(chunk.type) + ", not IHDR");
    const Layout layout = parse_ihdr(chunk);

    Ancillary ancillary;
    for (;;) {
        chunk = chunks.next();
        if (chunk.type == kIDAT) break;
        if (chunk.type == kIHDR) fail("second IHDR");
        if (chunk.type == kIEND) fail("no IDAT before IEND");
        if (chunk.type == kPLTE) read_plte(chunk, layout, ancillary);
        else if (chunk.type == ktRNS) read_trns(chunk, layout, ancillary);
        else if (chunk.type == ksRGB || chunk.type == kiCCP || chunk.type == kgAMA) read_colour_chunk(chunk, ancillary);
        else if (is_critical(chunk.type)) fail("unknown critical chunk " + tag_name(chunk.type));
    }
    if (layout.colour_type == indexed && ancillary.palette_entries == 0) fail("missing PLTE");

    const ImageHeader header = header_for(layout, ancillary);
    // Refused before the allocator is asked, so that it never sees a size
    // that wrapped around.
    checked_mul(checked_mul(layout.width, layout.height, "image"), 4 * sample_bytes(header.type), "image");
    unsigned char* target = allocate(header);
    if (target == nullptr) fail("no memory for the pixels");

    const RowFormat format = row_format(layout, ancillary);
    ImageDataDecoder decoder(layout, format, target, one_thread);
    decoder.feed(chunk.data, chunk.length);
    bool image_data_ended = false;
    for (;;) {
        chunk = chunks.next();
        if (chunk.type == kIDAT) {
            if (image_data_ended) fail("IDAT chunks not consecutive");
            decoder.feed(chunk.data, chunk.length);
            continue;
        }
        image_data_ended = true;
        if (chunk.type == kIEND) break;
        if (chunk.type == kIHDR) fail("second IHDR");
        if (chunk.type == kPLTE) fail("PLTE after IDAT");
        if (is_critical(chunk.type)) fail("unknown critical chunk " + tag_name(chunk.type));
    }
    // Judged at IEND, so that an IDAT after other chunks is named as such
    // rather than as image data that ended early.
    decoder.finish();
    return header;
}

} // namespace korvalx::render
