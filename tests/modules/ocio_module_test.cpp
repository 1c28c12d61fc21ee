// SPDX-License-Identifier: Apache-2.0
// korvalx-ocio.so opened as korvalx-render opens it, on a tiny configuration
// written here and named through the OCIO environment variable.
// Usage: ocio_module_test korvalx-ocio.so
#include "module_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace korvalx::test {
namespace {

// gamma22 decodes with exponent 2.2, and would square alpha too if the
// module let OpenColorIO near it; half_scale halves everything.
const char* const kConfig = R"(ocio_profile_version: 2

roles:
  default: linear
  reference: linear
  scene_linear: linear

file_rules:
  - !<Rule> {name: Default, colorspace: default}

displays:
  screen:
    - !<View> {name: Raw, colorspace: linear}

colorspaces:
  - !<ColorSpace>
    name: linear

  - !<ColorSpace>
    name: gamma22
    to_scene_reference: !<ExponentTransform> {value: [2.2, 2.2, 2.2, 2]}

  - !<ColorSpace>
    name: half_scale
    from_scene_reference: !<MatrixTransform> {matrix: [0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5]}
)";

// Names the file through OCIO for the length of a test.
class OcioVariable {
  public:
    // A null path leaves OCIO unset for the length of the test. The old text is copied before the
    // environment changes, because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    explicit OcioVariable(const std::string* path) {
        if (const char* before = std::getenv("OCIO")) before_ = before, had_ = true;
        if (path) {
            setenv("OCIO", path->c_str(), 1);
        } else {
            unsetenv("OCIO");
        }
    }
    // Puts back what the constructor found. had_ is kept apart from before_ so that a variable
    // that was set to empty text is set again rather than removed.
    ~OcioVariable() {
        if (had_) {
            setenv("OCIO", before_.c_str(), 1);
        } else {
            unsetenv("OCIO");
        }
    }

  private:
    std::string before_;
    bool had_ = false;
};

// The order of the members matters: config_ is built from dir_, and variable_ takes the address of
// config_. Destruction runs the other way, so the environment is restored before the path and the
// directory object go.
class Ocio : public ::testing::Test {
  protected:
    // The temporary stream is closed at the end of its statement, so the text is on disk before a
    // test body runs. OCIO already names the file by then, since variable_ is initialised before
    // this body.
    Ocio() : config_(dir_ / "config.ocio") { std::ofstream(config_) << kConfig; }
    TempDir dir_;
    std::string config_;
    OcioVariable variable_{&config_};
};

// The expected list is in the order of the configuration's colorspaces section. The second check
// expects the name of the space behind the scene_linear role, not the name of the role.
TEST_F(Ocio, ListsTheColourSpacesAndTheSceneLinearOne) {
    EXPECT_EQ(colour_module().colour_spaces(), (std::vector<std::string>{"linear", "gamma22", "half_scale"}));
    EXPECT_EQ(colour_module().scene_linear(), "linear");
}

struct TransformCase {
    const char* name;
    const char* from;
    const char* to;
    float in[4];
    float out[4];
};

// GoogleTest finds this overload by argument-dependent lookup and prints it for a failing case,
// instead of the raw bytes of the struct.
void PrintTo(const TransformCase& c, std::ostream* os) {
    *os << c.name << " {" << c.from << " -> " << c.to << ", (" << c.in[0] << ", " << c.in[1] << ", " << c.in[2]
        << ", " << c.in[3] << ")}";
}

// The decoded values of 0.5 and 0.25, about 0.2176 and 0.0474. They must be defined above
// kTransforms, whose initialisers read them.
const float k05 = static_cast<float>(std::pow(0.5, 2.2)), k025 = static_cast<float>(std::pow(0.25, 2.2));

