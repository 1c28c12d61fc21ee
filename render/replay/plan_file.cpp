// SPDX-License-Identifier: Apache-2.0
#include "replay/plan_file.h"

#include "env/footprint_rules.h"
#include "env/kept_record.h"
#include "io/atomic_file.h"
#include "env/kept_record.h"
#include "io/png/vector_state.h"
#include "replay/tiles.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace korvalx::render {
namespace {

// The file's first bytes, then its layout's version: a plan of another
// version is never read. 3: the file ends with a CRC-32C, not a digest of
// its own, and its weights and colours are checked. 4: the rim's kept
// samples follow the tiles'.
constexpr unsigned char kMagic[8] = {'K', 'X', 'P', 'L', 'A', 'N', '\r', '\n'};
constexpr std::uint32_t kVersion = 4;
constexpr std::size_t kChecksumBytes = 4;
constexpr char kPlanSuffix[] = ".kx-plan";

// Little-endian fields, appended.
class Writer {
  public:
    template <typename Number> void number(Number n) {
        static_assert(std::is_arithmetic<Number>::value, "numbers only");
        unsigned char bytes[sizeof n];
        std::memcpy(bytes, &n, sizeof n);
        raw(bytes, sizeof n);
    }
    void raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void dir(const Dir& d) { number(d.x), number(d.y), number(d.z); }
    std::vector<unsigned char>& bytes() { return bytes_; }

  private:
    std::vector<unsigned char> bytes_;
};

// Fields taken from the front of a file read whole; every take checks that
// the bytes are there.
class Reader {
  public:
    Reader(const unsigned char* at, std::size_t size) : at_(at), left_(size) {}
    template <typename Number> bool number(Number& n) { return raw(&n, sizeof n); }
    bool raw(void* out, std::size_t size) {
        if (left_ < size) return false;
        std::memcpy(out, at_, size);
        at_ += size, left_ -= size;
        return true;
    }
    bool dir(Dir& d) { return number(d.x) && number(d.y) && number(d.z); }
    const unsigned char* at() const { return at_; }
    std::size_t left() const { return left_; }
    void skip(std::size_t size) { at_ += size, left_ -= size; }

  private:
    const unsigned char* at_;
    std::size_t left_;
};

// plan_checksum() of bytes given piece by piece.
class StreamChecksum {
  public:
    void add(const unsigned char* data, std::size_t size) { crc_ = plan_checksum(data, size, crc_); }
    std::uint32_t value() const { return crc_; }

  private:
    std::uint32_t crc_ = 0;
};

bool finite(float v) { return std::isfinite(v); }
bool finite(const Dir& d) { return finite(d.x) && finite(d.y) && finite(d.z); }
bool finite(const Rgba& c) { return finite(c.r) && finite(c.g) && finite(c.b) && finite(c.a); }

// Weights as a lookup resolves them: each within [0, 1], all of them
// summing to 1 (to within float rounding over at most kMaxGridCells).
bool normalised(const unsigned char* at, std::size_t count) {
    double sum = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const float w = kept::load<float>(at, 4 * k);
        if (!(w >= 0.0f && w <= 1.0f + 1e-5f)) return false; // false for NaN
        sum += w;
    }
    return std::fabs(sum - 1.0) <= 1e-3;
}

// A unit direction as the trace makes one (unit_direction: its length 1 to
// within float rounding).
bool unit(const Dir& d) {
    if (!finite(d)) return false;
    const double length_sq = static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y + static_cast<double>(d.z) * d.z;
    return std::fabs(length_sq - 1.0) <= 1e-5;
}

// A footprint's sides, each the difference of two unit directions.
bool between_rays(const Footprint& f) {
    auto side = [](const Dir& v) { return std::fabs(v.x) <= 2.0f && std::fabs(v.y) <= 2.0f && std::fabs(v.z) <= 2.0f; };
    return side(f.across) && side(f.up); // false for NaN
}

// MIP levels a texture of the picture's environment can have, and their
// heights: each level halves the one above, down to one texel.
int most_levels(int width, int height) {
    int levels = 1;
    for (int side = std::max(width, height); side > 1; side = (side + 1) / 2) ++levels;
    return levels;
}

