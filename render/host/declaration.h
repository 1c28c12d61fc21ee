// SPDX-License-Identifier: Apache-2.0
// Reader for the renderer's shader declarations (the `declare shader` blocks
// of a .mi file), and the parameter block laid out from one.
#ifndef KORVALX_RENDER_DECLARATION_H
#define KORVALX_RENDER_DECLARATION_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalx::render {

// A declaration that cannot be read; what() is "FILE:LINE:COLUMN: reason".
class DeclarationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class ParameterType { scalar, integer, boolean, color, vector };

const char* type_name(ParameterType type);
std::size_t type_size(ParameterType type); // bytes in the parameter block

struct ParameterDeclaration {
    std::string name;
    ParameterType type;
    std::size_t offset = 0; // bytes from the start of the block
    std::vector<std::uint8_t> default_bytes; // type_size(type) bytes, native order
};

struct ShaderDeclaration {
    std::string name;
    std::string result_type; // what the shader returns, e.g. "color"
    std::vector<ParameterDeclaration> parameters;
    std::size_t block_size = 0;
    int version = 0; // 0 when the declaration gives none
    std::string apply; // e.g. "lens"; empty when not given
    const ParameterDeclaration* find(const std::string& parameter_name) const;
    std::string parameter_list() const; // "fov (scalar), dir_offset (vector), ..."
};

// Reads every `declare shader ... end declare` block of `text`; `source_name`
// prefixes error messages. Throws DeclarationError.
std::vector<ShaderDeclaration> parse_declarations(const std::string& text,
                                                  const std::string& source_name);
// The same for a file of at most 16 MiB; a file that cannot be opened or
// read throws std::runtime_error "--declare FILE: reason".
std::vector<ShaderDeclaration> read_declaration_file(const std::string& path);

// The one place a parameter value is parsed from text (command line or
// declaration default), as its declared type. Returns the block bytes or
// throws std::invalid_argument naming what is valid.
std::vector<std::uint8_t> parse_value(ParameterType type, const std::string& text);

} // namespace korvalx::render

#endif
