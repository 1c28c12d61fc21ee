// SPDX-License-Identifier: Apache-2.0
// ISA-L's hand-written kernels (inflate, Adler-32) return with the upper
// halves of the vector registers still in use: they end without a
// vzeroupper. Until something clears that state, every legacy-SSE
// instruction the thread runs afterwards (zlib, the texel gathers, the
// quantiser, the compiler's own SSE code) pays for merging the upper halves;
// on this project's machines it made such code four times slower. Whoever
// calls such a kernel clears the state right after it, on its own thread.
#ifndef KORVALX_RENDER_IO_PNG_VECTOR_STATE_H
#define KORVALX_RENDER_IO_PNG_VECTOR_STATE_H

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace korvalx::render {

#if defined(__x86_64__) || defined(__i386__)
namespace detail {
__attribute__((target("avx"))) inline void zero_upper_halves() { _mm256_zeroupper(); }
inline bool processor_has_avx() {
    static const bool has = __builtin_cpu_supports("avx");
    return has;
}
} // namespace detail

// Marks the upper halves of the vector registers unused. A no-op where the
// processor has no AVX (nothing can have dirtied them; vzeroupper would fault).
inline void clear_upper_vector_state() {
    if (detail::processor_has_avx()) detail::zero_upper_halves();
}
#else
inline void clear_upper_vector_state() {}
#endif

} // namespace korvalx::render

#endif
