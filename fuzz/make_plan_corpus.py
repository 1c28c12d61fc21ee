#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the plan fuzzer's seeds into fuzz/corpus/plan.

One input: a byte (samples - 1 in its low five bits, which level-0 rows the
plan keeps ready in the next two: 0 all, 1 the top three, 2 the bottom
four, 3 none; the deepest MIP level it keeps ready in the top bit), then a
tile's stream of kept samples as render/replay/kept_record.h lays them out
(little-endian, packed), for a panorama of 16 x 8 texels.
"""
import math
import os
import struct
import sys

CLEAR, COLOUR, BOX, WIDE_BOX, GRID, STEP, FULL, POLAR = range(8)
FULL_STEP, BILINEAR, BOX_STEP, TAPS = range(4)


def head(samples, rows=0, level=0):
    return bytes([(samples - 1) | rows << 5 | level << 7])


def box(x, y, wx, wy, wide=False):
    counts = bytes([len(wx) << 4 | len(wy)])
    first = struct.pack("<2i" if wide else "<2h", x, y)
    return bytes([WIDE_BOX if wide else BOX]) + counts + first + struct.pack("<%df" % (len(wx) + len(wy)), *wx, *wy)


def grid(x, y, level, nx, ny):
    return bytes([GRID]) + struct.pack("<2i3B", x, y, level, nx, ny) + struct.pack("<%df" % (nx * ny), *[1.0 / (nx * ny)] * (nx * ny))


def step(kind, level=0, along=0, rows=0, x=0.0, y=0.0, size=(0.0, 0.0), side=(0.0, 0.0)):
    return bytes([STEP]) + struct.pack("<4B6f", kind, level, along, rows, x, y, *size, *side)


def full(d, footprint=None):
    r = bytes([FULL]) + struct.pack("<3fB", *d, 0 if footprint is None else 1)
    return r + (b"" if footprint is None else struct.pack("<6f", *footprint))


def polar(level, centre_x, centre_y):
    taps = []
    for k in range(576):
        a = 2 * math.pi * k / 576
        taps += [centre_x + 6 * math.cos(a), centre_y + 1.5 * math.sin(a)]
    return bytes([POLAR, level]) + struct.pack("<1152f", *taps)


THIRDS = [1 / 3.0] * 3
SEEDS = {
    "box": head(1) + box(5, 2, THIRDS, THIRDS),
    "box_grid_clear_colour": head(4) + box(5, 2, THIRDS, THIRDS) + grid(3, 1, 0, 3, 2) + bytes([CLEAR])
    + bytes([COLOUR]) + struct.pack("<4f", 0.25, 0.5, 1.0, 1.0),
    "box_across_seam_and_pole": head(2) + box(-1, -1, [0.5, 0.5], THIRDS) + box(15, 6, THIRDS, [0.25] * 4),
    "wide_box": head(1) + box(40000, 3, [0.5, 0.5], [0.5, 0.5], wide=True),
    "grid_on_level_1": head(1, level=1) + grid(2, 0, 1, 3, 3),
    "steps": head(2) + step(BILINEAR, x=3.5, y=2.25) + step(TAPS, 1, 3, 2, 4.0, 2.0, (2.0, 0.5), (0.25, 1.0)),
    "full_rays": head(2) + full((0.0, 0.0, -1.0)) + full((0.6, 0.8, 0.0), (0.01, 0, 0, 0, 0.01, 0)),
    "polar": head(1) + polar(0, 8.0, 0.5),
    "rows_not_kept": head(1, rows=1) + box(5, 5, THIRDS, THIRDS),
}

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "plan")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)
