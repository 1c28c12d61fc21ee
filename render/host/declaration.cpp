// SPDX-License-Identifier: Apache-2.0
#include "host/declaration.h"

#include "io/input_file.h"
#include "messages.h"
#include "numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>
#include <unordered_set>

namespace korvalx::render {
namespace {

// Turns the text of shader declarations into ShaderDeclaration records, and turns single parameter
// values into the raw bytes of a parameter block. The text passes through two stages: tokenize
// cuts all of it into tokens that remember their line and column, then Parser walks them once, by
// recursive descent, with one token of lookahead. While it reads a parameter, the parser gives it
// an offset and has parse_value make its default bytes, so block layout and value encoding must
// agree on sizes. Errors in the text end the reading at once with a DeclarationError that carries
// the position.
struct Token {
    enum Kind { word, string, number, punct, end } kind;
    std::string text;
    int line, column;
};

// Printable ASCII is quoted as itself; a space, control byte or byte from 0x7f up is given in hex,
// so 0x07 reads "byte 0x07" and the message stays legible.
std::string describe_byte(unsigned char c) {
    char text[16];
    if (c >= 0x21 && c < 0x7f) std::snprintf(text, sizeof text, "'%c'", c);
    else std::snprintf(text, sizeof text, "byte 0x%02x", c);
    return text;
}

// Signs and the dot count as word bytes, so "-1.5e+3" is read as one token.
bool word_byte(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '+' || c == '-' || c == '$';
}

// Words, "strings", numbers, ( ) , ; and comments from '#' to the end of the
// line. Any byte the grammar has no place for is refused where it stands.
std::vector<Token> tokenize(const std::string& text, const std::string& source) {
    std::vector<Token> tokens;
    int line = 1;
    // Both are byte offsets into the text. Columns count bytes from 1: a token at offset 14 on a
    // line that starts at offset 10 is in column 5, and a tab counts as one.
    std::size_t line_start = 0, i = 0;
    // A byte-order mark is how some editors begin a UTF-8 file.
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) i = line_start = 3;
    // Reads `line` and `line_start` by reference, so it must be called while they still describe
    // the line that holds `at`.
    auto fail_at = [&](std::size_t at, const std::string& what) {
        throw DeclarationError(source + ":" + std::to_string(line) + ":" + std::to_string(at - line_start + 1) + ": " +
                               what);
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int column = static_cast<int>(i - line_start + 1);
        if (c == '\n') {
            ++line;
            line_start = ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        // There are no escapes: a backslash is an ordinary byte and the next quote closes the
        // string. Bytes from 0x80 up are let through, so UTF-8 names work.
        if (c == '"') {
            std::size_t close = i + 1;
            while (close < text.size() && text[close] != '"') {
                const unsigned char b = static_cast<unsigned char>(text[close]);
                // Reported at the opening quote, where the mistake is, and tested before the
                // control bytes because a newline is one of them.
                if (b == '\n') fail_at(i, "unterminated string");
                if (b < 0x20 || b == 0x7f) fail_at(close, "unexpected " + describe_byte(b) + " in a string");
                ++close;
            }
            if (close >= text.size()) fail_at(i, "unterminated string");
            tokens.push_back({Token::string, text.substr(i + 1, close - i - 1), line, column});
            i = close + 1;
            continue;
        }
        if (c == '(' || c == ')' || c == ',' || c == ';') {
            tokens.push_back({Token::punct, std::string(1, static_cast<char>(c)), line, column});
            ++i;
            continue;
        }
        // Past this check the current byte is a word byte, so the loop below moves on by at least
        // one and `word[0]` exists.
        if (!word_byte(c)) fail_at(i, "unexpected " + describe_byte(c));
        const std::size_t start = i;
        while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) ++i;
        const std::string word = text.substr(start, i - start);
        // The first byte alone decides the kind: "3x" becomes a number token, and it is left to
        // whoever converts the value to refuse it.
        const bool numeric = std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' || word[0] == '+' ||
                             word[0] == '.';
        tokens.push_back({numeric ? Token::number : Token::word, word, line, column});
    }
    // The end token lets the parser look ahead without checking bounds, and gives errors at the
    // end of the text a position.
    tokens.push_back({Token::end, "end of file", line, static_cast<int>(i - line_start + 1)});
    return tokens;
}

class Parser {
  public:
    Parser(std::vector<Token> tokens, std::string source)
        : tokens_(std::move(tokens)), source_(std::move(source)) {}

    std::vector<ShaderDeclaration> declarations() {
        std::vector<ShaderDeclaration> out;
        while (peek().kind != Token::end) {
            expect_word("declare");
            expect_word("shader");
            out.push_back(shader());
        }
        return out;
    }

