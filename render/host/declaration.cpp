#include "declaration.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korvalx::render {
namespace {

struct Token {
    enum Kind { word, string, number, punct, end } kind;
    std::string text;
    int line;
};

// Words, "strings", numbers and ( ) , ; ; '#' starts a comment to end of line.
std::vector<Token> tokenize(const std::string& text, const std::string& source) {
    std::vector<Token> tokens;
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') { ++line; ++i; continue; }
        if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '"') {
            const std::size_t close = text.find('"', i + 1);
            const std::size_t newline = text.find('\n', i + 1);
            if (close == std::string::npos || close > newline) {
                throw DeclarationError(source + ":" + std::to_string(line) + ": unterminated string");
            }
            tokens.push_back({Token::string, text.substr(i + 1, close - i - 1), line});
            i = close + 1;
            continue;
        }
        if (c == '(' || c == ')' || c == ',' || c == ';') {
            tokens.push_back({Token::punct, std::string(1, c), line});
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) &&
               std::strchr("()\",;#", text[i]) == nullptr) {
            ++i;
        }
        const std::string word = text.substr(start, i - start);
        const bool numeric = std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' ||
                             word[0] == '+' || word[0] == '.';
        tokens.push_back({numeric ? Token::number : Token::word, word, line});
    }
    tokens.push_back({Token::end, "end of file", line});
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
    const Token& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
    [[noreturn]] void fail(const Token& at, const std::string& what) const {
        throw DeclarationError(source_ + ":" + std::to_string(at.line) + ": " + what + ", found '" +
                               at.text + "'");
    }
    void expect_word(const char* word) {
        const Token& t = next();
        if (t.kind != Token::word || t.text != word) fail(t, std::string("expected '") + word + "'");
    }
    void expect_punct(const char* p) {
        const Token& t = next();
        if (t.kind != Token::punct || t.text != p) fail(t, std::string("expected '") + p + "'");
    }
    bool accept_punct(const char* p) {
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
        fail(t, "expected a parameter type (scalar, integer, boolean, color, vector)");
    }

    ShaderDeclaration shader() {
        ShaderDeclaration decl;
        const Token& result = next();
        if (result.kind != Token::word) fail(result, "expected the shader's result type");
        decl.result_type = result.text;
        const Token& name = next();
        if (name.kind != Token::string || name.text.empty()) fail(name, "expected the shader's name in quotes");
        decl.name = name.text;
        expect_punct("(");
        if (!accept_punct(")")) {
            do {
                parameter(decl);
            } while (accept_punct(","));
            expect_punct(")");
        }
        for (;;) {
            const Token& t = next();
            if (t.kind == Token::word && t.text == "end") {
                expect_word("declare");
                return decl;
            }
            if (t.kind == Token::word && t.text == "version") {
                const Token& v = next();
                char* end = nullptr;
                errno = 0;
                const long value = v.kind == Token::number ? std::strtol(v.text.c_str(), &end, 10) : 0;
                if (v.kind != Token::number || *end != '\0' || errno != 0 || value < 1 || value > 1000000) {
                    fail(v, "expected a positive whole version number");
                }
                decl.version = static_cast<int>(value);
            } else if (t.kind == Token::word && t.text == "apply") {
                const Token& a = next();
                if (a.kind != Token::word) fail(a, "expected what the shader applies to (e.g. lens)");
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
        if (decl.find(name.text) != nullptr) fail(name, "parameter declared twice");
        p.name = name.text;
        p.offset = decl.block_size;
        p.default_bytes.assign(type_size(p.type), 0);
        if (peek().kind == Token::word && peek().text == "default") {
            const Token& keyword = next();
            std::string text;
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
                fail(keyword, "bad default for \"" + p.name + "\": " + e.what());
            }
        }
        decl.block_size += type_size(p.type);
        decl.parameters.push_back(std::move(p));
    }

    std::vector<Token> tokens_;
    std::string source_;
    std::size_t pos_ = 0;
};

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

float parse_float(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE) {
        throw std::invalid_argument("'" + text + "' is not a number");
    }
    return value;
}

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

std::size_t type_size(ParameterType type) {
    switch (type) {
    case ParameterType::color: return 16;
    case ParameterType::vector: return 12;
    default: return 4;
    }
}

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

std::vector<std::uint8_t> parse_value(ParameterType type, const std::string& text) {
    const std::vector<std::string> parts = split_components(text);
    std::vector<std::uint8_t> bytes;
    switch (type) {
    case ParameterType::scalar:
        if (parts.size() != 1) throw std::invalid_argument("a scalar is one number");
        append(bytes, parse_float(parts[0]));
        break;
    case ParameterType::integer: {
        if (parts.size() != 1) throw std::invalid_argument("an integer is one whole number");
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(parts[0].c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
            throw std::invalid_argument("'" + parts[0] + "' is not a 32-bit whole number");
        }
        append(bytes, static_cast<std::int32_t>(value));
        break;
    }
    case ParameterType::boolean: {
        if (parts.size() != 1) throw std::invalid_argument("a boolean is on, off, true, false, 1 or 0");
        const std::string& v = parts[0];
        if (v == "on" || v == "true" || v == "1") {
            append(bytes, std::int32_t{1});
        } else if (v == "off" || v == "false" || v == "0") {
            append(bytes, std::int32_t{0});
        } else {
            throw std::invalid_argument("'" + v + "' is not on, off, true, false, 1 or 0");
        }
        break;
    }
    case ParameterType::vector:
        if (parts.size() != 3) throw std::invalid_argument("a vector is three numbers X,Y,Z");
        for (const std::string& p : parts) append(bytes, parse_float(p));
        break;
    case ParameterType::color:
        if (parts.size() != 3 && parts.size() != 4) {
            throw std::invalid_argument("a color is three or four numbers R,G,B[,A]");
        }
        for (const std::string& p : parts) append(bytes, parse_float(p));
        if (parts.size() == 3) append(bytes, 1.0f);
        break;
    }
    return bytes;
}

std::vector<ShaderDeclaration> parse_declarations(const std::string& text,
                                                  const std::string& source_name) {
    return Parser(tokenize(text, source_name), source_name).declarations();
}

std::vector<ShaderDeclaration> read_declaration_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw DeclarationError(path + ": cannot read declaration: " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw DeclarationError(path + ": cannot read declaration");
    }
    return parse_declarations(text.str(), path);
}

} // namespace korvalx::render
