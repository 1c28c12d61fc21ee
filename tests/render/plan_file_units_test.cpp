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
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace korvalx::render {
namespace {

// A picture of one sample, looking up an environment of 16 x 8 texels.
PlanKey one_sample_key() {
    // The same key both writes and reads the plan in read_back, so a refusal there cannot come
    // from a key that differs. One pixel of one sample in one tile makes a single sample, which is
    // why a plan made with this key holds exactly one record.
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
    // The range runs far past the 8 rows on both sides, so a record case is not refused for
    // reading level-0 rows that are not kept; that rule has its own test, PlanFileReach.
    reach.rows(-100, 100);
    return reach;
}

// Writes a plan whose one kept sample is `record`, with the level-0 rows of
// `reach` kept ready, then reads it back.
std::string read_back(const std::vector<unsigned char>& record, const std::string& folder,
                      const KeptReach& reach = all_rows()) {
    // Writing and reading use two separate caches, so whatever the second one holds can only have
    // come from the file.
    LookupCache written(1 << 20);
    auto arena = std::make_unique<ReplayArena>(1);
    // The record has to be put in the arena before adopt, because the arena is moved away there
    // and this pointer is null afterwards. The bytes go in as they are, so a malformed record
    // reaches the file under a checksum that matches it.
    arena->keep(0, record.data(), record.size());
    written.adopt(7, reach, std::vector<CheckedSample>(1), {}, {}, std::move(arena), {});
    const std::string path = folder + "/.d.%04d.png.kx-plan";
    write_plan_file(prepare_output(path), plan_file_image(one_sample_key(), written));
    LookupCache read(1 << 20);
    const std::string refused = read_plan_file(path, one_sample_key(), read);
    // Checked here for every caller: a refused plan must leave the cache empty, and only an
    // accepted one makes it ready, so no half-read plan goes unnoticed.
    EXPECT_EQ(read.state(), refused.empty() ? LookupCache::State::ready : LookupCache::State::empty);
    return refused;
}

// Weights as a lookup resolves them: even, summing to 1; `first` replaces
// the first one.
void store_weights(std::vector<unsigned char>& r, std::size_t at, int count, float first = -1) {
    for (int k = 0; k < count; ++k) {
        // Weights are floats 4 bytes apart. The value -1 means "keep the even weight", so a
        // negative weight under test must be some other number, such as -1/3. NaN compares unequal
        // to -1 and is therefore stored. With count 3 and first 0.5 the sum is 0.5 + 1/3 + 1/3,
        // about 1.17, no longer 1.
        kept::store(r.data(), at + 4 * static_cast<std::size_t>(k), k == 0 && first != -1 ? first : 1.0f / static_cast<float>(count));
    }
}

// Builds a box record of nx by ny texels with one run of weights across and one down. A bad weight
// goes only into the run down, and the run across stays even, so the reader has to check the
// second run as well as the first.
std::vector<unsigned char> narrow_box(int nx, int ny, std::int16_t first_x, std::int16_t first_y, float first_weight = -1) {
    using Box = kept::NarrowBoxRecord;
    std::vector<unsigned char> r(Box::bytes(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny)));
    r[kept::kKindField] = kept::box;
    r[Box::counts] = Box::pack_counts(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny));
    kept::store(r.data(), Box::first_x, first_x);
    kept::store(r.data(), Box::first_y, first_y);
    // Counts outside the range get no weights, and the rest of the record stays zero. Such a
    // record is there to be refused for its counts.
    if (nx > 0 && nx <= kMaxBoxTexels && ny > 0 && ny <= kMaxBoxTexels) {
        store_weights(r, Box::weights, nx);
        // The weights down follow those across without a gap: with nx of 3 they start 12 bytes
        // after Box::weights.
        store_weights(r, Box::weights + 4 * static_cast<std::size_t>(nx), ny, first_weight);
    }
    return r;
}

// Unlike a box, a grid holds one weight for each texel, nx * ny in a single table. Two by two
// gives 0.25 each, and a first weight of 1.25 makes the sum 1.25 + 0.75 = 2.
std::vector<unsigned char> grid(int level, int nx, int ny, std::int32_t first_x, std::int32_t first_y, float first_weight = -1) {
    using Grid = kept::GridRecord;
    std::vector<unsigned char> r(Grid::bytes(static_cast<std::size_t>(nx * ny)));
    r[kept::kKindField] = kept::grid;
    kept::store(r.data(), Grid::first_x, first_x);
    kept::store(r.data(), Grid::first_y, first_y);
    r[Grid::level] = static_cast<unsigned char>(level);
    r[Grid::nx] = static_cast<unsigned char>(nx);
    r[Grid::ny] = static_cast<unsigned char>(ny);
    store_weights(r, Grid::weights, nx * ny, first_weight);
    return r;
}