// In through_the_reference, red 0.5 decodes to about 0.2176 and is then halved to about 0.1088,
// while alpha stays 0.4 although the matrix in the configuration would halve it too. The identity
// row holds a negative value and one far above 1, so clamping would show.
const TransformCase kTransforms[] = {
    {"decode_gamma", "gamma22", "linear", {0.5f, 0.25f, 1.0f, 0.3f}, {k05, k025, 1.0f, 0.3f}},
    {"encode_gamma", "linear", "gamma22", {k05, k025, 0.0f, 0.6f}, {0.5f, 0.25f, 0.0f, 0.6f}},
    {"matrix", "linear", "half_scale", {1.0f, 0.5f, 0.2f, 0.7f}, {0.5f, 0.25f, 0.1f, 0.7f}},
    {"through_the_reference", "gamma22", "half_scale", {0.5f, 1.0f, 0.0f, 0.4f}, {0.5f * k05, 0.5f, 0.0f, 0.4f}},
    {"role_by_name", "scene_linear", "gamma22", {k025, 1.0f, k05, 1.0f}, {0.25f, 1.0f, 0.5f, 1.0f}},
    {"identity", "linear", "linear", {0.1f, -2.0f, 40.0f, 0.5f}, {0.1f, -2.0f, 40.0f, 0.5f}},
};

// Adds the parameter to the Ocio fixture by a second base, because Ocio itself also serves the
// plain TEST_F tests.
class OcioTransform : public Ocio, public ::testing::WithParamInterface<TransformCase> {};

