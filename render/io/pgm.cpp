// SPDX-License-Identifier: Apache-2.0
#include "io/pgm.h"

#include <string>

namespace korvalx::render {

// Sends the header in one write and then one write per row, all through a single reused row
// buffer; `values` must hold at least width x height samples.
void write_pgm16(int width, int height, const std::vector<std::uint16_t>& values, ByteSink& sink) {
    const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
    sink.write(header.data(), header.size());
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 2);
    for (int y = 0; y < height; ++y) {
        const std::uint16_t* v = &values[static_cast<std::size_t>(y) * width];
        for (int x = 0; x < width; ++x) {
            // High byte first whatever the host's byte order: 0x1234 goes out as 0x12, 0x34.
            row[2 * x] = static_cast<unsigned char>(v[x] >> 8);
            row[2 * x + 1] = static_cast<unsigned char>(v[x] & 0xff);
        }
        sink.write(row.data(), row.size());
    }
}

} // namespace korvalx::render
