// SPDX-License-Identifier: Apache-2.0
#include "host/shader_library.h"

#include "io/input_file.h"
#include "messages.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvalx::render {

// Works on the raw bytes alone, so a file is turned away before dlopen maps it. Each test relies
// on the ones before it: no header field is read until the size and magic hold, and no program
// header until the table is known to fit.
std::string elf_object_problem(const unsigned char* bytes, std::size_t size) {
    Elf64_Ehdr header;
    if (size < sizeof header || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) return "not an ELF shared object";
    std::memcpy(&header, bytes, sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_X86_64) {
        return "not a 64-bit x86-64 object";
    }
    if (header.e_type != ET_DYN) return "not a shared object";
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) return "has no program headers";
    // Widened to 64 bits before multiplying. With e_phoff 64 and seven 56-byte entries the table
    // ends at 456. An e_phoff close to the 64-bit limit could wrap this sum, which is why the next
    // line also tests e_phoff alone.
    const std::uint64_t table_end = header.e_phoff + static_cast<std::uint64_t>(header.e_phnum) * sizeof(Elf64_Phdr);
    if (header.e_phoff > size || table_end > size) return "truncated (program headers past the end of the file)";
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes + header.e_phoff + static_cast<std::uint64_t>(i) * sizeof segment, sizeof segment);
        // Subtracting rather than adding offset and length avoids a wrap. With size 1000, p_offset
        // 900 and p_filesz 200, 200 exceeds the 100 bytes left, so the file is truncated.
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
            return "truncated (a segment ends past the end of the file)";
        }
    }
    // A section table is optional, so an object with none passes.
    if (header.e_shnum != 0) {
        const std::uint64_t sections_end =
            header.e_shoff + static_cast<std::uint64_t>(header.e_shnum) * header.e_shentsize;
        if (header.e_shoff > size || sections_end > size) return "truncated (section headers past the end of the file)";
    }
    return {};
}

ShaderLibrary::ShaderLibrary(const std::string& path) : path_(path) {
    // The same checks as any input file: a FIFO or a device would block or
    // feed the loader forever.
    const InputFile file = open_input_file("--shader", path);
    const std::vector<unsigned char> bytes = file.read_all("--shader", 1ull << 31);
    const std::string problem = elf_object_problem(bytes.data(), bytes.size());
    if (!problem.empty()) throw std::runtime_error("--shader " + shown(path) + ": cannot load: " + problem);
    // The library's mi_* references bind to this executable's exports.
    handle_ = dlopen(path.find('/') == std::string::npos ? ("./" + path).c_str() : path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror may return null, and building a string from that would be undefined.
        const char* why = dlerror();
        throw std::runtime_error("--shader " + shown(path) + ": cannot load: " + (why ? first_line(why) : "unknown error"));
    }
}

// Function pointers obtained from shader() dangle after this. The handle is never null here, since
// a constructor that throws leaves no object to destroy.
ShaderLibrary::~ShaderLibrary() { dlclose(handle_); }

void* ShaderLibrary::symbol(const std::string& name) const {
    void* address = dlsym(handle_, name.c_str());
    if (address == nullptr) {
        throw std::runtime_error("--shader " + shown(path_) + ": does not export " + shown(name));
    }
    return address;
}

// The version symbol is looked up first only for its throw, so a shader lacking its version
// function is refused before any pointer is handed out.
LensShaderFn ShaderLibrary::shader(const std::string& name) const {
    (void)symbol(name + "_version");
    return reinterpret_cast<LensShaderFn>(symbol(name));
}

int ShaderLibrary::version(const std::string& name) const {
    return reinterpret_cast<VersionFn>(symbol(name + "_version"))();
}

} // namespace korvalx::render