// Whether the tile stream of `size` bytes at `at` holds exactly `samples`
// records, each one whole, of a known kind, its counts within what the
// replay takes and its texels within an environment of `width` x
// `height` (columns wrap round the seam; box rows clamp at the poles,
// grid rows must lie within their level). `rows` gathers the level-0 rows
// its boxes and level-0 grids read.
bool sound_stream(const unsigned char* at, std::size_t size, std::size_t samples, int width, int height,
                  KeptReach& rows) {
    using namespace kept;
    const int levels = most_levels(width, height);
    // Columns wrap by their remainder: kept far from int overflow.
    constexpr std::int64_t kFarthest = std::int64_t{1} << 30;
    auto column_fits = [&](std::int64_t x) { return x > -kFarthest && x < kFarthest; };
    // Texel coordinates a step or a tap may have: any finite one is read
    // within its level (columns wrap, rows clamp); kept far from int overflow.
    const float most = 4.0f * static_cast<float>(std::max(width, height));
    auto within = [&](float v) { return finite(v) && std::fabs(v) <= most; };
    std::size_t offset = 0;
    for (std::size_t n = 0; n < samples; ++n) {
        if (offset >= size) return false;
        const unsigned char* record = at + offset;
        const std::size_t left = size - offset;
        std::size_t bytes = 0;
        switch (record[kKindField]) {
        case clear: bytes = ClearRecord::bytes; break;
        case colour:
            // What a shader wrote itself, which a frame shows as it is.
            bytes = ColourRecord::bytes;
            if (left < bytes || !finite(load<Rgba>(record, ColourRecord::value))) return false;
            break;
        case box:
        case wide_box: {
            const bool narrow = record[kKindField] == box;
            if (left < (narrow ? NarrowBoxRecord::weights : WideBoxRecord::weights)) return false;
            const unsigned char counts = record[NarrowBoxRecord::counts];
            const int nx = NarrowBoxRecord::across(counts), ny = NarrowBoxRecord::down(counts);
            if (nx < 1 || ny < 1 || nx > kMaxBoxTexels || ny > kMaxBoxTexels) return false;
            const std::int64_t x = narrow ? load<std::int16_t>(record, NarrowBoxRecord::first_x)
                                          : load<std::int32_t>(record, WideBoxRecord::first_x);
            const std::int64_t y = narrow ? load<std::int16_t>(record, NarrowBoxRecord::first_y)
                                          : load<std::int32_t>(record, WideBoxRecord::first_y);
            if (!column_fits(x) || y < -kMaxBoxTexels || y >= height + kMaxBoxTexels) return false;
            rows.rows(static_cast<int>(y), static_cast<int>(y) + ny - 1);
            bytes = narrow ? NarrowBoxRecord::bytes(nx, ny) : WideBoxRecord::bytes(nx, ny);
            // Both ways summing to 1, as box_weights divides them.
            const std::size_t weights = narrow ? NarrowBoxRecord::weights : WideBoxRecord::weights;
            if (left < bytes || !normalised(record + weights, static_cast<std::size_t>(nx)) ||
                !normalised(record + weights + 4 * static_cast<std::size_t>(nx), static_cast<std::size_t>(ny))) {
                return false;
            }
            break;
        }
        case grid: {
            if (left < GridRecord::weights) return false;
            const int level = record[GridRecord::level], nx = record[GridRecord::nx], ny = record[GridRecord::ny];
            if (level >= levels || nx < 1 || ny < 1 || nx > kMaxGridSide || ny > kMaxGridSide ||
                nx * ny > kMaxGridCells) {
                return false;
            }
            const std::int64_t level_height = std::max(1, height >> level);
            const std::int64_t x = load<std::int32_t>(record, GridRecord::first_x);
            const std::int64_t y = load<std::int32_t>(record, GridRecord::first_y);
            if (!column_fits(x) || y < 0 || y + ny > level_height) return false;
            if (level == 0) rows.rows(static_cast<int>(y), static_cast<int>(y) + ny - 1);
            bytes = GridRecord::bytes(static_cast<std::size_t>(nx * ny));
            // Each tap's bilinear weights sum to 1, and the grid's are their mean.
            if (left < bytes || !normalised(record + GridRecord::weights, static_cast<std::size_t>(nx * ny))) return false;
            break;
        }
        case step: {
            if (left < StepRecord::bytes) return false;
            const LookupStep made = load<LookupStep>(record, StepRecord::made);
            if (made.kind > LookupStep::taps || made.level >= levels ||
                static_cast<int>(made.along_taps) * static_cast<int>(made.rows) > kMaxGridCells || !within(made.x) ||
                !within(made.y) || !within(made.size_x) || !within(made.size_y) || !within(made.side_x) ||
                !within(made.side_y)) {
                return false;
            }
            // A box is never made smaller than a quarter texel each way; one
            // with a negative size would give its weights a count below one,
            // which wraps to far more texels than a box holds.
            if (made.kind == LookupStep::box && !(made.size_x >= kSmallestBoxTexels && made.size_y >= kSmallestBoxTexels)) {
                return false;
            }
            // Taps are averaged over their count: a step of none has no mean.
            if (made.kind == LookupStep::taps && (made.along_taps == 0 || made.rows == 0)) return false;
            bytes = StepRecord::bytes;
            break;
        }
        case tap: {
            // Its texels within the picture, its weights as a tap makes them.
            if (left < TapRecord::bytes) return false;
            const int x0 = load<std::uint16_t>(record, TapRecord::x0), y0 = load<std::uint16_t>(record, TapRecord::y0);
            const int down = record[TapRecord::down];
            const float wx = load<float>(record, TapRecord::wx), wy = load<float>(record, TapRecord::wy);
            if (x0 >= width || down > 1 || y0 + down >= height || !(wx >= 0.0f && wx <= 1.0f) || !(wy >= 0.0f && wy <= 1.0f)) {
                return false;
            }
            rows.rows(y0, y0 + down);
            bytes = TapRecord::bytes;
            break;
        }
        case polar: {
            if (left < PolarRecord::bytes || record[PolarRecord::level] >= levels) return false;
            for (std::size_t k = 0; k < 2 * kPolarTaps; ++k) {
                if (!within(load<float>(record, PolarRecord::xy + 4 * k))) return false;
            }
            bytes = PolarRecord::bytes;
            break;
        }
        case full: {
            // A trace keeps a unit direction and, as its footprint, the
            // change to a neighbour's: no other ray reaches a lookup, whose
            // arithmetic holds for those alone.
            if (left < FullRecord::footprint) return false;
            const unsigned char with = record[FullRecord::has_footprint];
            if (with > 1 || !unit(load<Dir>(record, FullRecord::dir_world))) return false;
            bytes = FullRecord::bytes(with != 0);
            if (with != 0 && (left < bytes || !between_rays(load<Footprint>(record, FullRecord::footprint)))) return false;
            break;
        }
        default: return false;
        }
        if (left < bytes) return false;
        offset += bytes;
    }
    return offset == size;
}

