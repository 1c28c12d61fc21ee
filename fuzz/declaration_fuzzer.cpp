// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the shader declaration reader. The first byte says
// how the rest arrives: as text, as a file, or as a file padded past the
// 16 MiB cap. Every declaration read must lay its block out without gaps or
// overlaps; every refusal is one line naming the file, its line and column.
#include "fuzz_checks.h"
#include "host/declaration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using korvalx::fuzz::broken;
using korvalx::fuzz::require_one_line;
using korvalx::render::DeclarationError;
using korvalx::render::ShaderDeclaration;

constexpr std::uint64_t kCap = 16u << 20;

// A plain array, still there when exit handlers run after the statics go.
char g_scratch[4096];

const std::string& scratch_file() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvalx-declaration-XXXXXX";
        const int fd = mkstemp(templ.data());
        if (fd < 0 || templ.size() >= sizeof g_scratch) broken("cannot make a scratch file");
        close(fd);
        std::memcpy(g_scratch, templ.c_str(), templ.size() + 1);
        std::atexit([] { unlink(g_scratch); });
        return templ;
    }();
    return path;
}

void write_file(const std::string& path, const std::string& text, std::uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ftruncate(fd, static_cast<off_t>(size)) != 0 || close(fd) != 0) {
        broken("cannot write the scratch file");
    }
}

// "SOURCE:LINE:COLUMN: reason", the line within the text and both from 1.
void check_position(const std::string& message, const std::string& source, const std::string& text) {
    require_one_line(message, source + ":");
    const char* p = message.c_str() + source.size() + 1;
    char* end = nullptr;
    const long line = std::strtol(p, &end, 10);
    if (end == p || *end != ':') broken("no line number in '" + message + "'");
    p = end + 1;
    const long column = std::strtol(p, &end, 10);
    if (end == p || *end != ':') broken("no column number in '" + message + "'");
    long lines = 1;
    for (const char c : text) lines += c == '\n';
    if (line < 1 || line > lines || column < 1) broken("a position outside the text: '" + message + "'");
}

void check_layout(const std::vector<ShaderDeclaration>& declarations) {
    for (const ShaderDeclaration& d : declarations) {
        if (d.name.empty()) broken("a shader without a name");
        std::size_t offset = 0;
        for (const auto& p : d.parameters) {
            if (p.offset != offset) broken("parameter " + p.name + " is not where the one before it ends");
            if (p.default_bytes.size() != korvalx::render::type_size(p.type)) broken("default of " + p.name);
            if (d.find(p.name) != &p) broken("parameter " + p.name + " is declared twice");
            offset += korvalx::render::type_size(p.type);
        }
        if (d.block_size != offset) broken("the block size is not the parameters' sum");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned mode = data[0] % 3;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (mode == 0) {
        try {
            check_layout(korvalx::render::parse_declarations(text, "fuzz.mi"));
        } catch (const DeclarationError& e) {
            check_position(e.what(), "fuzz.mi", text);
        }
        return 0;
    }
    const std::string& path = scratch_file();
    const bool padded = mode == 2;
    write_file(path, text, padded ? kCap + 1 : text.size());
    try {
        check_layout(korvalx::render::read_declaration_file(path));
        if (padded) broken("read a declaration larger than 16 MiB");
    } catch (const DeclarationError& e) {
        if (padded) broken("parsed a declaration larger than 16 MiB: " + std::string(e.what()));
        check_position(e.what(), path, text);
    } catch (const std::runtime_error& e) {
        if (!padded) broken("a file of the text refused otherwise than the text: " + std::string(e.what()));
        require_one_line(e.what(), "--declare " + path + ":");
    }
    return 0;
}
