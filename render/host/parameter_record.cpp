// SPDX-License-Identifier: Apache-2.0
#include "host/parameter_record.h"

#include "messages.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace korvalx::render {

ParameterRecord::ParameterRecord(const ShaderDeclaration& declaration)
    // At least 4 KiB of zeros: a shader that reads past what its declaration
    // lays out reads zeros, not past the end of the allocation.
    : declaration_(declaration), block_words_(std::max<std::size_t>((declaration.block_size + 3) / 4, 1024)) {
    words_.assign(block_words_ * 2 + 1, 0);
    connected_.assign(block_words_ + 1, 0);
    for (const ParameterDeclaration& p : declaration.parameters) {
        std::memcpy(reinterpret_cast<char*>(words_.data()) + p.offset, p.default_bytes.data(), p.default_bytes.size());
    }
}

const ParameterDeclaration& ParameterRecord::declared(const std::string& name) const {
    const ParameterDeclaration* p = declaration_.find(name);
    if (p == nullptr) {
        throw std::invalid_argument("unknown parameter '" + shown(name) + "'; " + declaration_.name + " declares " +
                                    declaration_.parameter_list());
    }
    return *p;
}

std::vector<std::uint8_t> ParameterRecord::parsed(const ParameterDeclaration& p, const std::string& value) const {
    try {
        return parse_value(p.type, value);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("parameter '" + p.name + "' (" + type_name(p.type) + "): " + e.what() + "; " +
                                    declaration_.name + " declares " + declaration_.parameter_list());
    }
}

void ParameterRecord::set(const std::string& name, const std::string& value) {
    const ParameterDeclaration& p = declared(name);
    const std::vector<std::uint8_t> bytes = parsed(p, value);
    std::memcpy(reinterpret_cast<char*>(words_.data()) + p.offset, bytes.data(), bytes.size());
}

void ParameterRecord::connect(const std::string& name, const std::string& value) {
    const ParameterDeclaration& p = declared(name);
    const std::vector<std::uint8_t> bytes = parsed(p, value);
    std::memcpy(reinterpret_cast<char*>(connected_.data()) + p.offset, bytes.data(), bytes.size());
    // The tags sit one block behind the parameters, the tag of a vector or
    // colour beside its first word. Any non-zero tag marks a connection; the
    // value, "KX" and the parameter's offset, only makes tags easy to tell
    // apart in a debugger.
    constexpr std::uint32_t kTagBase = 0x4b580000u;
    connection_offset_ = static_cast<std::int32_t>(block_words_ * 4);
    words_[block_words_ + p.offset / 4] = kTagBase + static_cast<std::uint32_t>(p.offset);
}

void* ParameterRecord::connected_value(void* param) {
    char* const start = reinterpret_cast<char*>(words_.data());
    char* const at = static_cast<char*>(param);
    const std::size_t size = declaration_.block_size;
    // Anything that is not a parameter of this block is read where it is.
    if (std::less<const char*>()(at, start) || !std::less<const char*>()(at, start + size)) {
        return param;
    }
    return reinterpret_cast<char*>(connected_.data()) + (at - start);
}

} // namespace korvalx::render
