// SPDX-License-Identifier: Apache-2.0
#include "host/shader_library.h"

#include "io/input_file.h"
#include "messages.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvalx::render {

std::string elf_object_problem(const unsigned char* bytes, std::size_t bytes_read, std::uint64_t size) {
    Elf64_Ehdr header;
    if (bytes_read < sizeof header || size < sizeof header || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) return "not an ELF shared object";
    std::memcpy(&header, bytes, sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_X86_64) {
        return "not a 64-bit x86-64 object";
    }
    if (header.e_type != ET_DYN) return "not a shared object";
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) return "has no program headers";
    const std::uint64_t table_end = header.e_phoff + static_cast<std::uint64_t>(header.e_phnum) * sizeof(Elf64_Phdr);
    if (header.e_phoff > size || table_end > size) return "truncated (program headers past the end of the file)";
    if (table_end > bytes_read) return "its program headers were not read";
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes + header.e_phoff + static_cast<std::uint64_t>(i) * sizeof segment, sizeof segment);
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
            return "truncated (a segment ends past the end of the file)";
        }
    }
    if (header.e_shnum != 0) {
        const std::uint64_t sections_end =
            header.e_shoff + static_cast<std::uint64_t>(header.e_shnum) * header.e_shentsize;
        if (header.e_shoff > size || sections_end > size) return "truncated (section headers past the end of the file)";
    }
    return {};
}

std::string elf_object_problem(const unsigned char* bytes, std::size_t size) {
    return elf_object_problem(bytes, size, size);
}

namespace {

// The first `count` bytes of `file` (fewer where it ends first).
std::vector<unsigned char> read_start(const InputFile& file, std::size_t count) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(count, file.size())));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw std::runtime_error("--shader " + shown(file.path()) + ": cannot read: " + system_reason(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

} // namespace

ShaderLibrary::ShaderLibrary(const std::string& path) : path_(path) {
    // The same checks as any input file: a FIFO or a device would block or
    // feed the loader forever.
    const InputFile file = open_input_file("--shader", path);
    // Its header and program headers alone, checked against the file's
    // size: never the whole file (a library may be any size).
    std::vector<unsigned char> start = read_start(file, 4096);
    if (start.size() >= sizeof(Elf64_Ehdr)) {
        Elf64_Ehdr header;
        std::memcpy(&header, start.data(), sizeof header);
        const std::uint64_t table_end = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
        if (header.e_phoff <= file.size() && table_end <= file.size() && table_end > start.size()) {
            start = read_start(file, static_cast<std::size_t>(table_end));
        }
    }
    const std::string problem = elf_object_problem(start.data(), start.size(), file.size());
    if (!problem.empty()) throw std::runtime_error("--shader " + shown(path) + ": cannot load: " + problem);
    // The library's mi_* references bind to this executable's exports. It
    // is loaded by its name (so that $ORIGIN in its search path means its
    // folder), once the name is seen to stand for the file checked still:
    // something else there by now (a FIFO would block the loader) is refused.
    struct stat named {};
    if (stat(path.c_str(), &named) != 0 || named.st_dev != file.status().st_dev || named.st_ino != file.status().st_ino) {
        throw std::runtime_error("--shader " + shown(path) + ": changed while it was being checked; not loaded");
    }
    handle_ = dlopen(path.find('/') == std::string::npos ? ("./" + path).c_str() : path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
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