// Whether the level-0 rows a plan keeps ready, `kept`, hold every row its
// samples read, `read`, both clamped to the environment's rows as the
// replay clamps them: a row outside is never made ready for the replay.
bool rows_cover(const KeptReach& kept, const KeptReach& read, int height) {
    if (read.first_row > read.last_row) return true;
    auto clamped = [&](int row) { return std::clamp(row, 0, height - 1); };
    return kept.first_row <= kept.last_row && clamped(kept.first_row) <= clamped(read.first_row) &&
           clamped(kept.last_row) >= clamped(read.last_row);
}

void write_checked(Writer& w, const CheckedSample& c) {
    w.dir(c.dir_world);
    w.dir(c.footprint.across);
    w.dir(c.footprint.up);
    w.number(c.colour.r), w.number(c.colour.g), w.number(c.colour.b), w.number(c.colour.a);
    w.number(c.ray_followed), w.number(c.filtered);
}
// A checked sample as checked_sample() makes one: a unit ray (with its
// footprint when filtered), or the finite colour of a sample without one.
bool read_checked(Reader& r, CheckedSample& c) {
    if (!(r.dir(c.dir_world) && r.dir(c.footprint.across) && r.dir(c.footprint.up) && r.number(c.colour.r) &&
          r.number(c.colour.g) && r.number(c.colour.b) && r.number(c.colour.a) && r.number(c.ray_followed) &&
          r.number(c.filtered) && c.ray_followed <= 1 && c.filtered <= 1)) {
        return false;
    }
    if (c.ray_followed == 0) return c.filtered == 0 && finite(c.colour);
    return unit(c.dir_world) && (c.filtered == 0 || between_rays(c.footprint));
}
void write_neighbour(Writer& w, const NeighbourRay& n) {
    w.dir(n.dir_world);
    w.number(static_cast<std::uint8_t>(n.ray_followed ? 1 : 0));
}
bool read_neighbour(Reader& r, NeighbourRay& n) {
    std::uint8_t followed = 0;
    if (!r.dir(n.dir_world) || !r.number(followed) || followed > 1) return false;
    n.ray_followed = followed != 0;
    // A neighbour without a ray is kept as none (LookupCache::record).
    return n.ray_followed ? unit(n.dir_world) : n.dir_world.x == 0 && n.dir_world.y == 0 && n.dir_world.z == 0;
}