std::vector<unsigned char> colour(float r_value, float a_value) {
    std::vector<unsigned char> r(kept::ColourRecord::bytes);
    r[kept::kKindField] = kept::colour;
    // Only the first and last channels vary, so a bad value can be placed at either end of the
    // colour; the two between stay 0.
    kept::store(r.data(), kept::ColourRecord::value, Rgba{r_value, 0, 0, a_value});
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
    // Any flag but 0 gets room for a footprint. A record with flag 2 thus has the full length, and
    // what is wrong with it is the flag itself, not a missing tail.
    std::vector<unsigned char> r(kept::FullRecord::bytes(has_footprint != 0));
    r[kept::kKindField] = kept::full;
    // The direction is stored as given, not normalised. The defaults with x of 0 give (0, 0, 1),
    // of unit length; components near 2e-41 are subnormal floats whose squares underflow to 0.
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
        // Each tap is a pair of floats, x at 8k and y 4 bytes later. The odd value sits in the
        // last tap, so a check that stopped after the first ones would miss it.
        kept::store(r.data(), Polar::xy + 8 * static_cast<std::size_t>(k), k + 1 == kPolarTaps ? last_x : x);
        kept::store(r.data(), Polar::xy + 8 * static_cast<std::size_t>(k) + 4, y);
    }
    return r;
}

// One bilinear tap of the panorama from column `x0`, row `y0` (and the next
// when `down`), weighed `wx` across.
std::vector<unsigned char> tap(int x0, int y0, int down, float wx = 0.25f) {
    using Tap = kept::TapRecord;
    std::vector<unsigned char> r(Tap::bytes);
    r[kept::kKindField] = kept::tap;
    kept::store(r.data(), Tap::x0, static_cast<std::uint16_t>(x0));
    kept::store(r.data(), Tap::y0, static_cast<std::uint16_t>(y0));
    // Stored unchanged rather than as a yes or no, so that a value of 2, neither of the two
    // allowed, can be put in the record.
    r[Tap::down] = static_cast<unsigned char>(down);
    kept::store(r.data(), Tap::wx, wx);
    kept::store(r.data(), Tap::wy, 0.5f);
    return r;
}

// One bilinear tap resolved to texels anywhere on level 0, as a cube map's
// lookup over a face's edge keeps it: a panorama keeps none, and its plan
// holds none (its texels would be read unchecked).
std::vector<unsigned char> edge_tap() {
    using Taps = kept::TapsRecord;
    std::vector<unsigned char> r(Taps::bytes(1), 0);
    r[kept::kKindField] = kept::taps;
    kept::store(r.data(), Taps::count, std::uint16_t{1});
    kept::store(r.data(), Taps::scale, 1.0f);
    return r;
}

// Takes the record by value, so the caller's copy keeps its length. The record must not be empty,
// since pop_back needs a last byte.
std::vector<unsigned char> cut_short(std::vector<unsigned char> record) {
    record.pop_back();
    return record;
}

// A box step centred on (x, y), 2 wide. The height can be varied to find the limit: the cases take
// 0.25 and refuse 0.125 and -3.
LookupStep box_step(float x, float y, float size_y = 2) {
    LookupStep s;
    s.kind = LookupStep::box;
    s.x = x, s.y = y, s.size_x = 2, s.size_y = size_y;
    return s;
}

// Everything but the two counts is fixed at values that are accepted with counts of 4 and 2, so a
// refusal with 0 taps along comes from that count.
LookupStep taps_step(int along, int rows) {
    LookupStep s;
    s.kind = LookupStep::taps;
    s.along_taps = static_cast<std::uint8_t>(along), s.rows = static_cast<std::uint8_t>(rows);
    s.x = 8, s.y = 4, s.size_x = 4, s.size_y = 0.5f, s.side_x = 0.5f, s.side_y = 2;
    return s;
}

struct KeptRecordCase {
    // Also becomes the name of the generated test, so it must be unique within the list and made
    // only of letters, digits and underscores.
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
        // The reason must say "unsound": a refusal for another cause, such as a failed checksum,
        // would not show that the record itself was examined.
        EXPECT_NE(refused.find("unsound"), std::string::npos) << c.name << ": " << refused;
    }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Many cases come in pairs on either side of a limit of the 16 x 8 environment. A tap from row 6
