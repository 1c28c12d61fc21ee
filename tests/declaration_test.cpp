// SPDX-License-Identifier: Apache-2.0
// The declaration reader, and the shipped korvaLX.mi as the one statement
// of the parameter block: the block the library compiles and the README's
// parameter table must say what it says. Bad declarations are refused with
// their line and column.
#include "host/declaration.h"
#include "korvaLX_FOV.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <array>
#include <cstring>
#include <fstream>
#include <string>

namespace korvalx::render {
namespace {

// Declarations are parsed from the shipped file or from inline text, and the resulting names,
// types, offsets and default bytes are compared with the compiled struct, with the README's table
// and with literal expectations. Refusals are checked by catching the exception and searching its
// message. The two paths here come from the command line: main fills them before it runs the
// tests, and the tests that read the shipped files depend on that.
std::string g_shipped_declaration, g_readme;

// Reads a default back by copying its bytes into a T, which needs no alignment of the byte buffer.
// T must be the form the parameter has in the block, such as Flag for a boolean or Vector3f for a
// vector, and default_bytes must hold at least sizeof(T) bytes.
template <typename T>
T value_of(const ParameterDeclaration& p) {
    T value;
    std::memcpy(&value, p.default_bytes.data(), sizeof value);
    return value;
}

TEST(ShippedDeclaration, MatchesTheCompiledParameterBlockAndVersion) {
    const std::vector<ShaderDeclaration> all = read_declaration_file(g_shipped_declaration);
    ASSERT_EQ(all.size(), 1u);
    const ShaderDeclaration& d = all[0];
    EXPECT_EQ(d.name, "korvaLX_FOV");
    EXPECT_EQ(d.result_type, "color");
    EXPECT_EQ(d.apply, "lens");
    EXPECT_EQ(d.version, korvaLX_FOV_version());
    // With a 4-byte scalar, a 12-byte vector and two 4-byte flags, the offsets are 0, 4, 16 and 20
    // and the block is 24 bytes.
    EXPECT_EQ(d.block_size, sizeof(korvaLX_FOV_params));
    struct Expected {
        const char* name;
        ParameterType type;
        std::size_t offset;
    } const expected[] = {
        {"fov", ParameterType::scalar, offsetof(korvaLX_FOV_params, fov)},
        {"dir_offset", ParameterType::vector, offsetof(korvaLX_FOV_params, dir_offset)},
        {"flip_x", ParameterType::boolean, offsetof(korvaLX_FOV_params, flip_x)},
        {"flip_y", ParameterType::boolean, offsetof(korvaLX_FOV_params, flip_y)},
    };
    // An ASSERT, because the loop below indexes the parameters by the expected count.
    ASSERT_EQ(d.parameters.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(d.parameters[i].name, expected[i].name);
        EXPECT_EQ(d.parameters[i].type, expected[i].type);
        EXPECT_EQ(d.parameters[i].offset, expected[i].offset);
    }
    EXPECT_EQ(value_of<float>(d.parameters[0]), 180.0f);
    const Vector3f zero = value_of<Vector3f>(d.parameters[1]);
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);
    EXPECT_EQ(value_of<Flag>(d.parameters[2]), 0);
    EXPECT_EQ(value_of<Flag>(d.parameters[3]), 0);
}

TEST(Declaration, LaysOutEveryTypeInDeclaredOrder) {
    const auto d = parse_declarations(R"(declare shader color "s" (
        boolean "b" default on, color "c" default 1 0.5 0, integer "i" default -3,
        vector "v", scalar "f" default 2.5) version 4 apply lens end declare)", "inline")[0];
    // Each offset is the sum of the sizes before it: boolean 4, color 16, integer 4, vector 12, so
    // 0, 4, 20, 24, 36, and the last scalar's 4 bytes end the block at 40.
    const std::size_t offsets[] = {0, 4, 20, 24, 36};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(d.parameters[i].offset, offsets[i]) << d.parameters[i].name;
    EXPECT_EQ(d.block_size, 40u);
    EXPECT_EQ(value_of<Flag>(d.parameters[0]), 1);
    EXPECT_EQ(value_of<ColorRgba>(d.parameters[1]).a, 1.0f); // three components: alpha 1
    EXPECT_EQ(value_of<std::int32_t>(d.parameters[2]), -3);
    EXPECT_EQ(value_of<float>(d.parameters[4]), 2.5f);
    EXPECT_EQ(d.version, 4);
}