TEST_P(OcioTransform, GivesTheKnownValuesAlphaUntouched) {
    const TransformCase& c = GetParam();
    const auto transform = colour_module().transform(c.from, c.to);
    ASSERT_TRUE(transform);
    // More pixels than one run of the module's, with a tail.
    const std::size_t pixels = 40000;
    std::vector<float> rgba(4 * pixels);
    for (std::size_t i = 0; i < pixels; ++i)
        for (int k = 0; k < 4; ++k) rgba[4 * i + k] = c.in[k];
    // Works in place: the same buffer holds the input before the call and the results after it.
    transform->apply(rgba.data(), pixels);
    int wrong = 0;
    for (std::size_t i = 0; i < pixels; ++i)
        for (int k = 0; k < 4; ++k) {
            const float got = rgba[4 * i + k];
            // Alpha must come back bit for bit in value, while colours get an absolute and a
            // relative allowance: 1e-5 where 0 is wanted, about 0.004 where 40 is wanted. A NaN
            // fails either comparison and so counts as wrong.
            const bool close = k == 3 ? got == c.out[k] : std::fabs(got - c.out[k]) <= 1e-5f + 1e-4f * std::fabs(c.out[k]);
            // The count goes up for each wrong sample, but just the first five are reported, so a
            // broken transform does not print 160000 failures.
            if (!close && wrong++ < 5) {
                ADD_FAILURE() << "pixel " << i << " channel " << "RGBA"[k] << ": got " << got << ", want " << c.out[k];
            }
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Spaces, OcioTransform, ::testing::ValuesIn(kTransforms),
                         [](const auto& info) { return std::string(info.param.name); });

// The unknown name is tried on both sides, since source and destination could be looked up
// separately. The message must quote the bad name and also list gamma22, which neither call
// mentions.
TEST_F(Ocio, AnUnknownNameIsAnErrorNamingValidOnes) {
    for (const auto& [from, to] : {std::pair{"srgb", "linear"}, std::pair{"linear", "srgb"}}) {
        SCOPED_TRACE(std::string(from) + " -> " + to);
        std::string message;
        // C++17 lambdas cannot capture structured bindings.
        ASSERT_TRUE(throws_runtime_error([&, from = from, to = to] { colour_module().transform(from, to); }, message));
        EXPECT_TRUE(plain_reason(message, ""));
        EXPECT_NE(message.find("'srgb'"), std::string::npos) << message;
        EXPECT_NE(message.find("gamma22"), std::string::npos) << message;
    }
}

struct BrokenConfigCase {
    const char* name;
    const char* file_text; // nullptr: no file where OCIO points
    bool variable_set;
    const char* reason;    // in the message
};

void PrintTo(const BrokenConfigCase& c, std::ostream* os) {
    *os << c.name << " {" << (c.variable_set ? (c.file_text ? "file written" : "no file") : "OCIO unset") << "}";
}

// Each reason is a fragment looked for in the message, so the rest of the wording may change
// without breaking these cases.
const BrokenConfigCase kBrokenConfigs[] = {
    {"variable_not_set", nullptr, false, "OCIO environment variable"},
    {"no_such_file", nullptr, true, "OpenColorIO configuration"},
    {"not_yaml", "colorspaces: [: : :\n", true, "OpenColorIO configuration"},
    {"role_names_a_missing_space", "ocio_profile_version: 2\nroles:\n  default: linear\n  scene_linear: nowhere\n"
     "colorspaces:\n  - !<ColorSpace>\n    name: linear\n", true, "OpenColorIO configuration"},
    // A file a transform names that OpenColorIO would open to block or read
    // for ever: refused before any transform is made.
    {"lut_is_a_device", "ocio_profile_version: 2\nroles:\n  default: linear\n  scene_linear: linear\n"
     "search_path: .\nfile_rules:\n  - !<Rule> {name: Default, colorspace: default}\n"
     "displays:\n  screen:\n    - !<View> {name: Raw, colorspace: linear}\n"
     "colorspaces:\n  - !<ColorSpace>\n    name: linear\n  - !<ColorSpace>\n    name: graded\n"
     "    from_scene_reference: !<GroupTransform>\n      children:\n        - !<FileTransform> {src: /dev/zero}\n",
     true, "the file '/dev/zero' it names is a character device"},
    {"look_lut_is_a_folder", "ocio_profile_version: 2\nroles:\n  default: linear\n  scene_linear: linear\n"
     "search_path: .\nfile_rules:\n  - !<Rule> {name: Default, colorspace: default}\n"
     "displays:\n  screen:\n    - !<View> {name: Raw, colorspace: linear}\n"
     "looks:\n  - !<Look>\n    name: warm\n    process_space: linear\n    transform: !<FileTransform> {src: /tmp}\n"
     "colorspaces:\n  - !<ColorSpace>\n    name: linear\n", true, "the file '/tmp' it names is a directory"},
};

// Not derived from Ocio, whose constructor would write a valid configuration and point the
// variable at it.
class OcioBrokenConfig : public ::testing::TestWithParam<BrokenConfigCase> {};

TEST_P(OcioBrokenConfig, EveryCallIsAClearError) {
    const BrokenConfigCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / "config.ocio";
    // Without text nothing is created, yet path may still be given to OCIO, which makes the
    // no_such_file case.
    if (c.file_text) std::ofstream(path) << c.file_text;
    OcioVariable variable(c.variable_set ? &path : nullptr);
    std::string message;
    // The three entry points are called in turn on one module object that lives as long as the
    // process, so an error in the first call must not leave a state in which a later one succeeds.
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call == 0 ? "colour_spaces" : call == 1 ? "scene_linear" : "transform");
        ASSERT_TRUE(throws_runtime_error(
            [&] {
                if (call == 0) colour_module().colour_spaces();
                if (call == 1) colour_module().scene_linear();
                // Neither end of this transform uses the graded space or the look, so the cases
                // with a device or a folder pass only if the configuration is refused as a whole.
                if (call == 2) colour_module().transform("linear", "linear");
            },
            message));
        EXPECT_TRUE(plain_reason(message, ""));
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(Configs, OcioBrokenConfig, ::testing::ValuesIn(kBrokenConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvalx::test

// The path of the module is just stored at start. The module is loaded when a test first calls
// colour_module(), so a wrong path shows up as failing tests.
int main(int argc, char** argv) { return korvalx::test::run_module_tests(argc, argv); }
