// SPDX-License-Identifier: Apache-2.0
// What the targets on files a run reads share: a folder of their own for
// the files they write, one thread of work, and the lookups every loaded
// environment must serve: finite, within what its file can hold, and the
// same bits again when kept and replayed as a sequence's later frames
// replay them.
#ifndef KORVALX_FUZZ_FUZZ_FILES_H
#define KORVALX_FUZZ_FUZZ_FILES_H

#include "env/environment.h"
#include "io/image.h"
#include "fuzz_checks.h"
#include "env/replay_source.h"
#include "env/replay_stream.h"

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace korvalx::fuzz {

// A folder made once for the process.
inline const std::string& scratch_folder(const char* name) {
    static const std::string path = [name] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvalx-" + name + "-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) broken("cannot make a folder for the inputs");
        return templ;
    }();
    return path;
}

inline void put_file(const std::string& path, const unsigned char* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) broken("cannot write " + path);
    if (size > 0 && std::fwrite(data, 1, size, f) != size) broken("cannot write " + path);
    std::fclose(f);
}

class SerialTasks final : public render::TaskRunner {
  public:
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        for (std::size_t i = 0; i < count; ++i) task(i);
    }
    unsigned threads() const override { return 1; }
};

inline render::Dir unit(double x, double y, double z) {
    const double length = std::sqrt(x * x + y * y + z * z);
    return render::Dir{static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
}

// Directions everywhere a lookup can go wrong: the axes (the poles, face
// centres), just off them, the edges and corners of a cube, the seam.
inline const std::vector<render::Dir>& probe_directions() {
    static const std::vector<render::Dir> dirs = [] {
        std::vector<render::Dir> out;
        for (int axis = 0; axis < 3; ++axis) {
            for (const double sign : {1.0, -1.0}) {
                for (const double off : {0.0, 1e-7, 0.01, 0.7}) {
                    double v[3] = {off, off * 0.5, off * 0.25};
                    v[axis] = sign;
                    out.push_back(unit(v[0], v[1], v[2]));
                }
            }
        }
        for (const double x : {1.0, -1.0}) {
            for (const double y : {1.0, -1.0, 0.0}) {
                for (const double z : {1.0, -1.0, 1e-6}) out.push_back(unit(x, y, z));
            }
        }
        return out;
    }();
    return dirs;
}

// The footprint of a sample `size` wide (the change of the direction to
// its neighbours), or none.
inline bool footprint_of(const render::Dir& d, double size, render::Footprint& out) {
    if (size == 0) return false;
    const render::Dir helper = std::fabs(d.y) < 0.9f ? render::Dir{0, 1, 0} : render::Dir{1, 0, 0};
    const double ax = d.y * helper.z - d.z * helper.y, ay = d.z * helper.x - d.x * helper.z, az = d.x * helper.y - d.y * helper.x;
    const double bx = d.y * az - d.z * ay, by = d.z * ax - d.x * az, bz = d.x * ay - d.y * ax;
    const render::Dir across = unit(d.x + size * ax, d.y + size * ay, d.z + size * az);
    const render::Dir up = unit(d.x + size * 0.6 * bx, d.y + size * 0.6 * by, d.z + size * 0.6 * bz);
    out.across = render::Dir{across.x - d.x, across.y - d.y, across.z - d.z};
    out.up = render::Dir{up.x - d.x, up.y - d.y, up.z - d.z};
    return true;
}

inline bool same_bits(const render::Rgba& a, const render::Rgba& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline std::string text_of(const render::Rgba& c) {
    char text[128];
    std::snprintf(text, sizeof text, "(%.9g, %.9g, %.9g, %.9g)", c.r, c.g, c.b, c.a);
    return text;
}

// Looks `environment` up in every probe direction with footprints of
// several sizes: `bounded` (a file of integer samples) keeps every value
// within [0, 1], else no value may be NaN. Where it has a replay, every
// lookup kept as a sequence keeps it and replayed, one at a time and in a
// batch, gives the very bits of the lookup.
inline void probe_lookups(const render::Environment& environment, bool bounded) {
    using namespace render;
    const ReplaySource* source = replay_source_of(environment);
    ReplayStream stream;
    std::vector<Rgba> looked;
    for (const Dir& d : probe_directions()) {
        for (const double size : {0.0, 1e-4, 3e-3, 0.05, 0.4}) {
            Footprint footprint{};
            const Footprint* fp = footprint_of(d, size, footprint) ? &footprint : nullptr;
            const Rgba c = environment.lookup(d, fp);
            const float values[4] = {c.r, c.g, c.b, c.a};
            for (const float v : values) {
                if (std::isnan(v) || (bounded && !(v >= -1e-4f && v <= 1.0f + 1e-3f))) {
                    broken("a lookup gave " + text_of(c) + ", outside what its file holds");
                }
            }
            if (bounded && !(c.r <= c.a + 1e-3f && c.g <= c.a + 1e-3f && c.b <= c.a + 1e-3f)) {
                broken("a lookup gave " + text_of(c) + ", more colour than its alpha premultiplies");
            }
            if (source == nullptr) continue;
            LookupStep step;
            ResolvedStep resolved;
            const Rgba kept = source->lookup_kept(d, fp, step, resolved);
            if (!same_bits(kept, c)) broken("a kept lookup gave " + text_of(kept) + ", the lookup " + text_of(c));
            stream.keep_step(step, resolved, d, fp);
            looked.push_back(c);
        }
    }
    if (source == nullptr) return;
    source->prepare_levels(stream.reach());
    ReplayReader one(stream.data());
    for (std::size_t i = 0; i < looked.size(); ++i) {
        const Rgba again = one.next(environment, source);
        if (!same_bits(again, looked[i])) {
            broken("lookup " + std::to_string(i) + " replayed gave " + text_of(again) + ", the lookup " + text_of(looked[i]));
        }
    }
    std::vector<Rgba> batch(looked.size());
    ReplayReader many(stream.data());
    source->replay(many, batch.data(), batch.size());
    for (std::size_t i = 0; i < looked.size(); ++i) {
        if (!same_bits(batch[i], looked[i])) {
            broken("lookup " + std::to_string(i) + " replayed in a batch gave " + text_of(batch[i]) + ", the lookup " +
                   text_of(looked[i]));
        }
    }
}

} // namespace korvalx::fuzz

#endif
