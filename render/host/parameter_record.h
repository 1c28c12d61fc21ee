// SPDX-License-Identifier: Apache-2.0
// The parameter block the renderer hands a shader, laid out from the
// shader's declaration, with the renderer's connection tags behind it and
// its own storage of connected values.
#ifndef KORVALX_RENDER_HOST_PARAMETER_RECORD_H
#define KORVALX_RENDER_HOST_PARAMETER_RECORD_H

#include "host/declaration.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalx::render {

class ParameterRecord {
  public:
    explicit ParameterRecord(const ShaderDeclaration& declaration);
    // Both throw std::invalid_argument naming the parameter and what is valid.
    void set(const std::string& name, const std::string& value);
    void connect(const std::string& name, const std::string& value);
    void* block() { return words_.data(); }
    std::int32_t connection_offset() const { return connection_offset_; }
    // The address mi_phen_eval hands out for the parameter at `param`.
    void* connected_value(void* param);

  private:
    const ParameterDeclaration& declared(const std::string& name) const;
    std::vector<std::uint8_t> parsed(const ParameterDeclaration& p, const std::string& value) const;

    const ShaderDeclaration& declaration_;
    std::size_t block_words_;
    std::vector<std::uint32_t> words_;     // the block, then one tag per word
    std::vector<std::uint32_t> connected_; // values served for connected parameters
    std::int32_t connection_offset_ = 0;
};

} // namespace korvalx::render

#endif