void write_key(Writer& w, const PlanKey& key, bool neighbours, std::uint64_t shape, const KeptReach& reach) {
    w.raw(kMagic, sizeof kMagic);
    w.number(kVersion);
    w.number(static_cast<std::int32_t>(key.width));
    w.number(static_cast<std::int32_t>(key.height));
    w.number(static_cast<std::int32_t>(key.spp));
    w.number(static_cast<std::uint64_t>(key.tiles));
    w.number(static_cast<std::int32_t>(key.env_width));
    w.number(static_cast<std::int32_t>(key.env_height));
    w.number(static_cast<std::uint8_t>(neighbours ? 1 : 0));
    w.number(key.digest);
    w.number(shape);
    w.number(static_cast<std::int32_t>(reach.deepest_level));
    w.number(static_cast<std::int32_t>(reach.first_row));
    w.number(static_cast<std::int32_t>(reach.last_row));
}

// The rim's part: its samples a pixel (8 bytes), its reach (deepest
// level, first and last row: 3 x 4), then a size for each of its streams
// (8 bytes each) when it has samples, then those streams.
constexpr std::size_t kRimFieldBytes = 8 + 3 * 4;
// The most --rim-samples takes.
constexpr std::uint64_t kMostRimSamples = 65536;
// A stream for each LookupCache::kRimPixelsATask rim pixels, in their order.
std::uint64_t rim_streams(std::uint64_t rim_pixels) {
    return (rim_pixels + LookupCache::kRimPixelsATask - 1) / LookupCache::kRimPixelsATask;
}
std::uint64_t rim_stream_pixels(std::uint64_t rim_pixels, std::uint64_t stream) {
    return std::min<std::uint64_t>(LookupCache::kRimPixelsATask, rim_pixels - stream * LookupCache::kRimPixelsATask);
}

