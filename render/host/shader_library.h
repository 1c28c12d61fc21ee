// SPDX-License-Identifier: Apache-2.0
// A lens shader library opened the way a renderer opens one: by path with
// dlopen, its undefined mi_* functions bound to this command's own exports.
#ifndef KORVALX_RENDER_HOST_SHADER_LIBRARY_H
#define KORVALX_RENDER_HOST_SHADER_LIBRARY_H

#include "korvalx_host_api.h"

#include <cstdint>
#include <string>

namespace korvalx::render {

// A lens shader as the renderer calls it; the parameter block is opaque here.
using LensShaderFn = Flag (*)(ColorRgba* result, RenderState* state, void* params);
using VersionFn = int32_t (*)();

class ShaderLibrary {
  public:
    // Throws std::runtime_error naming the file: when it is not a complete
    // shared object for this machine, or the loader refuses it.
    explicit ShaderLibrary(const std::string& path);
    ~ShaderLibrary();
    ShaderLibrary(const ShaderLibrary&) = delete;
    ShaderLibrary& operator=(const ShaderLibrary&) = delete;

    // The shader `name` and its version function `name`_version; throws
    // naming the file when either is missing.
    LensShaderFn shader(const std::string& name) const;
    int version(const std::string& name) const;
    const std::string& path() const { return path_; }

  private:
    void* symbol(const std::string& name) const;
    std::string path_;
    void* handle_ = nullptr;
};

// Checks, before the loader maps it, that `bytes` of a file hold a complete
// ELF shared object for this machine: a truncated one would be mapped past
// its end and fault inside the loader. Returns an empty string or the reason.
std::string elf_object_problem(const unsigned char* bytes, std::size_t size);
// The same from the file's first `bytes_read` bytes, which hold at least
// its program headers where they lie within its `size` bytes.
std::string elf_object_problem(const unsigned char* bytes, std::size_t bytes_read, std::uint64_t size);

} // namespace korvalx::render

#endif
