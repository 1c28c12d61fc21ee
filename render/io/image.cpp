// SPDX-License-Identifier: Apache-2.0
#include "image.h"

namespace korvalx::render {

const char* sample_type_name(SampleType type) {
    switch (type) {
    case SampleType::u8: return "8-bit";
    case SampleType::u16: return "16-bit";
    case SampleType::f16: return "half";
    case SampleType::f32: return "float";
    }
    return "?";
}

} // namespace korvalx::render
