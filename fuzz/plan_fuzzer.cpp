// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on a kept plan's samples, the records a run takes from
// a file beside its outputs. The first byte says how many samples the one
// tile holds (1 to 32, a row of pixels) and which level-0 rows the plan
// keeps ready; the rest is the tile's stream. Written into a plan and read
// back as a run reads it, a stream the reader takes must replay, every
// sample, from an 8-bit panorama of the plan's size without reading
// outside it (the sanitizers check), and give the same bits in the
// replay's batches as one sample at a time.
#include "env/image_environment.h"
#include "env/replay_source.h"
#include "env/replay_stream.h"
#include "env/texture.h"
#include "fuzz_checks.h"
#include "io/atomic_file.h"
#include "replay/lookup_cache.h"
#include "replay/plan_file.h"

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korvalx::render;

constexpr int kEnvWidth = 16, kEnvHeight = 8;

class SerialTasks final : public TaskRunner {
  public:
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        for (std::size_t i = 0; i < count; ++i) task(i);
    }
    unsigned threads() const override { return 1; }
};

// Texels that differ from one another, so that a sample that reads the
// wrong ones, or weighs them otherwise, changes bits.
std::shared_ptr<const Texture> panorama(TaskRunner& tasks) {
    RgbaImage image;
    image.header.width = kEnvWidth;
    image.header.height = kEnvHeight;
    image.header.type = SampleType::u8;
    image.header.file_channels = 3;
    image.memory = PixelMemory(static_cast<std::size_t>(kEnvWidth) * kEnvHeight * 4);
    for (int i = 0; i < kEnvWidth * kEnvHeight; ++i) {
        const unsigned char texel[4] = {static_cast<unsigned char>(i * 7), static_cast<unsigned char>(i * 13 + 5),
                                        static_cast<unsigned char>(255 - i), 255};
        std::memcpy(image.memory.data() + 4 * static_cast<std::size_t>(i), texel, 4);
    }
    return std::make_shared<const Texture>(std::move(image), TransferCurve{TransferCurve::srgb, 1.0}, tasks);
}

const std::string& folder() {
    static const std::string path = [] {
        char name[] = "/tmp/korvalx-plan-fuzz-XXXXXX";
        if (mkdtemp(name) == nullptr) korvalx::fuzz::broken("cannot make a folder for the plan");
        return std::string(name);
    }();
    return path;
}

bool same_bits(const Rgba& a, const Rgba& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int samples = 1 + (data[0] & 31);
    PlanKey key;
    key.width = samples, key.height = 1, key.spp = 1, key.tiles = 1;
    key.env_width = kEnvWidth, key.env_height = kEnvHeight;
    key.digest = 42;
    key.most_bytes = 1 << 20;
    // Rows kept ready: all of them, or only the top three or the bottom four.
    KeptReach reach;
    switch (data[0] >> 5 & 3) {
    case 0: reach.rows(0, kEnvHeight - 1); break;
    case 1: reach.rows(0, 2); break;
    case 2: reach.rows(4, kEnvHeight - 1); break;
    default: break;
    }
    reach.level(data[0] >> 7);

    LookupCache written(1 << 20);
    auto arena = std::make_unique<ReplayArena>(1);
    arena->keep(0, data + 1, size - 1);
    written.adopt(7, reach, std::vector<CheckedSample>(1), {}, {}, std::move(arena), {});
    const std::string path = folder() + "/.d.%04d.png.kx-plan";
    write_plan_file(prepare_output(path), plan_file_image(key, written));
    LookupCache read(1 << 20);
    const std::string refused = read_plan_file(path, key, read);
    if (!refused.empty()) {
        korvalx::fuzz::require_one_line(refused, "");
        return 0;
    }
    LookupCache::Kept kept;
    if (!read.kept(kept)) korvalx::fuzz::broken("a plan taken but nothing kept");

    // A panorama of its own for every input: its float copy holds only the
    // rows that input's plan keeps ready.
    static SerialTasks tasks;
    const std::unique_ptr<Environment> environment = image_environment(panorama(tasks), Filtering::automatic);
    const ReplaySource& source = *replay_source_of(*environment);
    source.prepare_levels(kept.reach);
    std::vector<Rgba> batch(static_cast<std::size_t>(samples));
    ReplayReader many = kept.arena->reader(0);
    source.replay(many, batch.data(), batch.size());
    ReplayReader one = kept.arena->reader(0);
    for (int i = 0; i < samples; ++i) {
        if (!same_bits(one.next(*environment, &source), batch[static_cast<std::size_t>(i)])) {
            korvalx::fuzz::broken("sample " + std::to_string(i) + " replayed in a batch differs from alone");
        }
    }
    return 0;
}