  private:
    const Token& peek() const { return tokens_[pos_]; }
    // Stays on the end token once there, so a cut-off declaration fails with a message and does
    // not run past the vector. The references returned stay valid, since tokens_ is not changed
    // after construction.
    const Token& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
    [[noreturn]] void fail(const Token& at, const std::string& what) const {
        throw DeclarationError(source_ + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " + what +
                               ", found '" + shown(at.text) + "'");
    }
    void expect_word(const char* word) {
        const Token& t = next();
        // The kind is compared as well as the text, because the quoted string "declare" has the
        // same text as the word.
        if (t.kind != Token::word || t.text != word) fail(t, std::string("expected '") + word + "'");
    }
    void expect_punct(const char* p) {
        const Token& t = next();
        if (t.kind != Token::punct || t.text != p) fail(t, std::string("expected '") + p + "'");
    }
    bool accept_punct(const char* p) {
        // The increment needs no bound: the end token is not a punct, so it is never stepped over.
        if (peek().kind == Token::punct && peek().text == p) { ++pos_; return true; }
        return false;
    }

    ParameterType type_of(const Token& t) const {
        static const std::pair<const char*, ParameterType> kTypes[] = {
            {"scalar", ParameterType::scalar}, {"integer", ParameterType::integer},
            {"boolean", ParameterType::boolean}, {"color", ParameterType::color},
            {"vector", ParameterType::vector}};
        if (t.kind == Token::word) {
            for (const auto& [name, type] : kTypes) {
                if (t.text == name) return type;
            }
        }
        // fail is [[noreturn]], which is why no return follows it.
        fail(t, "expected a parameter type (scalar, integer, boolean, color, vector)");
    }

    ShaderDeclaration shader() {
        ShaderDeclaration decl;
        // Parameter names need to be unique only within one shader.
        names_.clear();
        const Token& result = next();
        if (result.kind != Token::word) fail(result, "expected the shader's result type");
        decl.result_type = result.text;
        const Token& name = next();
        if (name.kind != Token::string || name.text.empty()) fail(name, "expected the shader's name in quotes");
        decl.name = name.text;
        expect_punct("(");
        // An empty list "()" is accepted. Otherwise each comma must be followed by a parameter, so
        // a trailing comma is refused.
        if (!accept_punct(")")) {
            do {
                parameter(decl);
            } while (accept_punct(","));
            expect_punct(")");
        }
        // Version and apply may come in either order or be left out; when one is repeated, the
        // last value wins.
        for (;;) {
            const Token& t = next();
            if (t.kind == Token::word && t.text == "end") {
                expect_word("declare");
                return decl;
            }
            if (t.kind == Token::word && t.text == "version") {
                const Token& v = next();
                char* end = nullptr;
                // strtol reports overflow only through errno and does not reset it on success, so
                // an old value has to be cleared first.
                errno = 0;
                const long value = v.kind == Token::number ? std::strtol(v.text.c_str(), &end, 10) : 0;
                // The kind is tested first because `end` is still null for any other token. The
                // `*end` test refuses "2.5", where strtol stops at the dot.
                if (v.kind != Token::number || *end != '\0' || errno != 0 || value < 1 || value > 1000000) {
                    fail(v, "expected a positive whole version number");
                }
                decl.version = static_cast<int>(value);
            } else if (t.kind == Token::word && t.text == "apply") {
                const Token& a = next();
                if (a.kind != Token::word) fail(a, "expected what the shader applies to (e.g. lens)");
                // Only the first name is kept: "apply lens, shadow" gives "lens".
                decl.apply = a.text;
                while (accept_punct(",")) next();
            } else {
                fail(t, "expected 'version', 'apply' or 'end declare'");
            }
        }
    }

    void parameter(ShaderDeclaration& decl) {
        const Token& type_token = next();
        ParameterDeclaration p;
        p.type = type_of(type_token);
        const Token& name = next();
        if (name.kind != Token::string || name.text.empty()) fail(name, "expected the parameter's name in quotes");
        // find returns the first match, so a second parameter of the same name could not be
        // reached by it.
        if (!names_.insert(name.text).second) fail(name, "parameter declared twice");
        p.name = name.text;
        // Parameters are packed in declaration order without padding; all sizes are multiples of
        // four. A scalar, a vector and a color get offsets 0, 4 and 16, in a block of 32 bytes.
        p.offset = decl.block_size;
        // Without a default the parameter is all zero bytes, so a color then has alpha 0, whereas
        // a default of three numbers gets alpha 1.
        p.default_bytes.assign(type_size(p.type), 0);
        if (peek().kind == Token::word && peek().text == "default") {
            const Token& keyword = next();
            std::string text;
            // Gathers the value's tokens, joined by spaces, for parse_value to split again.
            // Components are separated by blanks here, because a comma ends the parameter. A word
            // that is not a boolean also ends the value.
            while (peek().kind == Token::number || peek().kind == Token::word) {
                if (peek().kind == Token::word && peek().text != "on" && peek().text != "off" &&
                    peek().text != "true" && peek().text != "false") {
                    break;
                }
                text += (text.empty() ? "" : " ") + next().text;
            }
            try {
                p.default_bytes = parse_value(p.type, text);
            } catch (const std::invalid_argument& e) {
                // parse_value knows no position, so its reason is reported again at the `default`
                // keyword, which exists even when no value follows it.
                fail(keyword, "bad default for \"" + p.name + "\": " + e.what());
            }
        }
        decl.block_size += type_size(p.type);
        decl.parameters.push_back(std::move(p));
    }