// `size` bytes at `offset` of the file, all of them.
bool read_at(int fd, unsigned char* out, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Before a plan is read whole: its head (the key, the counts and each
// tile's size, read alone) must match `key`, and the file must be exactly
// the size that head gives, so that a plan of another picture, or a sparse
// giant, costs a few hundred bytes read rather than all of it. Returns why
// not, or "".
std::string refusal_from_head(int fd, std::uint64_t file_bytes, const PlanKey& key) {
    Writer layout;
    write_key(layout, key, false, 0, KeptReach{});
    const std::size_t key_bytes = layout.bytes().size();
    const std::size_t head_bytes = key_bytes + 3 * 8 + key.tiles * 8;
    if (file_bytes < head_bytes + kChecksumBytes) return "truncated";
    std::vector<unsigned char> head(head_bytes);
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "could not be read whole";
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(head.data(), kMagic, sizeof kMagic) != 0) return "not a plan file";
    Reader r(head.data() + sizeof kMagic, head.size() - sizeof kMagic);
    std::uint32_t version = 0;
    std::int32_t width = 0, height = 0, spp = 0, env_width = 0, env_height = 0;
    std::uint64_t tiles = 0;
    if (!r.number(version) || version != kVersion) return "of another version";
    if (!r.number(width) || !r.number(height) || !r.number(spp) || !r.number(tiles) || !r.number(env_width) ||
        !r.number(env_height)) {
        return "truncated";
    }
    if (width != key.width || height != key.height || spp != key.spp || tiles != key.tiles ||
        env_width != key.env_width || env_height != key.env_height) {
        return "made for another picture, sampling or environment size";
    }
    r.skip(key_bytes - static_cast<std::size_t>(r.at() - head.data())); // the rest of the key: checked once read whole
    std::uint64_t counts[3] = {};
    for (std::uint64_t& c : counts) r.number(c);
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const std::uint64_t checks = pixels * static_cast<std::uint64_t>(spp) / LookupCache::kCheckEvery + 1;
    if (counts[0] != checks || (counts[1] != 0 && counts[1] != checks) || counts[2] > pixels) {
        return "its counts do not fit the picture";
    }
    Writer one;
    write_checked(one, CheckedSample{});
    const std::uint64_t checked_bytes = one.bytes().size();
    one.bytes().clear();
    write_neighbour(one, NeighbourRay{});
    const std::uint64_t neighbour_bytes = one.bytes().size();
    std::uint64_t expected = head_bytes + counts[0] * checked_bytes + counts[1] * 2 * neighbour_bytes + counts[2] * 4 +
                             kChecksumBytes;
    // No sample keeps more than the largest record.
    const std::uint64_t largest = std::max({kept::GridRecord::bytes(kMaxGridCells), kept::PolarRecord::bytes,
                                            kept::StepRecord::bytes, kept::FullRecord::bytes(true),
                                            kept::WideBoxRecord::bytes(kMaxBoxTexels, kMaxBoxTexels)});
    for (std::size_t t = 0; t < key.tiles; ++t) {
        std::uint64_t size = 0;
        r.number(size);
        const std::uint64_t most =
            static_cast<std::uint64_t>(tile_pixels_of(width, height, t)) * static_cast<std::uint64_t>(spp) * largest;
        if (size > most) return "a tile holds more than its samples can";
        expected += size;
    }
    // After the tiles, the rim's part: its samples a pixel (0: none kept)
    // and reach, then, with samples, each of its streams' sizes.
    const std::uint64_t rim_at = expected - kChecksumBytes;
    if (file_bytes < rim_at + kRimFieldBytes + kChecksumBytes) return "truncated";
    unsigned char rim_fields[kRimFieldBytes];
    if (!read_at(fd, rim_fields, sizeof rim_fields, rim_at)) return "could not be read whole";
    std::uint64_t rim_spp = 0;
    std::memcpy(&rim_spp, rim_fields, 8);
    expected += kRimFieldBytes;
    if (rim_spp > kMostRimSamples) return "its counts do not fit the picture";
    if (rim_spp > 0) {
        const std::uint64_t streams = rim_streams(counts[2]);
        if (file_bytes < rim_at + kRimFieldBytes + streams * 8 + kChecksumBytes) return "truncated";
        std::vector<unsigned char> sizes(static_cast<std::size_t>(streams) * 8);
        if (!read_at(fd, sizes.data(), sizes.size(), rim_at + kRimFieldBytes)) return "could not be read whole";
        expected += streams * 8;
        for (std::uint64_t t = 0; t < streams; ++t) {
            std::uint64_t size = 0;
            std::memcpy(&size, &sizes[static_cast<std::size_t>(t) * 8], 8);
            const std::uint64_t most = rim_stream_pixels(counts[2], t) * rim_spp * largest;
            if (size > most) return "a stream of the rim holds more than its samples can";
            expected += size;
        }
    }
    if (file_bytes != expected) {
        return file_bytes < expected ? "truncated" : "larger than its head says (" + std::to_string(file_bytes) + " bytes, not " +
                                                          std::to_string(expected) + ")";
    }
    return "";
}

} // namespace

