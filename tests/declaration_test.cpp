// The declaration reader: the shipped korvaLX.mi lays out exactly the block
// the library compiles, and bad declarations are refused with their line.
#include "declaration.h"
#include "korvaLX_FOV.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace korvalx::render {
namespace {

std::string g_shipped_declaration;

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
    const std::size_t offsets[] = {0, 4, 20, 24, 36};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(d.parameters[i].offset, offsets[i]) << d.parameters[i].name;
    EXPECT_EQ(d.block_size, 40u);
    EXPECT_EQ(value_of<Flag>(d.parameters[0]), 1);
    EXPECT_EQ(value_of<ColorRgba>(d.parameters[1]).a, 1.0f); // three components: alpha 1
    EXPECT_EQ(value_of<std::int32_t>(d.parameters[2]), -3);
    EXPECT_EQ(value_of<float>(d.parameters[4]), 2.5f);
    EXPECT_EQ(d.version, 4);
}

struct BadDeclaration {
    const char* name;
    const char* text;
    const char* message; // expected in what(), after "inline:LINE:"
};

class Declarations : public ::testing::TestWithParam<BadDeclaration> {};

TEST_P(Declarations, AreRefusedNamingTheLine) {
    const BadDeclaration& c = GetParam();
    SCOPED_TRACE(c.text);
    try {
        parse_declarations(c.text, "inline");
        FAIL() << "accepted";
    } catch (const DeclarationError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, Declarations,
    ::testing::Values(
        BadDeclaration{"missing_paren", "declare shader\ncolor \"s\" (\nscalar \"f\"\nversion 1\nend declare",
                       "inline:4: expected ')'"},
        BadDeclaration{"unknown_type", "declare shader color \"s\" (\n  real \"f\") end declare",
                       "inline:2: expected a parameter type"},
        BadDeclaration{"bad_default", "declare shader color \"s\" (\nvector \"v\" default 1 2) end declare",
                       "inline:2: bad default for \"v\""},
        BadDeclaration{"duplicate", "declare shader color \"s\" (scalar \"f\",\nscalar \"f\") end declare",
                       "inline:2: parameter declared twice"},
        BadDeclaration{"bad_version", "declare shader color \"s\" ()\nversion x end declare",
                       "inline:2: expected a positive whole version number"},
        BadDeclaration{"unterminated", "declare shader color \"s", "inline:1: unterminated string"},
        BadDeclaration{"no_end", "declare shader color \"s\" () version 1\n", "inline:2: expected 'version'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParameterValues, ParseByTypeAndNameWhatIsValid) {
    EXPECT_EQ(parse_value(ParameterType::vector, "1,2,3").size(), 12u);
    EXPECT_EQ(parse_value(ParameterType::vector, "1 2 3").size(), 12u);
    EXPECT_EQ(parse_value(ParameterType::boolean, "off")[0], 0);
    struct Bad {
        ParameterType type;
        const char* text;
        const char* message;
    } const bad[] = {
        {ParameterType::scalar, "abc", "not a number"},
        {ParameterType::scalar, "1,2", "a scalar is one number"},
        {ParameterType::vector, "1,2", "three numbers"},
        {ParameterType::boolean, "maybe", "on, off, true, false, 1 or 0"},
        {ParameterType::integer, "99999999999", "32-bit"},
        {ParameterType::color, "1", "three or four"},
    };
    for (const Bad& b : bad) {
        try {
            parse_value(b.type, b.text);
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s KORVALX_MI\n", argv[0]);
        return 2;
    }
    korvalx::render::g_shipped_declaration = argv[1];
    return RUN_ALL_TESTS();
}
