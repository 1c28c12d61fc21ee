// Equidistant fisheye mapping: raster position -> camera-space ray direction.
//
// Pure functions over plain values; nothing of the renderer is included, so the
// mapping is built and tested on its own. The shader entry point
// (shader/korvaLX_FOV.cpp) reads the inputs from the render state and feeds
// them here.
//
// Conventions, kept bit for bit because stored scenes rely on them:
//  - the picture is a disc inscribed in the frame (an ellipse when the frame
//    is not square); samples on or beyond the rim are outside;
//  - the view axis is camera-space -z; a larger raster x gives a positive x
//    component, a larger raster y a negative y component;
//  - dir_offset is combined as (x - offset.x, y + offset.y, z + offset.z).
//
// The arithmetic is done in double precision in one fixed order and rounded to
// single precision where it is stored. fisheye_mapping.cpp is compiled with
// -ffp-contract=off and without fast-math, so no compiler or -march changes a
// bit of the result.
#ifndef KORVALX_MAPPING_FISHEYE_MAPPING_H
#define KORVALX_MAPPING_FISHEYE_MAPPING_H

#include <cstdint>

namespace korvalx {

// Three single-precision floats; the same layout as the renderer's vector.
struct Float3 {
    float x, y, z;
};

enum class Verdict : std::uint8_t {
    outside, // no direction: on or beyond the rim, or not mappable (NaN, inf)
    inside,
};

struct FisheyeSample {
    Verdict verdict;
    Float3 dir_camera; // meaningful only when verdict == Verdict::inside
};

// Maps one sample. Outside when the normalised radius is not strictly below 1
// (NaN included, e.g. from a zero resolution) or when any component of the
// direction is not finite (NaN or infinite fov or offset). Finite values of
// any size are used as they come: fov is neither clamped nor validated.
// The direction is not normalised once an offset is added.
FisheyeSample fisheye_map(float raster_x, float raster_y, std::int32_t resolution_x,
                          std::int32_t resolution_y, float fov_degrees,
                          Float3 dir_offset) noexcept;

// Mirrors x and/or y in single precision; z never changes. Applied after the
// offset, so a flip mirrors the offset's contribution too.
Float3 apply_flips(Float3 dir_camera, bool flip_x, bool flip_y) noexcept;

} // namespace korvalx

#endif
