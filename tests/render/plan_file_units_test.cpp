// SPDX-License-Identifier: Apache-2.0
// The plan file's reading of kept records: each record a hostile plan may
// hold, sealed as a whole plan is, refused before any of it is used.
#include "env/kept_record.h"
#include "io/atomic_file.h"
#include "replay/lookup_cache.h"
#include "replay/plan_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace korvalx::render {
namespace {

// A picture of one sample, looking up an environment of 16 x 8 texels.
PlanKey one_sample_key() {
    PlanKey key;
    key.width = 1, key.height = 1, key.spp = 1, key.tiles = 1;
    key.env_width = 16, key.env_height = 8;
    key.digest = 42;
    key.most_bytes = 1 << 20;
    return key;
}

// Every row of the environment kept ready, and more.
KeptReach all_rows() {
    KeptReach reach;
    reach.rows(-100, 100);
    return reach;
}

// Writes a plan whose one kept sample is `record`, with the level-0 rows of
// `reach` kept ready, then reads it back.
std::string read_back(const std::vector<unsigned char>& record, const std::string& folder,
                      const KeptReach& reach = all_rows()) {
    LookupCache written(1 << 20);
    auto arena = std::make_unique<ReplayArena>(1);
    arena->keep(0, record.data(), record.size());
    written.adopt(7, reach, std::vector<CheckedSample>(1), {}, {}, std::move(arena), {});
    const std::string path = folder + "/.d.%04d.png.kx-plan";
    write_plan_file(prepare_output(path), plan_file_image(one_sample_key(), written));
    LookupCache read(1 << 20);
    const std::string refused = read_plan_file(path, one_sample_key(), read);
    EXPECT_EQ(read.state(), refused.empty() ? LookupCache::State::ready : LookupCache::State::empty);
    return refused;
}

std::vector<unsigned char> narrow_box(int nx, int ny, std::int16_t first_x, std::int16_t first_y) {
    using Box = kept::NarrowBoxRecord;
    std::vector<unsigned char> r(Box::bytes(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny)));
    r[kept::kKindField] = kept::box;
    r[Box::counts] = Box::pack_counts(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny));
    kept::store(r.data(), Box::first_x, first_x);
    kept::store(r.data(), Box::first_y, first_y);
    return r;
}

std::vector<unsigned char> grid(int level, int nx, int ny, std::int32_t first_x, std::int32_t first_y) {
    using Grid = kept::GridRecord;
    std::vector<unsigned char> r(Grid::bytes(static_cast<std::size_t>(nx * ny)));
    r[kept::kKindField] = kept::grid;
    kept::store(r.data(), Grid::first_x, first_x);
    kept::store(r.data(), Grid::first_y, first_y);
    r[Grid::level] = static_cast<unsigned char>(level);
    r[Grid::nx] = static_cast<unsigned char>(nx);
    r[Grid::ny] = static_cast<unsigned char>(ny);
    return r;
}

std::vector<unsigned char> step(LookupStep made) {
    std::vector<unsigned char> r(kept::StepRecord::bytes);
    r[kept::kKindField] = kept::step;
    kept::store(r.data(), kept::StepRecord::made, made);
    return r;
}

// A ray towards (x, 0, z); its footprint, when it has one, `side` across.
std::vector<unsigned char> full(unsigned char has_footprint, float x, float z = 1, float side = 0) {
    std::vector<unsigned char> r(kept::FullRecord::bytes(has_footprint != 0));
    r[kept::kKindField] = kept::full;
    kept::store(r.data(), kept::FullRecord::dir_world, Dir{x, 0, z});
    r[kept::FullRecord::has_footprint] = has_footprint;
    if (has_footprint == 1) kept::store(r.data(), kept::FullRecord::footprint, Footprint{{side, 0, 0}, {0, side, 0}});
    return r;
}

// Taps round a pole on `level`, all at (x, y) but the last, at `last_x`.
std::vector<unsigned char> polar(int level, float x, float y, float last_x) {
    using Polar = kept::PolarRecord;
    std::vector<unsigned char> r(Polar::bytes);
    r[kept::kKindField] = kept::polar;
    r[Polar::level] = static_cast<unsigned char>(level);
    for (int k = 0; k < kPolarTaps; ++k) {
        kept::store(r.data(), Polar::xy + 8 * static_cast<std::size_t>(k), k + 1 == kPolarTaps ? last_x : x);
        kept::store(r.data(), Polar::xy + 8 * static_cast<std::size_t>(k) + 4, y);
    }
    return r;
}

std::vector<unsigned char> cut_short(std::vector<unsigned char> record) {
    record.pop_back();
    return record;
}

LookupStep box_step(float x, float y, float size_y = 2) {
    LookupStep s;
    s.kind = LookupStep::box;
    s.x = x, s.y = y, s.size_x = 2, s.size_y = size_y;
    return s;
}

struct KeptRecordCase {
    const char* name;
    std::vector<unsigned char> record;
    bool sound;
};

class PlanFileRecords : public testing::TestWithParam<KeptRecordCase> {};

