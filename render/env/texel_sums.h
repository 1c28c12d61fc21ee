// SPDX-License-Identifier: Apache-2.0
// The weighted sums of resolved texels, shared by the lookups that resolve
// them and the replay that reads them back: one definition, so a replayed
// sample is the same operations in the same order as its lookup.
#ifndef KORVALX_RENDER_ENV_TEXEL_SUMS_H
#define KORVALX_RENDER_ENV_TEXEL_SUMS_H

#include "env/lookup_step.h"
#include "env/texel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvalx::render {

inline int wrapped_column(int c, int width) {
    if (c < 0 || c >= width) {
        c %= width;
        if (c < 0) c += width;
    }
    return c;
}

inline void prefetch(const unsigned char* p) { __builtin_prefetch(p); }
// Fetches the line `bytes` past `p`, which may lie beyond the block `p` is
// in: the address is made as a number, since a pointer may not be moved
// past its block's end, and a prefetch of an address not mapped is dropped.
inline void prefetch_ahead(const unsigned char* p, std::size_t bytes) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + bytes));
}

// One bilinear tap from its resolved texels (BilinearTap): the column
// after x0 wraps round the seam.
template <typename Reader>
inline Texel bilinear_tap(const TextureLevel& level, const Reader& read, std::int32_t x0, std::int32_t y0,
                          std::int32_t y1, float wx, float wy) {
    const int x1 = x0 + 1 == level.width ? 0 : x0 + 1;
    const unsigned char *top = level_row(level, y0), *bottom = level_row(level, y1);
    return read(top, x0) * ((1.0f - wx) * (1.0f - wy)) + read(top, x1) * (wx * (1.0f - wy)) +
           read(bottom, x0) * ((1.0f - wx) * wy) + read(bottom, x1) * (wx * wy);
}

// Whether a box of `nx` x `ny` texels from (`first_x`, `first_y`) lies in
// `level`, neither wrapping at the seam nor meeting a pole.
inline bool box_inside(const TextureLevel& level, std::int32_t first_x, std::int32_t first_y, int nx, int ny) {
    return first_x >= 0 && first_x + nx <= level.width && first_y >= 0 && first_y + ny <= level.height;
}

inline float weight_at(const unsigned char* weights, int i) {
    float w;
    std::memcpy(&w, weights + 4 * static_cast<std::size_t>(i), sizeof w);
    return w;
}

// The sum of a box that neither wraps nor meets a pole (most boxes): its
// rows and columns straight from the first texel. `NX`, `NY` as box_sum's.
template <int NX, int NY, typename Reader>
inline Texel box_sum_inside(const TextureLevel& level, const Reader& read, std::int32_t first_x, std::int32_t first_y,
                            int nx, int ny, const unsigned char* wx, const unsigned char* wy) {
    if constexpr (NX > 0) nx = NX;
    if constexpr (NY > 0) ny = NY;
    const unsigned char* row = level_row(level, first_y);
    Texel sum = texel(0, 0, 0, 0);
    for (int j = 0; j < ny; ++j, row += level.row_bytes) {
        Texel line = read(row, first_x) * weight_at(wx, 0);
        for (int i = 1; i < nx; ++i) line = line + read(row, first_x + i) * weight_at(wx, i);
        sum = sum + line * weight_at(wy, j);
    }
    return sum;
}

// The box's sum with its counts known at compile time (`NX`, `NY`; 0 for
// "as given"): most boxes are 2 to 4 texels each way, and a loop whose
// length changes from one box to the next is a branch no predictor learns.
// The same operations in the same order either way.
template <int NX, int NY, typename Reader>
inline Texel box_sum(const TextureLevel& level, const Reader& read, std::int32_t first_x, std::int32_t first_y,
                     int nx, int ny, const unsigned char* wx, const unsigned char* wy) {
    if constexpr (NX > 0) nx = NX;
    if constexpr (NY > 0) ny = NY;
    // Clear of the seam and the poles: the same sums in the same order.
    if (box_inside(level, first_x, first_y, nx, ny)) {
        return box_sum_inside<NX, NY>(level, read, first_x, first_y, nx, ny, wx, wy);
    }
    int columns[kMaxBoxTexels];
    for (int i = 0; i < nx; ++i) columns[i] = wrapped_column(first_x + i, level.width);
    Texel sum = texel(0, 0, 0, 0);
    for (int j = 0; j < ny; ++j) {
        // Rows beyond a pole are the pole's row, as bilinear clamps them.
        const int row_index = std::clamp(first_y + j, 0, level.height - 1);
        const unsigned char* row = level_row(level, row_index);
        Texel line = read(row, columns[0]) * weight_at(wx, 0);
        for (int i = 1; i < nx; ++i) line = line + read(row, columns[i]) * weight_at(wx, i);
        sum = sum + line * weight_at(wy, j);
    }
    return sum;
}