// The README's parameter table: one row per parameter, "| `name` | type |
// unit | default | meaning |", read as name -> (type, default).
std::vector<std::array<std::string, 3>> readme_parameters() {
    // A README that cannot be opened gives no lines and so no rows, which the caller's row count
    // then reports.
    std::ifstream in(g_readme);
    std::vector<std::array<std::string, 3>> rows;
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
        // Any second-level heading opens or closes the section; a "### " heading does not match
        // and leaves the state as it is.
        if (line.rfind("## ", 0) == 0) in_table = line == "## Parameters";
        // Parameter rows start with a backquoted name, which passes over the table's heading and
        // its dashed separator.
        if (!in_table || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        // Starting at 1 skips the row's leading bar, so the first cell is the name and not an
        // empty string. Text after the last bar is dropped.
        std::size_t start = 1;
        for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
            std::string cell = line.substr(start, bar - start);
            cell.erase(0, cell.find_first_not_of(' '));
            // For a blank cell the line above has already erased everything; the search then gives
            // npos, npos + 1 wraps to 0, and erasing from 0 is valid on an empty string.
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        // Strips the backquotes from the name and skips cells[2], the unit. A row with fewer than
        // four cells is left out, and the missing row shows up in the caller's count.
        if (cells.size() >= 4) rows.push_back({cells[0].substr(1, cells[0].size() - 2), cells[1], cells[3]});
    }
    return rows;
}

TEST(ShippedDeclaration, IsWhatTheReadmeParameterTableSays) {
    const ShaderDeclaration d = read_declaration_file(g_shipped_declaration)[0];
    const auto rows = readme_parameters();
    ASSERT_EQ(rows.size(), d.parameters.size()) << "one README row per declared parameter, in order";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ParameterDeclaration& p = d.parameters[i];
        SCOPED_TRACE(p.name);
        EXPECT_EQ(rows[i][0], p.name);
        EXPECT_EQ(rows[i][1], type_name(p.type));
        // The README's default, parsed as the type, gives the declared bytes.
        std::string text = rows[i][2];
        // Bytes are compared rather than text, so the README may write a default differently, 180
        // or 180.0, as long as it parses to the same value.
        EXPECT_EQ(parse_value(p.type, text), p.default_bytes) << "README default '" << text << "'";
    }
}

struct BadDeclaration {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // A std::string so that a case can contain a NUL; such text must be built with an explicit
    // length, as the 15 bytes of "declare\0 shader" are.
    std::string text;
    const char* message; // expected in what(), after "inline:LINE:"
};

class Declarations : public ::testing::TestWithParam<BadDeclaration> {};