TEST_P(PlanFileRecords, AreTakenOnlyWhenWithinThePicture) {
    const KeptRecordCase& c = GetParam();
    test::TempDir dir;
    const std::string refused = read_back(c.record, dir.path());
    if (c.sound) {
        EXPECT_EQ(refused, "") << c.name;
    } else {
        EXPECT_NE(refused.find("unsound"), std::string::npos) << c.name << ": " << refused;
    }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    KeptRecords, PlanFileRecords,
    testing::Values(KeptRecordCase{"clear", {kept::clear}, true},
                    KeptRecordCase{"box_within", narrow_box(3, 3, 15, 6), true},
                    KeptRecordCase{"box_across_the_seam", narrow_box(3, 3, -2, -1), true},
                    KeptRecordCase{"box_rows_far_below", narrow_box(3, 3, 4, 20000), false},
                    KeptRecordCase{"box_rows_far_above", narrow_box(3, 3, 4, -20000), false},
                    KeptRecordCase{"box_of_no_texels", narrow_box(0, 3, 4, 4), false},
                    KeptRecordCase{"box_wider_than_kept", narrow_box(9, 3, 4, 4), false},
                    KeptRecordCase{"grid_within", grid(1, 2, 2, 0, 2), true},
                    KeptRecordCase{"grid_rows_beyond_its_level", grid(1, 2, 2, 0, 3), false},
                    KeptRecordCase{"grid_rows_above", grid(0, 2, 2, 0, -1), false},
                    KeptRecordCase{"grid_level_too_deep", grid(9, 1, 1, 0, 0), false},
                    KeptRecordCase{"grid_columns_overflowing", grid(0, 2, 2, 2147483000, 0), false},
                    KeptRecordCase{"step_within", step(box_step(8, 4)), true},
                    KeptRecordCase{"step_not_a_number", step(box_step(kNaN, 4)), false},
                    KeptRecordCase{"step_far_away", step(box_step(8, 1e9f)), false},
                    KeptRecordCase{"step_box_of_negative_size", step(box_step(8, 4, -3.0f)), false},
                    KeptRecordCase{"step_box_narrower_than_made", step(box_step(8, 4, 0.125f)), false},
                    KeptRecordCase{"step_box_of_the_least_size", step(box_step(8, 4, 0.25f)), true},
                    KeptRecordCase{"polar_taps_within", polar(1, 3.5f, 0.2f, -2.0f), true},
                    KeptRecordCase{"polar_level_too_deep", polar(9, 3.5f, 0.2f, 3.5f), false},
                    KeptRecordCase{"polar_tap_not_a_number", polar(0, 3.5f, 0.2f, kNaN), false},
                    KeptRecordCase{"polar_tap_far_away", polar(0, 3.5f, 0.2f, 1e9f), false},
                    KeptRecordCase{"polar_cut_short", cut_short(polar(0, 1, 1, 1)), false},
                    KeptRecordCase{"full_ray", full(0, 0), true},
                    KeptRecordCase{"full_ray_not_a_number", full(0, kNaN), false},
                    KeptRecordCase{"full_footprint_flag_neither", full(2, 0), false},
                    KeptRecordCase{"full_ray_of_no_length", full(0, 1.9e-41f, 2.3e-41f), false},
                    KeptRecordCase{"full_ray_not_of_unit_length", full(0, 0, 0.5f), false},
                    KeptRecordCase{"full_footprint_within", full(1, 0, 1, 2.0f), true},
                    KeptRecordCase{"full_footprint_wider_than_two_rays", full(1, 0, 1, 1e30f), false},
                    KeptRecordCase{"unknown_kind", {0x7f}, false},
                    KeptRecordCase{"record_cut_short", {kept::colour, 0, 0}, false},
                    KeptRecordCase{"two_records_for_one_sample", {kept::clear, kept::clear}, false}),
    [](const testing::TestParamInfo<KeptRecordCase>& info) { return std::string(info.param.name); });

// The replay reads level 0 only where the plan says it keeps its rows
// ready: a plan whose boxes or level-0 grids read other rows is refused.
TEST(PlanFileReach, RowsReadBeyondTheKeptOnesAreRefused) {
    struct Case {
        const char* name;
        int first_row, last_row;
        std::vector<unsigned char> record;
        bool used;
    };
    const Case cases[] = {
        {"box within the kept rows", 5, 7, narrow_box(3, 3, 2, 5), true},
        {"box below them", 0, 3, narrow_box(3, 3, 2, 5), false},
        {"box past the pole, rows clamped", 0, 2, narrow_box(3, 3, 2, -2), true},
        {"level-0 grid beyond them", 0, 1, grid(0, 2, 2, 0, 2), false},
        {"grid on level 1: no level-0 rows", 0, 0, grid(1, 2, 2, 0, 2), true},
        {"no rows kept, none read", 1, 0, step(box_step(8, 4)), true},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        KeptReach reach;
        reach.first_row = c.first_row, reach.last_row = c.last_row;
        const std::string refused = read_back(c.record, dir.path(), reach);
        if (c.used) {
            EXPECT_EQ(refused, "") << c.name;
        } else {
            EXPECT_NE(refused.find("rows it does not keep ready"), std::string::npos) << c.name << ": " << refused;
        }
    }
}

} // namespace
} // namespace korvalx::render