// with its next row ends on row 7, the last, and is taken; from row 7 the next would be row 8, and
// it is refused, though row 7 alone is fine. Level 1 has 4 rows, so a grid of two rows may start
// at 2 but not at 3. Boxes may run past the edges, as from column 15 or row -1, but not thousands
// of rows away.
INSTANTIATE_TEST_SUITE_P(
    KeptRecords, PlanFileRecords,
    testing::Values(KeptRecordCase{"clear", {kept::clear}, true},
                    KeptRecordCase{"box_within", narrow_box(3, 3, 15, 6), true},
                    KeptRecordCase{"box_across_the_seam", narrow_box(3, 3, -2, -1), true},
                    KeptRecordCase{"box_rows_far_below", narrow_box(3, 3, 4, 20000), false},
                    KeptRecordCase{"box_rows_far_above", narrow_box(3, 3, 4, -20000), false},
                    KeptRecordCase{"box_of_no_texels", narrow_box(0, 3, 4, 4), false},
                    KeptRecordCase{"box_wider_than_kept", narrow_box(9, 3, 4, 4), false},
                    KeptRecordCase{"box_weight_not_a_number", narrow_box(3, 3, 4, 4, kNaN), false},
                    KeptRecordCase{"box_weight_negative", narrow_box(3, 3, 4, 4, -1.0f / 3), false},
                    KeptRecordCase{"box_weights_not_summing_to_one", narrow_box(3, 3, 4, 4, 0.5f), false},
                    KeptRecordCase{"box_weight_of_one_alone", narrow_box(3, 1, 4, 4, 1.0f), true},
                    KeptRecordCase{"grid_within", grid(1, 2, 2, 0, 2), true},
                    KeptRecordCase{"grid_rows_beyond_its_level", grid(1, 2, 2, 0, 3), false},
                    KeptRecordCase{"grid_rows_above", grid(0, 2, 2, 0, -1), false},
                    KeptRecordCase{"grid_level_too_deep", grid(9, 1, 1, 0, 0), false},
                    KeptRecordCase{"grid_columns_overflowing", grid(0, 2, 2, 2147483000, 0), false},
                    KeptRecordCase{"grid_weight_infinite", grid(1, 2, 2, 0, 2, kInf), false},
                    KeptRecordCase{"grid_weights_summing_to_two", grid(1, 2, 2, 0, 2, 1.25f), false},
                    KeptRecordCase{"colour_within", colour(0.5f, 1.0f), true},
                    KeptRecordCase{"colour_not_a_number", colour(kNaN, 1.0f), false},
                    KeptRecordCase{"colour_infinite", colour(1.0f, -kInf), false},
                    KeptRecordCase{"step_taps_of_some", step(taps_step(4, 2)), true},
                    KeptRecordCase{"step_taps_of_none", step(taps_step(0, 2)), false},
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
                    KeptRecordCase{"tap_within", tap(15, 6, 1), true},
                    KeptRecordCase{"tap_at_the_pole", tap(3, 7, 0), true},
                    KeptRecordCase{"tap_column_beyond_the_seam", tap(16, 6, 1), false},
                    KeptRecordCase{"tap_rows_below_the_pole", tap(3, 7, 1), false},
                    KeptRecordCase{"tap_second_row_two_down", tap(3, 2, 2), false},
                    KeptRecordCase{"tap_weight_not_a_number", tap(3, 2, 1, kNaN), false},
                    KeptRecordCase{"tap_weight_beyond_one", tap(3, 2, 1, 1.5f), false},
                    KeptRecordCase{"tap_cut_short", cut_short(tap(3, 2, 1)), false},
                    KeptRecordCase{"taps_over_a_cube_face_edge", edge_tap(), false},
                    KeptRecordCase{"unknown_kind", {0x7f}, false},
                    KeptRecordCase{"record_cut_short", {kept::colour, 0, 0}, false},
                    KeptRecordCase{"two_records_for_one_sample", {kept::clear, kept::clear}, false}),
    [](const testing::TestParamInfo<KeptRecordCase>& info) { return std::string(info.param.name); });

// The replay reads level 0 only where the plan says it keeps its rows
// ready: a plan whose boxes or level-0 grids read other rows is refused.
TEST(PlanFileReach, RowsReadBeyondTheKeptOnesAreRefused) {
    struct Case {
        const char* name;
        // Both ends are included: a box of three rows from row 5 reads 5, 6 and 7, and is taken
        // with 5 to 7 kept. A first row above the last, as in 1 to 0, keeps none.
        int first_row, last_row;
        std::vector<unsigned char> record;
        bool used;
    };
    // The records are sound in themselves, so only the reach decides. The box from row -2 covers
    // -2, -1 and 0, which clamp to row 0, so keeping 0 to 2 is enough. The level-0 grid reads rows
    // 2 and 3 while only 0 and 1 are kept.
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
            // This wording differs from the "unsound" of a bad record, so the test tells the two
            // refusals apart.
            EXPECT_NE(refused.find("rows it does not keep ready"), std::string::npos) << c.name << ": " << refused;
        }
    }
}