std::uint32_t plan_checksum(const unsigned char* data, std::size_t size, std::uint32_t crc) {
    // ISA-L's kernel keeps the register unreflected and uninverted: CRC-32C
    // is its value inverted before and after. Its length is an int.
    std::uint32_t state = ~crc;
    constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;
    while (size > 0) {
        const std::size_t n = std::min(size, kMostAtOnce);
        state = crc32_iscsi(const_cast<unsigned char*>(data), static_cast<int>(n), state);
        data += n, size -= n;
    }
    return ~state;
}

std::string plan_path_for(const std::string& output_pattern) { return hidden_beside(output_pattern, kPlanSuffix); }

PlanImage plan_file_image(const PlanKey& key, const LookupCache& cache) {
    LookupCache::Kept kept;
    if (!cache.kept(kept)) return {};
    Writer w;
    const ReplayArena& arena = *kept.arena;
    w.bytes().reserve(arena.tiles() * 8 + kept.checked->size() * 64 + kept.left->size() * 32 +
                      kept.rim->size() * 4 + 256);
    write_key(w, key, !kept.left->empty(), kept.shape, kept.reach);
    w.number(static_cast<std::uint64_t>(kept.checked->size()));
    w.number(static_cast<std::uint64_t>(kept.left->size()));
    w.number(static_cast<std::uint64_t>(kept.rim->size()));
    for (std::size_t t = 0; t < arena.tiles(); ++t) w.number(static_cast<std::uint64_t>(arena.tile_size(t)));
    for (const CheckedSample& c : *kept.checked) write_checked(w, c);
    for (std::size_t i = 0; i < kept.left->size(); ++i) {
        write_neighbour(w, (*kept.left)[i]);
        write_neighbour(w, (*kept.below)[i]);
    }
    for (const std::uint32_t pixel : *kept.rim) w.number(pixel);
    PlanImage image;
    image.head = std::move(w.bytes());
    image.tiles = kept.arena;
    // No rim samples yet: a frame keeps them after the recording.
    Writer rim;
    rim.number(std::uint64_t{0});
    for (int i = 0; i < 3; ++i) rim.number(std::int32_t{0});
    image.rim_head = std::move(rim.bytes());
    image.rim_streams_for = kept.rim->size();
    return image;
}

void add_kept_rim(PlanImage& image, const LookupCache& cache) {
    const KeptRim kept = cache.kept_rim();
    if (kept.samples == nullptr || kept.samples->tiles() != rim_streams(image.rim_streams_for) ||
        kept.samples_a_pixel < 1 || static_cast<std::uint64_t>(kept.samples_a_pixel) > kMostRimSamples) {
        return;
    }
    Writer w;
    w.number(static_cast<std::uint64_t>(kept.samples_a_pixel));
    w.number(static_cast<std::int32_t>(kept.reach.deepest_level));
    w.number(static_cast<std::int32_t>(kept.reach.first_row));
    w.number(static_cast<std::int32_t>(kept.reach.last_row));
    for (std::size_t t = 0; t < kept.samples->tiles(); ++t) w.number(static_cast<std::uint64_t>(kept.samples->tile_size(t)));
    image.rim_head = std::move(w.bytes());
    image.rim = kept.samples;
}

void write_plan_file(const OutputPath& target, const PlanImage& image) {
    if (image.empty()) return;
    AtomicFile file(target);
    file.skip_sync();
    // The head, then each tile's stream, then the checksum over all of them:
    // a plan damaged anywhere is refused.
    StreamChecksum digest;
    const auto put = [&](const unsigned char* data, std::size_t size) {
        digest.add(data, size);
        file.write(data, size);
    };
    put(image.head.data(), image.head.size());
    for (std::size_t t = 0; t < image.tiles->tiles(); ++t) put(image.tiles->tile_bytes(t), image.tiles->tile_size(t));
    put(image.rim_head.data(), image.rim_head.size());
    if (image.rim != nullptr) {
        for (std::size_t t = 0; t < image.rim->tiles(); ++t) put(image.rim->tile_bytes(t), image.rim->tile_size(t));
    }
    clear_upper_vector_state();
    Writer last;
    last.number(digest.value());
    file.write(last.bytes().data(), last.bytes().size());
    file.commit();
}

