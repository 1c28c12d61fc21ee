// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the shader entry point. The input bytes become one
// sample: raster position, resolution, whether the call has a connection
// offset, the parameter tags, the parameter block, the values the renderer
// serves for connected parameters and the trace's flag; any float bits and
// any flag bits. For every input the fake renderer's record must show what
// the entry point promises, or the target aborts naming the broken promise.
#include "fisheye_mapping.h"
#include "korvaLX_FOV.h"
#include "recording_renderer.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using korvalx::test::Call;
using korvalx::test::kConnectionOffset;
using korvalx::test::RecordedCall;
using korvalx::test::RecordingRenderer;

// Reads the input front to back; past its end, zeros.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    template <typename T>
    T take() {
        T value{};
        unsigned char raw[sizeof(T)] = {};
        // The position stops at the end, so a value cut short keeps the bytes that were left and
        // gets zeros for the rest. A full sample takes 85 bytes; with 6, raster_x is whole and
        // raster_y has two input bytes followed by two zeros.
        for (std::size_t i = 0; i < sizeof(T); ++i) raw[i] = pos_ < size_ ? data_[pos_++] : 0;
        std::memcpy(&value, raw, sizeof value);
        return value;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Reads field by field, so padding never consumes input. The braces around dir_offset fix the
// order x, y, z, which function arguments would not.
korvaLX_FOV_params take_params(Reader& in) {
    korvaLX_FOV_params p;
    p.fov = in.take<float>();
    p.dir_offset = {in.take<float>(), in.take<float>(), in.take<float>()};
    p.flip_x = in.take<Flag>();
    p.flip_y = in.take<Flag>();
    return p;
}

// Prints the position in hexadecimal floating point, which loses no digits, then aborts so that
// libFuzzer reports the input. Later checks index and dereference on the strength of this never
// returning.
[[noreturn]] void broken(const char* promise, float raster_x, float raster_y) {
    std::fprintf(stderr, "broken: %s (raster %a, %a)\n", promise, static_cast<double>(raster_x),
                 static_cast<double>(raster_y));
    std::abort();
}

// Comparing bits tells -0 from +0 and lets a NaN equal itself, neither of which == does.
std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    RecordingRenderer renderer;
    const float raster_x = in.take<float>(), raster_y = in.take<float>();
    renderer.camera = CameraRecord{in.take<std::int32_t>(), in.take<std::int32_t>()};
    // Only the lowest bit counts: 2 means no offset, 3 means one.
    const bool has_offset = (in.take<std::uint8_t>() & 1u) != 0;
    const ConnectionTag tag_fov = in.take<ConnectionTag>(), tag_dir = in.take<ConnectionTag>(),
                        tag_flip_x = in.take<ConnectionTag>(), tag_flip_y = in.take<ConnectionTag>();
    renderer.storage.block = take_params(in);
    renderer.connected = take_params(in);
    renderer.trace_flag = in.take<Flag>();
    // Tags by word of the block; those beside dir_offset's y and z must never count.
    renderer.storage.tags[0] = tag_fov;
    // dir_offset fills words 1 to 3 but is one parameter, tagged at its first word, so flip_x
    // comes at word 4.
    renderer.storage.tags[1] = tag_dir;
    renderer.storage.tags[2] = 0xdeadbeefu;
    renderer.storage.tags[3] = 0xdeadbeefu;
    renderer.storage.tags[4] = tag_flip_x;
    renderer.storage.tags[5] = tag_flip_y;
    // With offset 0 the tags stay filled in, so a shader that reads them anyway can be caught.
    renderer.set_connection_offset(has_offset ? kConnectionOffset : 0);

    const Flag returned = renderer.run(raster_x, raster_y);

    // What the shader should have read, and through which path.
    const korvaLX_FOV_params& block = renderer.storage.block;
    const korvaLX_FOV_params& conn = renderer.connected;
    // A tag counts only together with the offset: tag 7 without an offset still means the block's
    // own value.
    const bool c_fov = has_offset && tag_fov != 0, c_dir = has_offset && tag_dir != 0;
    const bool c_fx = has_offset && tag_flip_x != 0, c_fy = has_offset && tag_flip_y != 0;
    const float fov = c_fov ? conn.fov : block.fov;
    const Vector3f offset = c_dir ? conn.dir_offset : block.dir_offset;
    // The reference is fisheye_map itself, so this compares the shader with that function and does
    // not test the formula independently.
    const korvalx::FisheyeSample expected =
        korvalx::fisheye_map(raster_x, raster_y, renderer.camera.resolution_x, renderer.camera.resolution_y, fov,
                             {offset.x, offset.y, offset.z});
    const bool inside = expected.verdict == korvalx::Verdict::inside;

    // Order matters, since the lists are compared element by element. With all four connected, an
    // outside sample expects fov then dir_offset; an inside one adds flip_x and flip_y.
    std::vector<std::ptrdiff_t> expected_evals;
    if (c_fov) expected_evals.push_back(offsetof(korvaLX_FOV_params, fov));
    if (c_dir) expected_evals.push_back(offsetof(korvaLX_FOV_params, dir_offset));
    if (inside && c_fx) expected_evals.push_back(offsetof(korvaLX_FOV_params, flip_x));
    if (inside && c_fy) expected_evals.push_back(offsetof(korvaLX_FOV_params, flip_y));

    std::vector<std::ptrdiff_t> evals;
    // These point into renderer.calls, which must not change while they are in use.
    std::vector<const RecordedCall*> others;
    for (const RecordedCall& c : renderer.calls) {
        if (c.call == Call::phen_eval) {
            if (!others.empty()) broken("mi_phen_eval after the conversion or trace", raster_x, raster_y);
            evals.push_back(c.param_offset);
        } else {
            others.push_back(&c);
        }
    }
    // The next check would catch this too; testing the count first names the more specific
    // promise.
    if (evals.size() > 4) broken("at most four mi_phen_eval calls", raster_x, raster_y);
    if (evals != expected_evals) broken("mi_phen_eval exactly for the tagged parameters it needs", raster_x, raster_y);

    // At 100x100, raster (0, 0) gives u = v = -1 and a radius near 1.41, hence outside. A
    // non-finite direction also lands here.
    if (!inside) {
        if (!others.empty()) broken("nothing converted or traced outside the disc", raster_x, raster_y);
        if (returned != 0) broken("outside returns 0", raster_x, raster_y);
        const ColorRgba& r = renderer.result;
        if (bits(r.r) != 0 || bits(r.g) != 0 || bits(r.b) != 0 || bits(r.a) != 0) {
            broken("outside is exactly (0, 0, 0, 0)", raster_x, raster_y);
        }
        return 0;
    }
    // The size is tested first, so neither index is reached on a shorter list.
    if (others.size() != 2 || others[0]->call != Call::vector_from_camera || others[1]->call != Call::trace_eye) {
        broken("inside: one conversion, then one trace", raster_x, raster_y);
    }
    const Vector3f d = others[0]->direction;
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z)) {
        broken("every converted direction is finite", raster_x, raster_y);
    }
    // Flips follow the offset: base x 0.25 with offset 0.5 gives -0.25, flipped to 0.25. Flipping
    // first would give -0.75.
    const korvalx::Float3 flipped = korvalx::apply_flips(expected.dir_camera, (c_fx ? conn.flip_x : block.flip_x) != 0,
                                                         (c_fy ? conn.flip_y : block.flip_y) != 0);
    if (bits(d.x) != bits(flipped.x) || bits(d.y) != bits(flipped.y) || bits(d.z) != bits(flipped.z)) {
        broken("the converted direction is the mapping's, offset and flips applied", raster_x, raster_y);
    }
    // Compares addresses, so a copy with equal coordinates fails.
    if (others[1]->origin != &renderer.state.ray_origin) broken("traced from the state's own origin", raster_x, raster_y);
    // The exact value must come back: returning 1 for a flag of 2 fails, though both are true.
    if (returned != renderer.trace_flag) broken("inside returns the trace's flag", raster_x, raster_y);
    const ColorRgba& r = renderer.result;
    const ColorRgba& t = renderer.trace_colour;
    if (bits(r.r) != bits(t.r) || bits(r.g) != bits(t.g) || bits(r.b) != bits(t.b) || bits(r.a) != bits(t.a)) {
        broken("the result is left as the trace wrote it", raster_x, raster_y);
    }
    return 0;
}