// Gives an empty string when the file cannot be opened; the size check in the damage test stops on
// that.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void put_file(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before it is next read.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The CRC-32C the file ends with is the standard one ("123456789" gives
// 0xe3069283), whatever the pieces it is made of.
TEST(PlanFileChecksum, IsCrc32cInAnyPieces) {
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(plan_checksum(bytes, text.size()), 0xe3069283u);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        // The checksum of the first piece is passed on as the start of the second: at cut 4, that
        // of "1234" carries on over "56789". Cuts at 0 and 9 make one piece empty, which must
        // change nothing.
        EXPECT_EQ(plan_checksum(bytes + cut, text.size() - cut, plan_checksum(bytes, cut)), 0xe3069283u) << "cut at " << cut;
    }
    EXPECT_EQ(plan_checksum(bytes, 0), 0u);
}

// A plan of a few samples of every kind, with checked samples, neighbours
// and a rim: every single flipped bit anywhere in it (header, counts,
// checked samples, rim, kept samples, checksum), and every pair of flipped
// bits a word apart (which cancelled in the digest plans had before) is
// refused, and the cache left empty.
TEST(PlanFileDamage, EveryFlippedBitAndPairIsRefused) {
    test::TempDir dir;
    PlanKey key;
    // Four samples, one for each of the four records joined below; the plan would not fit its key
    // with more or fewer.
    key.width = 4, key.height = 1, key.spp = 1, key.tiles = 1;
    key.env_width = 16, key.env_height = 8;
    key.digest = 42;
    key.most_bytes = 1 << 20;
    std::vector<unsigned char> stream;
    for (const std::vector<unsigned char>& r :
         {narrow_box(3, 3, 2, 5), grid(1, 2, 2, 0, 2), full(1, 0, 1, 0.5f), colour(0.25f, 0.5f)}) {
        // The records lie back to back with no length or separator added between them.
        stream.insert(stream.end(), r.begin(), r.end());
    }
    CheckedSample checked{};
    checked.dir_world = Dir{0, 0, -1};
    checked.ray_followed = 1;
    LookupCache written(1 << 20);
    auto arena = std::make_unique<ReplayArena>(1);
    arena->keep(0, stream.data(), stream.size());
    written.adopt(7, all_rows(), {checked}, {NeighbourRay{{1, 0, 0}, true}}, {NeighbourRay{{0, 0, 0}, false}},
                  std::move(arena), {1, 2});
    const std::string path = dir.path() + "/.d.%04d.png.kx-plan";
    write_plan_file(prepare_output(path), plan_file_image(key, written));
    const std::string whole = file_bytes(path);
    // A short or empty file would leave the loops below with little or nothing to damage, and the
    // test would pass without proving anything.
    ASSERT_GT(whole.size(), 200u);
    {
        // The undamaged plan has to be taken first; otherwise the refusals below could have a
        // cause other than the flipped bits.
        LookupCache read(1 << 20);
        ASSERT_EQ(read_plan_file(path, key, read), "");
    }
    // Writes the damaged bytes over the plan and reads them into a fresh cache, so the empty state
    // is the result of this read alone. Any reason will do, since a flip in the header may be
    // caught before the checksum is compared.
    auto refused = [&](const std::string& damaged, const std::string& what) {
        put_file(path, damaged);
        LookupCache read(1 << 20);
        const std::string why = read_plan_file(path, key, read);
        EXPECT_NE(why, "") << what << " was taken";
        EXPECT_EQ(read.state(), LookupCache::State::empty) << what;
    };
    for (std::size_t at = 0; at < whole.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            // Each round starts again from the whole plan, so flips never add up.
            std::string damaged = whole;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            refused(damaged, "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped");
        }
    }
    // Stops where the second byte would fall past the end: the last pair is the final byte and the
    // one 8 before it.
    for (std::size_t at = 0; at + 8 < whole.size(); ++at) {
        // The same bit is flipped in both bytes, and only the lowest and highest bits are tried.
        for (const int bit : {0, 7}) {
            std::string damaged = whole;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            damaged[at + 8] = static_cast<char>(damaged[at + 8] ^ (1 << bit));
            refused(damaged, "bit " + std::to_string(bit) + " of bytes " + std::to_string(at) + " and " +
                                 std::to_string(at + 8) + " flipped");
        }
    }
}

} // namespace
} // namespace korvalx::render
