// SPDX-License-Identifier: Apache-2.0
#include "replay_stream.h"

#include "texture_lookup.h"

namespace korvalx::render {

void ReplayStream::keep_colour(const Rgba& value) {
    static constexpr Rgba kClear{0, 0, 0, 0};
    if (std::memcmp(&value, &kClear, sizeof value) == 0) {
        put(clear);
    } else {
        put(colour);
        put(value);
    }
}

void ReplayStream::keep_step(const LookupStep& made, Dir dir, const Footprint* footprint) {
    switch (made.kind) {
    case LookupStep::box: {
        const BoxTexels resolved = resolve_box(made);
        put(box);
        put(resolved.first_x);
        put(resolved.first_y);
        put(resolved.nx);
        put(resolved.ny);
        for (int i = 0; i < resolved.nx; ++i) put(resolved.wx[i]);
        for (int j = 0; j < resolved.ny; ++j) put(resolved.wy[j]);
        break;
    }
    case LookupStep::full:
        put(full);
        put(dir);
        put(static_cast<unsigned char>(footprint != nullptr));
        if (footprint != nullptr) put(*footprint);
        break;
    default:
        put(step);
        put(made);
        break;
    }
}

Rgba ReplayReader::next(const Environment& environment) {
    switch (kind()) {
    case Kind::clear: take_clear(); return Rgba{0, 0, 0, 0};
    case Kind::colour: return take_colour();
    case Kind::box: {
        BoxTexels resolved;
        take_box(resolved);
        return environment.repeat_box(resolved);
    }
    case Kind::step: return environment.repeat(take_step());
    default: {
        Dir dir;
        Footprint footprint;
        const Footprint* f = take_full(dir, footprint);
        return environment.lookup(dir, f);
    }
    }
}

void Environment::replay(ReplayReader& reader, Rgba* out, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) out[i] = reader.next(*this);
}

} // namespace korvalx::render