TEST_P(Declarations, AreRefusedNamingTheLine) {
    const BadDeclaration& c = GetParam();
    SCOPED_TRACE(c.text);
    try {
        parse_declarations(c.text, "inline");
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        // An exception of another type is not caught here and fails the test too.
        FAIL() << "accepted";
    } catch (const DeclarationError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// Lines and columns count from 1, and the column is where the offending item begins: the
// unterminated string is reported at its opening quote, column 22, not where the text ends.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Declarations,
    ::testing::Values(
        BadDeclaration{"missing_paren", "declare shader\ncolor \"s\" (\nscalar \"f\"\nversion 1\nend declare",
                       "inline:4:1: expected ')'"},
        BadDeclaration{"unknown_type", "declare shader color \"s\" (\n  real \"f\") end declare",
                       "inline:2:3: expected a parameter type"},
        BadDeclaration{"bad_default", "declare shader color \"s\" (\nvector \"v\" default 1 2) end declare",
                       "inline:2:12: bad default for \"v\""},
        BadDeclaration{"duplicate", "declare shader color \"s\" (scalar \"f\",\nscalar \"f\") end declare",
                       "inline:2:8: parameter declared twice"},
        BadDeclaration{"bad_version", "declare shader color \"s\" ()\nversion x end declare",
                       "inline:2:9: expected a positive whole version number"},
        BadDeclaration{"unterminated", "declare shader color \"s", "inline:1:22: unterminated string"},
        BadDeclaration{"no_end", "declare shader color \"s\" () version 1\n", "inline:2:1: expected 'version'"},
        // Bytes the grammar has no place for stop the reader where they stand,
        // instead of looping on an empty word (NUL) or reading on.
        BadDeclaration{"nul_outside_quotes", std::string("declare\0 shader", 15), "inline:1:8: unexpected byte 0x00"},
        BadDeclaration{"control_in_string", "declare shader color \"s\x01\" () end declare",
                       "inline:1:24: unexpected byte 0x01 in a string"},
        BadDeclaration{"binary_junk", "\x89PNG\r\n", "inline:1:1: unexpected byte 0x89"},
        BadDeclaration{"stray_brace", "declare shader color \"s\" { }", "inline:1:26: unexpected '{'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Declaration, AcceptsAUtf8ByteOrderMark) {
    // The literal is split after the mark because a hex escape takes every hex digit that follows:
    // joined, \xbf would swallow the "de" of "declare".
    const auto all = parse_declarations("\xef\xbb\xbf" "declare shader color \"s\" () version 1 end declare", "inline");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "s");
}

// Goes through accepted spellings first, then refused ones, whose messages must say what the type
// allows.
TEST(ParameterValues, ParseByTypeAndNameWhatIsValid) {
    // Three 4-byte floats make 12 bytes, whether commas or spaces separate them.
    EXPECT_EQ(parse_value(ParameterType::vector, "1,2,3").size(), 12u);
    EXPECT_EQ(parse_value(ParameterType::vector, "1 2 3").size(), 12u);
    EXPECT_EQ(parse_value(ParameterType::boolean, "off")[0], 0);
    // Too small to be normal is a value, not an error: the denormal or zero
    // it rounds to. A scene may hold NaN or infinity; the shader decides.
    struct Single {
        const char* text;
        std::uint32_t bits;
    } const singles[] = {{"1e-45", 0x00000001u}, {"1e-50", 0x00000000u}, {"-1e-40", 0x800116c2u},
                         {"inf", 0x7f800000u}, {"-inf", 0xff800000u}};
    // Compared as bits, since an ordinary comparison would not tell 0.0 from -0.0. 1e-45 rounds to
    // the smallest denormal, 0x00000001, while 1e-50 is less than half of that and rounds to zero.
    for (const Single& v : singles) {
        const std::vector<std::uint8_t> bytes = parse_value(ParameterType::scalar, v.text);
        std::uint32_t bits = 0;
        std::memcpy(&bits, bytes.data(), 4);
        EXPECT_EQ(bits, v.bits) << v.text;
    }
    // On a little-endian machine byte 3 holds the sign and the upper seven exponent bits. The mask
    // drops the sign, so a NaN of either sign gives 0x7f.
    EXPECT_NE(parse_value(ParameterType::scalar, "nan")[3] & 0x7f, 0) << "NaN";
    struct Bad {
        ParameterType type;
        const char* text;
        const char* message;
    } const bad[] = {
        {ParameterType::scalar, "abc", "not a number"},
        {ParameterType::scalar, "1,2", "a scalar is one number"},
        {ParameterType::vector, "1,2", "three numbers"},
        {ParameterType::boolean, "maybe", "on, off, true, false, 1 or 0"},
        {ParameterType::integer, "99999999999", "out of range; expected a whole number from -2147483648 to 2147483647"},
        {ParameterType::scalar, "1e39", "out of range for a single-precision float"},
        {ParameterType::scalar, "90deg", "not a number"},
        {ParameterType::color, "1", "three or four"},
    };
    for (const Bad& b : bad) {
        try {
            parse_value(b.type, b.text);
            // Unlike FAIL, this records the failure and lets the remaining cases run.
            ADD_FAILURE() << "accepted '" << b.text << "' as " << type_name(b.type);
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace korvalx::render

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags from argv, so what remains must be the
    // program's name and the two paths.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s KORVALX_MI README\n", argv[0]);
        // Differs from the 1 that RUN_ALL_TESTS gives for failed tests, so wrong usage can be told
        // apart.
        return 2;
    }
    korvalx::render::g_shipped_declaration = argv[1];
    korvalx::render::g_readme = argv[2];
    return RUN_ALL_TESTS();
}
