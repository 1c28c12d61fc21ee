// SPDX-License-Identifier: Apache-2.0
// korvaLX_FOV against a recording fake renderer: which renderer calls it
// makes, in which order, with what, and what it hands back.
#include "fisheye_mapping.h"
#include "float_bits.h"
#include "korvaLX_FOV.h"
#include "recording_renderer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace korvalx::test {
namespace {

// Runs the shader against a fake renderer that logs each call, then checks the log, the returned
// flag and the result colour. A test sets the parameter block, connections or trace flag first,
// calls run with a raster position, and reads the log afterwards. Expected directions come from
// the same mapping functions that the picture tests use. These byte offsets identify parameters in
// the log, where a phen_eval call is recorded by the offset of the parameter it was asked for.
constexpr std::ptrdiff_t kFov = offsetof(korvaLX_FOV_params, fov);
constexpr std::ptrdiff_t kDirOffset = offsetof(korvaLX_FOV_params, dir_offset);
constexpr std::ptrdiff_t kFlipX = offsetof(korvaLX_FOV_params, flip_x);
constexpr std::ptrdiff_t kFlipY = offsetof(korvaLX_FOV_params, flip_y);

std::vector<Call> kinds(const std::vector<RecordedCall>& calls) {
    std::vector<Call> out;
    for (const RecordedCall& c : calls) out.push_back(c.call);
    return out;
}
// Keeps the order of the calls, so comparing with a list checks the order of evaluation as well as
// the set.
std::vector<std::ptrdiff_t> evaluated(const std::vector<RecordedCall>& calls) {
    std::vector<std::ptrdiff_t> out;
    for (const RecordedCall& c : calls)
        if (c.call == Call::phen_eval) out.push_back(c.param_offset);
    return out;
}
// The first call of that kind, or null when there was none. The pointer leads into the given log
// and is good only while that log is unchanged.
const RecordedCall* find(const std::vector<RecordedCall>& calls, Call kind) {
    for (const RecordedCall& c : calls)
        if (c.call == kind) return &c;
    return nullptr;
}

Float3 f3(Vector3f v) { return {v.x, v.y, v.z}; }

// The direction the shader should hand to mi_vector_from_camera.
Vector3f expected_direction(float raster_x, float raster_y, const korvaLX_FOV_params& p) {
    // The size is fixed at 100 x 100, so the disc has its middle at (50, 50) and a radius of 50;
    // (75, 50) is halfway to the rim.
    const FisheyeSample s = fisheye_map(raster_x, raster_y, 100, 100, p.fov, f3(p.dir_offset));
    // Any non-zero flag counts as on, which the connected values 3 and -1 further down rely on.
    const Float3 d = apply_flips(s.dir_camera, p.flip_x != 0, p.flip_y != 0);
    return {d.x, d.y, d.z};
}

TEST(ShaderVersion, IsOne) { EXPECT_EQ(korvaLX_FOV_version(), 1); }

TEST(ShaderFetch, ZeroConnectionOffsetReadsEverythingInPlace) {
    RecordingRenderer renderer;
    renderer.storage.block = {90.0f, {0.25f, 0.5f, 0.125f}, 1, 1};
    // Tags that would say "connected" are ignored while the offset is 0.
    for (ConnectionTag& tag : renderer.storage.tags) tag = 7;
    ASSERT_EQ(renderer.run(75, 50), 1);
    // The exact list also proves that no parameter was evaluated through a connection.
    EXPECT_EQ(kinds(renderer.calls), (std::vector<Call>{Call::vector_from_camera, Call::trace_eye}));
    EXPECT_TRUE(same_bits(renderer.calls[0].direction, expected_direction(75, 50, renderer.storage.block)));
}

// Each subset of connected parameters, under a non-zero connection offset.
class ShaderConnections : public ::testing::TestWithParam<unsigned> {};

TEST_P(ShaderConnections, OnlyTaggedParametersGoThroughPhenEval) {
    const unsigned mask = GetParam();
    SCOPED_TRACE("connected mask " + std::to_string(mask) + " (1 fov, 2 dir_offset, 4 flip_x, 8 flip_y)");
    RecordingRenderer renderer;
    renderer.set_connection_offset(kConnectionOffset);
    renderer.storage.block = {180.0f, {0, 0, 0}, 0, 0};
    // Tracks the values the shader should end up with: the block's own, replaced one by one by the
    // connected ones.
    korvaLX_FOV_params effective = renderer.storage.block;
    std::vector<std::ptrdiff_t> expected_evals;
    // Mask 5, for example, connects fov and flip_x and expects just those two evaluations. The
    // bits are tested in the order in which the shader must evaluate.
    if (mask & 1u) { renderer.connect_fov(90.0f); effective.fov = 90.0f; expected_evals.push_back(kFov); }
    if (mask & 2u) {
        renderer.connect_dir_offset({0.25f, 0.5f, 0.125f});
        effective.dir_offset = {0.25f, 0.5f, 0.125f};
        expected_evals.push_back(kDirOffset);
    }
    if (mask & 4u) { renderer.connect_flip_x(3); effective.flip_x = 3; expected_evals.push_back(kFlipX); }
    if (mask & 8u) { renderer.connect_flip_y(-1); effective.flip_y = -1; expected_evals.push_back(kFlipY); }

    ASSERT_EQ(renderer.run(60, 70), 1);
    EXPECT_EQ(evaluated(renderer.calls), expected_evals);
    const std::size_t n = renderer.calls.size();
    // Must stop the test on a mismatch, since the next lines index back from the end of the log.
    ASSERT_EQ(n, expected_evals.size() + 2);
    EXPECT_EQ(renderer.calls[n - 2].call, Call::vector_from_camera);
    EXPECT_EQ(renderer.calls[n - 1].call, Call::trace_eye);
    EXPECT_TRUE(same_bits(renderer.calls[n - 2].direction, expected_direction(60, 70, effective)));
}

// The end of the range is left out, so the masks run from 0 to 15. Mask 0 has a non-zero
// connection offset but no tagged parameter, and expects no evaluation.
INSTANTIATE_TEST_SUITE_P(AllSubsets, ShaderConnections, ::testing::Range(0u, 16u));

TEST(ShaderFetch, ConnectionOffsetIsReadAfreshForEachParameter) {
    RecordingRenderer renderer;
    renderer.connect_fov(90.0f);
    renderer.connect_dir_offset({0.25f, 0.5f, 0.125f});
    renderer.connect_flip_x(1);
    renderer.connect_flip_y(1);
    // The fake sets the connection offset to zero during the first evaluation. A shader that had
    // kept the old offset would go on to evaluate the other three tagged parameters.
    renderer.clear_offset_on_eval = true;
    ASSERT_EQ(renderer.run(75, 50), 1);
    EXPECT_EQ(evaluated(renderer.calls), (std::vector<std::ptrdiff_t>{kFov}));
    // With the offset gone, all but fov must come from the block, even though they are tagged as
    // connected.
    korvaLX_FOV_params effective = renderer.storage.block;
    effective.fov = 90.0f;
    EXPECT_TRUE(same_bits(find(renderer.calls, Call::vector_from_camera)->direction,
                          expected_direction(75, 50, effective)));
}

struct OutsideCase {
    const char* name;
    float raster_x, raster_y;
    float connected_fov;
};

void PrintTo(const OutsideCase& c, std::ostream* os) {
    *os << c.name << ": raster (" << describe(c.raster_x) << ", " << describe(c.raster_y) << ") fov "
        << describe(c.connected_fov);
}

class ShaderOutside : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(ShaderOutside, TransparentBlackWithoutFlagsOrTrace) {
    const OutsideCase& c = GetParam();
    SCOPED_TRACE(std::string(c.name) + " raster (" + describe(c.raster_x) + ", " +
                 describe(c.raster_y) + ") fov " + describe(c.connected_fov));
    RecordingRenderer renderer;
    renderer.connect_fov(c.connected_fov);
    renderer.connect_dir_offset({0.25f, 0.5f, 0.125f});
    renderer.connect_flip_x(1);
    renderer.connect_flip_y(1);
    EXPECT_EQ(renderer.run(c.raster_x, c.raster_y), 0);
    // The flips cannot change whether a sample is outside, so they must not be evaluated for one,
    // connected or not.
    EXPECT_EQ(evaluated(renderer.calls), (std::vector<std::ptrdiff_t>{kFov, kDirOffset}));
    // Those two evaluations are the whole log: no direction is converted and no ray traced.
    EXPECT_EQ(renderer.calls.size(), 2u);
    const Vector3f rgb{renderer.result.r, renderer.result.g, renderer.result.b};
    EXPECT_TRUE(same_bits(rgb, Vector3f{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(bits(renderer.result.a), bits(0.0f));
}

// The rim case lies exactly 50 from the middle, so the edge itself counts as outside. The last two
// use a position that is inside for an ordinary fov, so only the non-finite value can reject them.
INSTANTIATE_TEST_SUITE_P(
    Samples, ShaderOutside,
    ::testing::Values(OutsideCase{"rim", 100, 50, 180.0f}, OutsideCase{"corner", 0, 0, 180.0f},
                      OutsideCase{"nan_fov", 75, 50, std::numeric_limits<float>::quiet_NaN()},
                      OutsideCase{"inf_fov", 75, 50, std::numeric_limits<float>::infinity()}),
    [](const auto& info) { return std::string(info.param.name); });

class ShaderTraceFlag : public ::testing::TestWithParam<Flag> {};

TEST_P(ShaderTraceFlag, IsReturnedUnchangedAndResultLeftToTheTrace) {
    RecordingRenderer renderer;
    renderer.trace_flag = GetParam();
    EXPECT_EQ(renderer.run(75, 50), GetParam());
    const RecordedCall* trace = find(renderer.calls, Call::trace_eye);
    ASSERT_NE(trace, nullptr);
    // Untouched before the trace, and exactly what the trace wrote after it.
    EXPECT_EQ(bits(trace->result_on_entry.r), bits(-1.0f));
    EXPECT_EQ(bits(trace->result_on_entry.a), bits(-1.0f));
    // The trace must write straight into the caller's colour, not into a temporary that is copied
    // later.
    EXPECT_EQ(trace->result, &renderer.result);
    EXPECT_EQ(bits(renderer.result.r), bits(renderer.trace_colour.r));
    EXPECT_EQ(bits(renderer.result.g), bits(renderer.trace_colour.g));
    EXPECT_EQ(bits(renderer.result.b), bits(renderer.trace_colour.b));
    EXPECT_EQ(bits(renderer.result.a), bits(renderer.trace_colour.a));
}

// The values 7 and -1 would expose a shader that reduces the flag to 0 or 1.
INSTANTIATE_TEST_SUITE_P(Flags, ShaderTraceFlag, ::testing::Values(0, 1, 7, -1));

TEST(ShaderTrace, ConvertsTheFlippedOffsetDirectionInPlaceAndTracesFromTheStateOrigin) {
    RecordingRenderer renderer;
    renderer.storage.block = {180.0f, {0.25f, 0.5f, 0.125f}, 1, 1};
    ASSERT_EQ(renderer.run(75, 50), 1);
    ASSERT_EQ(renderer.calls.size(), 2u);
    const RecordedCall& convert = renderer.calls[0];
    const RecordedCall& trace = renderer.calls[1];
    const Vector3f camera = expected_direction(75, 50, renderer.storage.block);
    // Input and output of the conversion are the same vector.
    EXPECT_TRUE(convert.aliased);
    EXPECT_TRUE(same_bits(convert.direction, camera));
    // The fake conversion changes each component differently: x plus 1, y doubled, z negated.
    // Tracing the unconverted camera direction would therefore fail.
    EXPECT_TRUE(same_bits(trace.direction, Vector3f{camera.x + 1.0f, camera.y * 2.0f, -camera.z}));
    // Compares addresses: the origin must be the state's own, not a copy with equal values.
    EXPECT_EQ(trace.origin, &renderer.state.ray_origin);
}

} // namespace
} // namespace korvalx::test