// The exact mean of the bilinear texture over a resolved box (its weights
// as floats at `wx` and `wy`, wherever they are kept): the box filter,
// with every texel it touches read once.
template <typename Reader>
inline Texel box_with(const TextureLevel& level, const Reader& read, std::int32_t first_x, std::int32_t first_y, int nx,
               int ny, const unsigned char* wx, const unsigned char* wy) {
    switch (nx * 16 + ny) {
    case 2 * 16 + 2: return box_sum<2, 2>(level, read, first_x, first_y, nx, ny, wx, wy);
    case 2 * 16 + 3: return box_sum<2, 3>(level, read, first_x, first_y, nx, ny, wx, wy);
    case 3 * 16 + 2: return box_sum<3, 2>(level, read, first_x, first_y, nx, ny, wx, wy);
    case 3 * 16 + 3: return box_sum<3, 3>(level, read, first_x, first_y, nx, ny, wx, wy);
    case 3 * 16 + 4: return box_sum<3, 4>(level, read, first_x, first_y, nx, ny, wx, wy);
    case 4 * 16 + 3: return box_sum<4, 3>(level, read, first_x, first_y, nx, ny, wx, wy);
    case 4 * 16 + 4: return box_sum<4, 4>(level, read, first_x, first_y, nx, ny, wx, wy);
    default: return box_sum<0, 0>(level, read, first_x, first_y, nx, ny, wx, wy);
    }
}

// The sum of a grid with its counts known at compile time (`NX`, `NY`; 0
// for "as given"), as box_sum has them; one clear of the seam reads its
// columns straight from the first. The same operations in the same order
// either way.
template <int NX, int NY, typename Reader>
inline Texel grid_sum(const TextureLevel& level, const Reader& read, std::int32_t first_x, std::int32_t first_y, int nx,
                      int ny, const unsigned char* weights) {
    if constexpr (NX > 0) nx = NX;
    if constexpr (NY > 0) ny = NY;
    Texel sum = texel(0, 0, 0, 0);
    if (first_x >= 0 && first_x + nx <= level.width) {
        const unsigned char* row = level_row(level, first_y);
        const unsigned char* w = weights;
        for (int j = 0; j < ny; ++j, row += level.row_bytes, w += 4 * static_cast<std::size_t>(nx)) {
            Texel line = read(row, first_x) * weight_at(w, 0);
            for (int i = 1; i < nx; ++i) line = line + read(row, first_x + i) * weight_at(w, i);
            sum = sum + line;
        }
        return sum;
    }
    int columns[kMaxGridSide];
    for (int i = 0; i < nx; ++i) columns[i] = wrapped_column(first_x + i, level.width);
    for (int j = 0; j < ny; ++j) {
        const unsigned char* row = level_row(level, first_y + j);
        const unsigned char* w = weights + 4 * static_cast<std::size_t>(j * nx);
        Texel line = read(row, columns[0]) * weight_at(w, 0);
        for (int i = 1; i < nx; ++i) line = line + read(row, columns[i]) * weight_at(w, i);
        sum = sum + line;
    }
    return sum;
}

// The sum of a resolved grid (weights row by row at `weights`): most grids
// of a still are 3 to 5 texels across and 2 or 3 down.
template <typename Reader>
inline Texel grid_with(const TextureLevel& level, const Reader& read, std::int32_t first_x, std::int32_t first_y, int nx,
                int ny, const unsigned char* weights) {
    switch (nx * 64 + ny) {
    case 3 * 64 + 2: return grid_sum<3, 2>(level, read, first_x, first_y, nx, ny, weights);
    case 3 * 64 + 3: return grid_sum<3, 3>(level, read, first_x, first_y, nx, ny, weights);
    case 4 * 64 + 2: return grid_sum<4, 2>(level, read, first_x, first_y, nx, ny, weights);
    case 4 * 64 + 3: return grid_sum<4, 3>(level, read, first_x, first_y, nx, ny, weights);
    case 5 * 64 + 2: return grid_sum<5, 2>(level, read, first_x, first_y, nx, ny, weights);
    case 5 * 64 + 3: return grid_sum<5, 3>(level, read, first_x, first_y, nx, ny, weights);
    default: return grid_sum<0, 0>(level, read, first_x, first_y, nx, ny, weights);
    }
}

} // namespace korvalx::render

#endif