std::string read_plan_file(const std::string& path, const PlanKey& key, LookupCache& cache) {
    if (cache.state() != LookupCache::State::empty) return "the lookups are already planned";
    // Opened so as not to block (a FIFO at its name), then taken only as a
    // regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? "missing" : std::strerror(errno);
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return "not a regular file";
    }
    const std::uint64_t file_bytes = static_cast<std::uint64_t>(status.st_size);
    if (file_bytes > key.most_bytes) {
        close(fd);
        return "larger than a plan of this picture can be";
    }
    const std::string refused = refusal_from_head(fd, file_bytes, key);
    if (!refused.empty()) {
        close(fd);
        return refused;
    }
    // Read once into the block the kept samples are then replayed from,
    // unfilled: every byte is the file's. This thread alone faults it in:
    // small pages (io/image.cpp), which kept the next chunk's wall time
    // steady where huge ones doubled it in some runs.
    PixelMemory file;
    try {
        file = PixelMemory(static_cast<std::size_t>(file_bytes), PixelMemory::Access::touched_alone);
    } catch (const std::bad_alloc&) {
        close(fd);
        return "not enough memory to read it";
    }
    unsigned char* const file_data = file.data();
    const std::size_t file_size = static_cast<std::size_t>(file_bytes);
    std::size_t got = 0;
    while (got < file_size) {
        const ssize_t n = read(fd, file_data + got, file_size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got != file_size) return "could not be read whole";
    if (file_size < sizeof kMagic + kChecksumBytes || std::memcmp(file_data, kMagic, sizeof kMagic) != 0) {
        return "not a plan file";
    }
    std::uint32_t stored = 0;
    std::memcpy(&stored, file_data + file_size - kChecksumBytes, kChecksumBytes);
    const std::uint32_t made = plan_checksum(file_data, file_size - kChecksumBytes);
    clear_upper_vector_state();
    if (stored != made) return "damaged";

    Reader r(file_data + sizeof kMagic, file_size - sizeof kMagic - kChecksumBytes);
    std::uint32_t version = 0;
    std::int32_t width = 0, height = 0, spp = 0, env_width = 0, env_height = 0;
    std::uint64_t tiles = 0, digest = 0, shape = 0;
    std::uint8_t neighbours = 0;
    std::int32_t level = 0, first_row = 0, last_row = 0;
    if (!r.number(version) || version != kVersion) return "of another version";
    if (!r.number(width) || !r.number(height) || !r.number(spp) || !r.number(tiles) || !r.number(env_width) ||
        !r.number(env_height) || !r.number(neighbours) ||
        !r.number(digest) || !r.number(shape) || !r.number(level) || !r.number(first_row) || !r.number(last_row)) {
        return "truncated";
    }
    if (width != key.width || height != key.height || spp != key.spp || tiles != key.tiles ||
        env_width != key.env_width || env_height != key.env_height || env_width < 1 || env_height < 1 || neighbours > 1) {
        return "made for another picture, sampling or environment size";
    }
    if (digest != key.digest) return "made with another lens, options or first frame";
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t samples = pixels * static_cast<std::size_t>(spp);
    const std::size_t checks = samples / LookupCache::kCheckEvery + 1;
    std::uint64_t checked_count = 0, neighbour_count = 0, rim_count = 0;
    if (!r.number(checked_count) || !r.number(neighbour_count) || !r.number(rim_count)) return "truncated";
    if (shape == 0 || level < 0 || level >= most_levels(env_width, env_height) || checked_count != checks ||
        neighbour_count != (neighbours != 0 ? checks : 0) || rim_count > pixels) {
        return "its counts do not fit the picture";
    }
    std::vector<std::uint64_t> tile_bytes(tiles);
    std::uint64_t all_tiles = 0;
    for (std::uint64_t& t : tile_bytes) {
        if (!r.number(t)) return "truncated";
        if (t > r.left()) return "truncated";
        all_tiles += t;
    }
    try {
        std::vector<CheckedSample> checked(checks);
        for (CheckedSample& c : checked) {
            if (!read_checked(r, c)) return "a checked sample is damaged";
        }
        std::vector<NeighbourRay> left(neighbour_count), below(neighbour_count);
        for (std::size_t i = 0; i < neighbour_count; ++i) {
            if (!read_neighbour(r, left[i]) || !read_neighbour(r, below[i])) return "a neighbour is damaged";
        }
        // In raster order, each once, as the rim pass finds them.
        std::vector<std::uint32_t> rim(rim_count);
        for (std::size_t i = 0; i < rim.size(); ++i) {
            if (!r.number(rim[i]) || rim[i] >= pixels) return "a rim pixel lies outside the picture";
            if (i > 0 && rim[i] <= rim[i - 1]) return "its rim pixels are out of order";
        }
        if (r.left() < all_tiles + kRimFieldBytes) return "its kept samples do not fill it";
        auto arena = std::make_unique<ReplayArena>(tiles);
        arena->hold(std::move(file));
        KeptReach read;
        for (std::size_t t = 0; t < tiles; ++t) {
            const std::size_t size = static_cast<std::size_t>(tile_bytes[t]);
            const std::size_t tile_samples = tile_pixels_of(width, height, t) * static_cast<std::size_t>(spp);
            if (!sound_stream(r.at(), size, tile_samples, env_width, env_height, read)) {
                return "a kept sample of tile " + std::to_string(t) + " is unsound";
            }
            arena->keep_in_place(t, r.at(), size);
            r.skip(size);
        }
        KeptReach reach;
        reach.deepest_level = level;
        reach.first_row = first_row;
        reach.last_row = last_row;
        if (!rows_cover(reach, read, env_height)) return "its kept samples read rows it does not keep ready";
        // The rim's samples, a stream for each kRimPixelsATask of its
        // pixels, copied out of the file's block.
        KeptRim rim_kept;
        std::uint64_t rim_spp = 0;
        std::int32_t rim_level = 0, rim_first = 0, rim_last = 0;
        if (!r.number(rim_spp) || !r.number(rim_level) || !r.number(rim_first) || !r.number(rim_last)) return "truncated";
        if (rim_spp > kMostRimSamples) return "its counts do not fit the picture";
        if (rim_spp > 0) {
            if (rim_level < 0 || rim_level >= most_levels(env_width, env_height)) return "its counts do not fit the picture";
            const std::uint64_t streams = rim_streams(rim_count);
            std::vector<std::uint64_t> rim_bytes(static_cast<std::size_t>(streams));
            std::uint64_t all_rim = 0;
            for (std::uint64_t& t : rim_bytes) {
                if (!r.number(t) || t > r.left()) return "truncated";
                all_rim += t;
            }
            if (r.left() != all_rim) return "its kept samples do not fill it";
            auto samples = std::make_unique<ReplayArena>(static_cast<std::size_t>(streams));
            KeptReach rim_read;
            for (std::size_t t = 0; t < rim_bytes.size(); ++t) {
                const std::size_t size = static_cast<std::size_t>(rim_bytes[t]);
                const std::size_t stream_samples = static_cast<std::size_t>(rim_stream_pixels(rim_count, t) * rim_spp);
                if (!sound_stream(r.at(), size, stream_samples, env_width, env_height, rim_read)) {
                    return "a kept sample of the rim is unsound";
                }
                samples->keep(t, r.at(), size);
                r.skip(size);
            }
            rim_kept.reach.deepest_level = rim_level;
            rim_kept.reach.first_row = rim_first;
            rim_kept.reach.last_row = rim_last;
            if (!rows_cover(rim_kept.reach, rim_read, env_height)) return "its rim's samples read rows it does not keep ready";
            rim_kept.samples = std::move(samples);
            rim_kept.samples_a_pixel = static_cast<int>(rim_spp);
        }
        if (r.left() != 0) return "its kept samples do not fill it";
        cache.adopt(shape, reach, std::move(checked), std::move(left), std::move(below), std::move(arena),
                    std::move(rim), std::move(rim_kept));
    } catch (const std::bad_alloc&) {
        return "not enough memory to read it";
    }
    return "";
}

} // namespace korvalx::render
