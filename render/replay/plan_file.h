// SPDX-License-Identifier: Apache-2.0
// A sequence's planned lookups kept in a file beside its outputs, so that
// the later runs converting other frames of the same shot (a farm's array
// tasks) take them rather than tracing the lens's rays again. The file is
// the one place their bytes are laid out: a versioned header naming the
// picture, the environment's shape and a digest of whatever decides the
// rays, then the cache's kept samples (the rim's after the tiles'), then a
// CRC-32C of all of it. It is read as outside input: the checksum first,
// then every field and every kept value (counts, texels, weights, rays,
// colours, the rim's pixels and samples) is
// checked against the picture before any of it is used, and anything amiss
// leaves the file unused.
#ifndef KORVALX_RENDER_REPLAY_PLAN_FILE_H
#define KORVALX_RENDER_REPLAY_PLAN_FILE_H

#include "io/atomic_file.h"
#include "replay/lookup_cache.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace korvalx::render {

// A 64-bit digest in the manner of FNV-1a of what decides a plan's rays, fed
// piece by piece: the plan's key, compared whole. The file's own bytes are
// checked with plan_checksum, which no few flipped bits can fool.
class PlanDigest {
  public:
    // Eight bytes a step (a plan holds hundreds of megabytes), the last
    // few one by one.
    void add(const void* data, std::size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            value_ = (value_ ^ word) * 1099511628211ull;
        }
        for (; i < bytes; ++i) value_ = (value_ ^ p[i]) * 1099511628211ull;
    }
    void add(const std::string& text) {
        add_number(text.size());
        add(text.data(), text.size());
    }
    template <typename Number> void add_number(Number n) {
        static_assert(std::is_arithmetic<Number>::value, "numbers only");
        add(&n, sizeof n);
    }
    std::uint64_t value() const { return value_; }

  private:
    std::uint64_t value_ = 14695981039346656037ull;
};

// What a plan must have been made for to serve a picture.
struct PlanKey {
    int width = 0, height = 0, spp = 1;
    std::size_t tiles = 0;
    // The environment's texels, which the kept lookups read.
    int env_width = 0, env_height = 0;
    std::uint64_t digest = 0;
    // The most a plan for the picture may take; a larger file is refused
    // unread.
    std::uint64_t most_bytes = 0;
};

// The CRC-32C (Castagnoli) of `size` bytes, continuing from `crc` (0 for
// the first bytes): what a plan file ends with, little-endian, over every
// byte before it. Every burst of up to 32 flipped bits and every pair of
// flipped bits in a plan of up to 256 MiB changes it.
std::uint32_t plan_checksum(const unsigned char* data, std::size_t size, std::uint32_t crc = 0);

// The hidden file beside the outputs that the -o pattern `output_pattern`
// keeps its plan in; empty when its name would be too long.
std::string plan_path_for(const std::string& output_pattern);

// A plan file of what a cache kept from its recording, ready to write:
// the bytes before the tiles' streams, made now, and the streams where the
// cache keeps them (shared, not copied: hundreds of megabytes).
struct PlanImage {
    std::vector<unsigned char> head;
    std::shared_ptr<const ReplayArena> tiles;
    // After the tiles: the rim's kept samples, which a frame keeps after
    // the recording (add_kept_rim), their fields and then their streams.
    std::vector<unsigned char> rim_head;
    std::shared_ptr<const ReplayArena> rim;
    std::size_t rim_streams_for = 0; // the rim pixels the head holds
    bool empty() const { return head.empty(); }
};
// Empty unless `cache` is ready and not yet checked. Throws std::bad_alloc.
PlanImage plan_file_image(const PlanKey& key, const LookupCache& cache);
// The rim's samples `cache` keeps now added to `image` (made of that
// cache's recording): none when it keeps none for the image's rim pixels.
void add_kept_rim(PlanImage& image, const LookupCache& cache);
// Writes it to `target` through an atomic write, the digest over it made
// as it goes: from any thread, whatever the cache does meanwhile. Throws
// std::runtime_error naming the file.
void write_plan_file(const OutputPath& target, const PlanImage& image);

// Reads the plan at `path` into the empty `cache` when it was made for
// `key` and every part of it is sound. Returns an empty string when the
// cache took it, else why not (the file is left unused).
std::string read_plan_file(const std::string& path, const PlanKey& key, LookupCache& cache);

} // namespace korvalx::render

#endif
