// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the check a --shader file passes before it is
// loaded (elf_object_problem): any bytes are refused with a reason, or
// are a 64-bit x86-64 ELF shared object whose program headers, each
// segment's bytes and the section headers all lie within the file, which
// is what keeps the loader from mapping past its end. (It is never loaded
// here: a library's own code would run.)
#include "fuzz_checks.h"
#include "host/shader_library.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problem = korvalx::render::elf_object_problem(data, size);
    if (!problem.empty()) {
        korvalx::fuzz::require_one_line(problem, "");
        return 0;
    }
    using korvalx::fuzz::broken;
    if (size < sizeof(Elf64_Ehdr)) broken("taken, shorter than an ELF header");
    Elf64_Ehdr header;
    std::memcpy(&header, data, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_machine != EM_X86_64 || header.e_type != ET_DYN) {
        broken("taken, not a 64-bit x86-64 shared object");
    }
    // In 128 bits: no sum here may wrap.
    using Wide = unsigned __int128;
    if (header.e_phnum == 0 || Wide{header.e_phoff} + Wide{header.e_phnum} * sizeof(Elf64_Phdr) > size) {
        broken("taken, its program headers not within the file");
    }
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, data + header.e_phoff + static_cast<std::size_t>(i) * sizeof segment, sizeof segment);
        if (Wide{segment.p_offset} + segment.p_filesz > size) broken("taken, segment " + std::to_string(i) + " past the end");
    }
    if (header.e_shnum != 0 && Wide{header.e_shoff} + Wide{header.e_shnum} * header.e_shentsize > size) {
        broken("taken, its section headers past the end");
    }
    return 0;
}
