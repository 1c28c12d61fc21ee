// SPDX-License-Identifier: Apache-2.0
// The kept samples of one tile, in the order its pixels are rendered, as
// the lookups they make: a sample that only needs its texels read again
// costs a few bytes and no arithmetic but the weighted sum. A box lookup
// (most samples of a dome master) is kept with its texels and weights
// already resolved.
#ifndef KORVALX_RENDER_ENV_REPLAY_STREAM_H
#define KORVALX_RENDER_ENV_REPLAY_STREAM_H

#include "environment.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace korvalx::render {

class ReplayStream {
  public:
    enum Kind : unsigned char {
        clear,  // transparent black, not looked up
        colour, // what the shader wrote itself
        box,    // a box lookup, resolved
        step,   // another lookup step
        full,   // a lookup that keeps no step: the ray itself
    };

    void keep_colour(const Rgba& value);
    // A lookup made by an environment of the shape the stream is replayed on.
    void keep_step(const LookupStep& made, Dir dir, const Footprint* footprint);

  private:
    friend class ReplayReader;
    template <typename T> void put(const T& value) {
        const auto* p = reinterpret_cast<const unsigned char*>(&value);
        bytes_.insert(bytes_.end(), p, p + sizeof value);
    }
    std::vector<unsigned char> bytes_;
};

// Reads a stream's samples back in the order they were kept: kind(), then
// the take that the kind names.
class ReplayReader {
  public:
    using Kind = ReplayStream::Kind;
    explicit ReplayReader(const ReplayStream& stream) : at_(stream.bytes_.data()) {}
    Kind kind() const { return static_cast<Kind>(*at_); }
    void take_clear() { ++at_; }
    Rgba take_colour() {
        ++at_;
        return take<Rgba>();
    }
    void take_box(BoxTexels& out) {
        std::memcpy(&out.first_x, at_ + 1, 4);
        std::memcpy(&out.first_y, at_ + 5, 4);
        out.nx = at_[9];
        out.ny = at_[10];
        at_ += 11;
        std::memcpy(out.wx, at_, 4 * std::size_t{out.nx});
        at_ += 4 * std::size_t{out.nx};
        std::memcpy(out.wy, at_, 4 * std::size_t{out.ny});
        at_ += 4 * std::size_t{out.ny};
    }
    // A box's first texel and counts, its weights passed over.
    void take_box_corner(std::int32_t& first_x, std::int32_t& first_y, int& nx, int& ny) {
        std::memcpy(&first_x, at_ + 1, 4);
        std::memcpy(&first_y, at_ + 5, 4);
        nx = at_[9];
        ny = at_[10];
        at_ += 11 + 4 * static_cast<std::size_t>(nx + ny);
    }
    LookupStep take_step() {
        ++at_;
        return take<LookupStep>();
    }
    // Null when the lookup had no footprint.
    const Footprint* take_full(Dir& dir, Footprint& footprint) {
        ++at_;
        dir = take<Dir>();
        if (*at_++ == 0) return nullptr;
        footprint = take<Footprint>();
        return &footprint;
    }
    // The next sample looked up in `environment`.
    Rgba next(const Environment& environment);

  private:
    template <typename T> T take() {
        T value;
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    const unsigned char* at_;
};

} // namespace korvalx::render

#endif