    std::vector<Token> tokens_;
    std::string source_;
    std::size_t pos_ = 0;
    std::unordered_set<std::string> names_; // of the declaration being read
};

// A run of commas and blanks counts as one separator: "1, 2 3" gives three parts, and blank text
// gives none.
std::vector<std::string> split_components(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    for (const char c : text) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// Copies the value in native byte order. T sets the number of bytes, so callers must pass a type
// of the width type_size promises; hence the int32_t values and the `f` in 1.0f.
template <typename T>
void append(std::vector<std::uint8_t>& bytes, T value) {
    std::uint8_t raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

} // namespace

const char* type_name(ParameterType type) {
    switch (type) {
    case ParameterType::scalar: return "scalar";
    case ParameterType::integer: return "integer";
    case ParameterType::boolean: return "boolean";
    case ParameterType::color: return "color";
    case ParameterType::vector: return "vector";
    }
    return "?";
}

// Must match what parse_value appends: four 4-byte components for a color, three for a vector and
// one for the rest. Offsets are built from these sizes.
std::size_t type_size(ParameterType type) {
    switch (type) {
    case ParameterType::color: return 16;
    case ParameterType::vector: return 12;
    default: return 4;
    }
}

// The match is exact, case included. The pointer refers into `parameters`, so changing that vector
// can invalidate it; null means there is no such parameter.
const ParameterDeclaration* ShaderDeclaration::find(const std::string& parameter_name) const {
    for (const ParameterDeclaration& p : parameters) {
        if (p.name == parameter_name) return &p;
    }
    return nullptr;
}

std::string ShaderDeclaration::parameter_list() const {
    std::string out;
    for (const ParameterDeclaration& p : parameters) {
        out += (out.empty() ? "" : ", ") + p.name + " (" + type_name(p.type) + ")";
    }
    return out.empty() ? "none" : out;
}

// Text without components is refused for every type, because each case checks the number of parts
// before converting them.
std::vector<std::uint8_t> parse_value(ParameterType type, const std::string& text) {
    const std::vector<std::string> parts = split_components(text);
    std::vector<std::uint8_t> bytes;
    switch (type) {
    case ParameterType::scalar:
        if (parts.size() != 1) throw std::invalid_argument("a scalar is one number");
        append(bytes, parse_single(parts[0]));
        break;
    case ParameterType::integer: {
        if (parts.size() != 1) throw std::invalid_argument("an integer is one whole number");
        // The limits passed are those of int32_t, to match the cast.
        append(bytes, static_cast<std::int32_t>(parse_whole(parts[0], INT32_MIN, INT32_MAX)));
        break;
    }
    case ParameterType::boolean: {
        if (parts.size() != 1) throw std::invalid_argument("a boolean is on, off, true, false, 1 or 0");
        const std::string& v = parts[0];
        // A boolean fills four bytes like an integer, holding 1 or 0. The spelling is exact, so
        // "On" is refused.
        if (v == "on" || v == "true" || v == "1") {
            append(bytes, std::int32_t{1});
        } else if (v == "off" || v == "false" || v == "0") {
            append(bytes, std::int32_t{0});
        } else {
            throw std::invalid_argument("'" + shown(v) + "' is not on, off, true, false, 1 or 0");
        }
        break;
    }
    case ParameterType::vector:
        if (parts.size() != 3) throw std::invalid_argument("a vector is three numbers X,Y,Z");
        for (const std::string& p : parts) append(bytes, parse_single(p));
        break;
    case ParameterType::color:
        if (parts.size() != 3 && parts.size() != 4) {
            throw std::invalid_argument("a color is three or four numbers R,G,B[,A]");
        }
        for (const std::string& p : parts) append(bytes, parse_single(p));
        // The block has room for four components, so a color given as R,G,B is completed with an
        // alpha of 1.
        if (parts.size() == 3) append(bytes, 1.0f);
        break;
    }
    return bytes;
}

std::vector<ShaderDeclaration> parse_declarations(const std::string& text,
                                                  const std::string& source_name) {
    // The whole text is tokenized before parsing starts, so a stray byte near the end is reported
    // ahead of a grammar error near the beginning.
    return Parser(tokenize(text, source_name), source_name).declarations();
}

std::vector<ShaderDeclaration> read_declaration_file(const std::string& path) {
    // Declarations are small; a cap keeps a wrong file (a device, an image)
    // from being read into memory whole.
    constexpr std::uint64_t kLimit = 16u << 20;
    const InputFile file = open_input_file("--declare", path);
    const std::vector<unsigned char> bytes = file.read_all("--declare", kLimit);
    // The string is built from a range, not a C string, so a zero byte does not cut the text
    // short.
    return parse_declarations(std::string(bytes.begin(), bytes.end()), shown(path));
}

} // namespace korvalx::render
