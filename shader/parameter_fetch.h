// SPDX-License-Identifier: Apache-2.0
// The one rule by which korvaLX_FOV reads a parameter: in place, or through
// the renderer when the parameter is connected.
#ifndef KORVALX_SHADER_PARAMETER_FETCH_H
#define KORVALX_SHADER_PARAMETER_FETCH_H

#include "korvalx_host_api.h"

#include <cstdint>
#include <cstring>

namespace korvalx {

// Returns a copy of the value of the parameter at `param`.
//
// The renderer keeps a 32-bit connection tag for every parameter at a fixed
// distance, the running shader's connection offset, from the parameter. The
// offset is read afresh for each parameter, because evaluating a connected
// parameter may run other shaders. A zero offset means nothing of this call is
// connected, and then no tag exists to be read. For a vector the tag consulted
// is the one beside its first component, which is `param` itself.
//
// Addresses are formed as integers: the tag lies outside the parameter block,
// in the renderer's own record, and memcpy keeps the reads free of alignment
// and aliasing assumptions.
template <typename T>
T fetch_parameter(RenderState* state, T* param) noexcept {
    const void* source = param;
    const std::int32_t connection_offset = state->shader->connection_offset;
    if (connection_offset != 0) {
        const std::uintptr_t tag_address =
            reinterpret_cast<std::uintptr_t>(param) + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(connection_offset));
        ConnectionTag tag = 0;
        std::memcpy(&tag, reinterpret_cast<const void*>(tag_address), sizeof tag);
        if (tag != 0) {
            source = mi_phen_eval(state, param);
        }
    }
    T value;
    std::memcpy(&value, source, sizeof value);
    return value;
}

} // namespace korvalx

#endif
