// SPDX-License-Identifier: Apache-2.0
// replay/: the kept records and the cache of a sequence's lookups.
#include "env/image_environment.h"
#include "env/replay_source.h"
#include "env/replay_stream.h"
#include "replay/lookup_cache.h"
#include "support/tasks.h"
#include "texture_fixtures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace korvalx::render {
namespace {

using korvalx::test::SerialTasks;
using namespace korvalx::render::test;

bool same_bits(const Rgba& a, const Rgba& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every kind of kept sample, replayed many at once and one by one, gives
// the bits of the lookup it was kept from.
TEST(ReplayStream, GivesBackEveryKeptLookupToTheBit) {
    SerialTasks tasks;
    const auto environment = image_environment(patterned_texture(tasks, 2048, 1024), Filtering::automatic);
    // Texels beyond 32767 take the wide form of a box.
    const auto wide = image_environment(patterned_texture(tasks, 40000, 4), Filtering::automatic);
    struct Kept {
        const Environment* environment;
        Dir dir;
        Footprint footprint;
    };
    std::vector<Kept> samples;
    for (const LookupCase& c : kLookupCases) samples.push_back({environment.get(), c.dir, c.footprint});
    samples.push_back({wide.get(), {0.7f, 0.0f, 0.714f}, {{0.0002f, 0, 0}, {0, 0.0002f, 0}}});
    // Boxes 2 to 4 texels across and 3 down, clear of the seam and the
    // poles (the replay's own path for them), and beside the seam.
    for (const float across : {0.0025f, 0.0034f, 0.0046f, 0.0058f}) {
        for (const float z : {-1.0f, 1.0f}) {
            samples.push_back({environment.get(), {0.0001f, 0.05f, z}, {{across, 0, 0}, {0, 0.0034f, 0}}});
        }
    }
    std::set<std::pair<int, int>> box_sizes;
    for (const Kept& k : samples) {
        ReplayStream stream;
        LookupStep made;
        ResolvedStep resolved;
        const Rgba looked_up = replay_source_of(*k.environment)->lookup_kept(k.dir, &k.footprint, made, resolved);
        if (resolved.kind == ResolvedStep::texels_of_box) box_sizes.insert({resolved.box.nx, resolved.box.ny});
        if (k.environment == wide.get()) {
            ASSERT_EQ(resolved.kind, ResolvedStep::texels_of_box);
            ASSERT_GT(resolved.box.first_x, 32767);
        }
        stream.keep_colour(Rgba{0, 0, 0, 0});
        stream.keep_step(made, resolved, k.dir, &k.footprint);
        stream.keep_colour(Rgba{0.25f, 0.5f, 1.0f, 1.0f});
        ReplayArena arena(1);
        arena.keep(0, stream);
        Rgba all[3];
        ReplayReader many = arena.reader(0);
        const ReplaySource& source = *replay_source_of(*k.environment);
        source.replay(many, all, 3);
        ReplayReader one = arena.reader(0);
        const Rgba first = one.next(*k.environment, &source), second = one.next(*k.environment, &source), third = one.next(*k.environment, &source);
        const std::string where = "lookup at " + std::to_string(k.dir.x) + "," + std::to_string(k.dir.y) + "," +
                                  std::to_string(k.dir.z) + " kind " + std::to_string(made.kind);
        EXPECT_TRUE(same_bits(all[0], Rgba{0, 0, 0, 0}) && same_bits(first, all[0])) << where;
        EXPECT_TRUE(same_bits(all[1], looked_up)) << where;
        EXPECT_TRUE(same_bits(second, looked_up)) << where;
        EXPECT_TRUE(same_bits(all[2], Rgba{0.25f, 0.5f, 1.0f, 1.0f}) && same_bits(third, all[2])) << where;
    }
    for (const std::pair<int, int>& size : {std::pair{2, 3}, std::pair{3, 3}, std::pair{4, 3}}) {
        EXPECT_EQ(box_sizes.count(size), 1u) << "no box of " << size.first << " x " << size.second << " texels was kept";
    }
}


// ------------------------------------------------------- the lookup cache

// A picture's samples as a render thread leaves them in its context, made
// by hand: sample i looks along a direction of its own, with a footprint
// when the environment filters, and its colour is what the trace wrote.
struct Shot {
    int width = 7, height = 5;
    std::size_t samples() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
    CachedPicture picture() const {
        CachedPicture p;
        p.width = width;
        p.height = height;
        p.spp = 1;
        p.tiles = 1;
        return p;
    }
};

Dir direction_of(std::size_t i, float turn) {
    const float a = 0.3f * static_cast<float>(i) + turn, b = 0.05f * static_cast<float>(i) - 0.4f;
    const float x = std::cos(b) * std::sin(a), y = std::sin(b), z = -std::cos(b) * std::cos(a);
    const float n = std::sqrt(x * x + y * y + z * z);
    return Dir{x / n, y / n, z / n};
}

// Fills `ctx` as the trace of sample `i` would in `environment`; returns
// its colour. `turn` changes every ray, as another lens would.
Rgba trace_sample(const Environment& environment, const ReplaySource* keeping, std::size_t i, float turn,
                  SampleTrace& ctx) {
    ctx.traced = true;
    ctx.traces = 1;
    ctx.ray_followed = true;
    ctx.dir_world = direction_of(i, turn);
    ctx.filtered = environment.wants_footprint();
    ctx.footprint = Footprint{{0.004f, 0, 0}, {0, 0.003f, 0.001f}};
    const Footprint* footprint = ctx.filtered ? &ctx.footprint : nullptr;
    const Rgba c = keeping != nullptr ? keeping->lookup_kept(ctx.dir_world, footprint, ctx.step, ctx.resolved)
                                      : environment.lookup(ctx.dir_world, footprint);
    ctx.trace_result = c;
    return c;
}

// Records a whole picture of `environment` into `cache`, as render_tile
// does; returns the colours.
std::vector<Rgba> record_picture(LookupCache& cache, const Shot& shot, const Environment& environment) {
    EXPECT_EQ(cache.begin(shot.picture(), environment), CacheUse::record);
    SampleTrace ctx;
    ReplayStream stream;
    std::vector<Rgba> colours;
    for (std::size_t i = 0; i < shot.samples(); ++i) {
        colours.push_back(trace_sample(environment, replay_source_of(environment), i, 0.0f, ctx));
        cache.record(i, ctx, colours.back(), stream);
    }
    cache.keep_tile(0, stream);
    EXPECT_FALSE(cache.end(stream.reach()));
    return colours;
}

std::vector<Rgba> replayed(const LookupCache& cache, const Shot& shot) {
    std::vector<Rgba> out(shot.samples());
    ReplayReader reader = cache.reader(0);
    cache.replay(reader, out.data(), out.size());
    return out;
}

// Checks the picture's checked samples as check_tile does, their rays
// turned by `turn`; returns whether it must be rendered again in full.
bool check_picture(LookupCache& cache, const Shot& shot, const Environment& environment, float turn) {
    SampleTrace ctx;
    for (std::size_t i = 0; i < shot.samples(); ++i) {
        if (!LookupCache::is_checked(i)) continue;
        const Rgba c = trace_sample(environment, replay_source_of(environment), i, turn, ctx);
        cache.check(i, ctx, c);
    }
    return cache.end(KeptReach{});
}

std::string differences(const std::vector<Rgba>& a, const std::vector<Rgba>& b) {
    std::string out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (!same_bits(a[i], b[i])) out += " sample " + std::to_string(i);
    }
    return out;
}

struct CacheCase {
    const char* name;
    Filtering filtering;
    bool sky; // the calibration sky: no replay of its own, its rays are kept
};
const CacheCase kCacheCases[] = {
    {"image, footprints", Filtering::automatic, false},
    {"image, bilinear", Filtering::off, false},
    {"image, nearest", Filtering::nearest, false},
    {"calibration sky", Filtering::automatic, true},
};

// Tiles copied in from several threads at once, while the arena's own
// thread faults its first block in just ahead of them, and past that block
// into the ones after it: every tile reads back as it was kept.
TEST(ReplayArena, TilesKeptWhileItsPagesAreFaultedInAheadReadBackWhole) {
    PixelMemory::huge_pages_in_order(true); // where the arena faults ahead
    constexpr std::size_t kTiles = 2400, kThreads = 4;
    auto tile_size = [](std::size_t tile) { return 9000 + (tile * 7919) % 8000; }; // 36 MB in all
    auto tile_byte = [](std::size_t tile, std::size_t at) { return static_cast<unsigned char>(tile * 31 + at * 7); };
    ReplayArena arena(kTiles, std::size_t{16} << 20);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<unsigned char> bytes;
            for (std::size_t tile = t; tile < kTiles; tile += kThreads) {
                bytes.resize(tile_size(tile));
                for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = tile_byte(tile, at);
                arena.keep(tile, bytes.data(), bytes.size());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    arena.filled();
    std::size_t wrong = 0;
    for (std::size_t tile = 0; tile < kTiles; ++tile) {
        ASSERT_EQ(arena.tile_size(tile), tile_size(tile)) << "tile " << tile;
        for (std::size_t at = 0; at < tile_size(tile); ++at) wrong += arena.tile_bytes(tile)[at] != tile_byte(tile, at);
    }
    EXPECT_EQ(wrong, 0u);
}

class CacheStates : public ::testing::TestWithParam<CacheCase> {
  protected:
    std::unique_ptr<Environment> make(int width, int height, int frame = 0) {
        if (GetParam().sky) return calibration_sky();
        return image_environment(patterned_texture(tasks, width, height, frame), GetParam().filtering);
    }
    // What a full render of `environment` gives each sample.
    std::vector<Rgba> looked_up(const Environment& environment) {
        SampleTrace ctx;
        std::vector<Rgba> out;
        for (std::size_t i = 0; i < shot.samples(); ++i) out.push_back(trace_sample(environment, nullptr, i, 0.0f, ctx));
        return out;
    }
    SerialTasks tasks;
    Shot shot;
};

// Recorded on one frame, checked on the next and replayed on the one after:
// each frame's samples are the very colours its own lookups give.
TEST_P(CacheStates, RecordThenCheckThenReplayGiveTheLookupsOwnColours) {
    LookupCache cache(std::size_t{1} << 20);
    const auto first = make(64, 32);
    const std::vector<Rgba> recorded = record_picture(cache, shot, *first);
    ASSERT_EQ(cache.state(), LookupCache::State::ready) << GetParam().name;

    EXPECT_EQ(differences(recorded, looked_up(*first)), "") << GetParam().name;

    // The next frames, of the same size: their own texels, the kept lookups.
    const auto second = make(64, 32, 1);
    ASSERT_EQ(cache.begin(shot.picture(), *second), CacheUse::check) << GetParam().name;
    const std::vector<Rgba> checked = replayed(cache, shot);
    EXPECT_FALSE(check_picture(cache, shot, *second, 0.0f)) << GetParam().name;
    EXPECT_EQ(differences(checked, looked_up(*second)), "") << GetParam().name;

    const auto third = make(64, 32, 2);
    ASSERT_EQ(cache.begin(shot.picture(), *third), CacheUse::replay) << GetParam().name;
    EXPECT_EQ(differences(replayed(cache, shot), looked_up(*third)), "") << GetParam().name;
    EXPECT_FALSE(cache.end(KeptReach{})) << GetParam().name;
    EXPECT_EQ(cache.state(), LookupCache::State::ready) << GetParam().name;
}

// A lens whose rays changed since they were kept fails the check: that
// frame is rendered again in full, and the cache serves no later frame.
TEST_P(CacheStates, AFailedCheckRendersInFullFromThenOn) {
    LookupCache cache(std::size_t{1} << 20);
    const auto environment = make(64, 32);
    record_picture(cache, shot, *environment);
    ASSERT_EQ(cache.begin(shot.picture(), *environment), CacheUse::check) << GetParam().name;
    EXPECT_TRUE(check_picture(cache, shot, *environment, 0.01f)) << GetParam().name;
    EXPECT_EQ(cache.state(), LookupCache::State::unusable) << GetParam().name;
    EXPECT_EQ(cache.begin(shot.picture(), *environment), CacheUse::none) << GetParam().name;
}

// A sample whose colour is not its one trace's (a lens that traces twice,
// or changes what it was given) cannot be replayed: nothing is kept.
TEST_P(CacheStates, ASampleTheLookupDoesNotGiveKeepsNothing) {
    LookupCache cache(std::size_t{1} << 20);
    const auto environment = make(64, 32);
    ASSERT_EQ(cache.begin(shot.picture(), *environment), CacheUse::record) << GetParam().name;
    SampleTrace ctx;
    ReplayStream stream;
    for (std::size_t i = 0; i < shot.samples(); ++i) {
        Rgba c = trace_sample(*environment, replay_source_of(*environment), i, 0.0f, ctx);
        if (i == 3) c.r *= 0.5f; // the shader dimmed what the trace wrote
        cache.record(i, ctx, c, stream);
    }
    cache.keep_tile(0, stream);
    EXPECT_FALSE(cache.end(stream.reach())) << GetParam().name;
    EXPECT_EQ(cache.state(), LookupCache::State::unusable) << GetParam().name;
    EXPECT_EQ(cache.begin(shot.picture(), *environment), CacheUse::none) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Environments, CacheStates, ::testing::ValuesIn(kCacheCases),
                         [](const ::testing::TestParamInfo<CacheCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// Lookups made on a frame of one size would read the wrong texels of
// another: such a frame renders in full, and the cache stays for frames of
// the size it was made in.
TEST(LookupCache, AFrameOfAnotherSizeRendersInFull) {
    SerialTasks tasks;
    const Shot shot;
    for (const Filtering filtering : {Filtering::automatic, Filtering::off, Filtering::nearest}) {
        SCOPED_TRACE("filtering " + std::to_string(static_cast<int>(filtering)));
        LookupCache cache(std::size_t{1} << 20);
        const auto environment = image_environment(patterned_texture(tasks, 64, 32), filtering);
        record_picture(cache, shot, *environment);
        for (const auto& other : {std::pair<int, int>{128, 64}, std::pair<int, int>{64, 33}}) {
            const auto resized = image_environment(patterned_texture(tasks, other.first, other.second), filtering);
            EXPECT_EQ(cache.begin(shot.picture(), *resized), CacheUse::none) << other.first << "x" << other.second;
            EXPECT_FALSE(cache.end(KeptReach{}));
            EXPECT_EQ(cache.state(), LookupCache::State::ready);
        }
        EXPECT_EQ(cache.begin(shot.picture(), *environment), CacheUse::check);
    }
}

// A picture whose samples do not fit the budget is never recorded.
TEST(LookupCache, APictureLargerThanItsBudgetIsNotKept) {
    SerialTasks tasks;
    const auto environment = image_environment(patterned_texture(tasks, 64, 32), Filtering::automatic);
    LookupCache cache(100);
    Shot shot;
    EXPECT_EQ(cache.begin(shot.picture(), *environment), CacheUse::none);
    EXPECT_EQ(cache.state(), LookupCache::State::unusable);
}

// The budget counts what recording keeps: each sample's lookup (about 40
// bytes), and a neighbour only for the checked samples. 48 bytes a sample
// records a picture of many samples; a neighbour counted for every sample
// had refused it (a 4096 x 4096 dome master in 768 MiB).
TEST(LookupCache, APictureWhoseLookupsFitItsBudgetIsKept) {
    SerialTasks tasks;
    const auto environment = image_environment(patterned_texture(tasks, 64, 32), Filtering::automatic);
    Shot shot;
    shot.width = 4000;
    shot.height = 1000;
    CachedPicture picture = shot.picture();
    picture.reuse_neighbours = true;
    LookupCache cache(48 * shot.samples());
    EXPECT_EQ(cache.begin(picture, *environment), CacheUse::record);
    EXPECT_EQ(cache.state(), LookupCache::State::recording);
}

} // namespace
} // namespace korvalx::render
