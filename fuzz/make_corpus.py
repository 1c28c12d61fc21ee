#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the fuzzer's seed corpus: the edge cases of the mapping table.

Layout of one input (little-endian): raster x, y (f32); resolution x, y
(i32); a byte whose low bit gives the call a connection offset; tags of fov,
dir_offset, flip_x, flip_y (u32); the block (fov, offset x y z as f32,
flip_x, flip_y as i32); the connected values (same); the trace flag (i32).
"""
import math
import os
import struct
import sys

NAN, INF = float("nan"), float("inf")


def sample(rx, ry, w=100, h=100, fov=180.0, off=(0.0, 0.0, 0.0), flips=(0, 0),
           connected=False, tags=(0, 0, 0, 0), conn_fov=90.0, trace=1):
    block = struct.pack("<4f2i", fov, *off, *flips)
    conn = struct.pack("<4f2i", conn_fov, 0.25, 0.5, 0.125, 1, 1)
    return (struct.pack("<2f2iB4I", rx, ry, w, h, 1 if connected else 0, *tags)
            + block + conn + struct.pack("<i", trace))


CASES = {
    "centre": sample(50, 50),
    "right": sample(75, 50),
    "up": sample(50, 75),
    "left": sample(25, 50),
    "down": sample(50, 25),
    "rim": sample(100, 50),
    "corner": sample(100, 100),
    "zero_resolution": sample(50, 50, w=0),
    "wide_frame_rim": sample(640, 240, w=640, h=480),
    "fov_360": sample(99.5, 50, fov=360.0),
    "fov_negative": sample(75, 50, fov=-90.0),
    "offset_flipped": sample(75, 50, off=(0.25, 0.5, 0.125), flips=(1, 1)),
    "band": sample(50.0001, 60),
    "fov_nan": sample(75, 50, fov=NAN),
    "fov_inf": sample(75, 50, fov=INF),
    "offset_inf": sample(75, 50, off=(0.0, -INF, 0.0)),
    "raster_nan": sample(NAN, 50),
    "connected_all": sample(60, 70, connected=True, tags=(1, 2, 3, 4)),
    "connected_outside": sample(0, 0, connected=True, tags=(1, 2, 3, 4)),
    "connected_nan_fov": sample(75, 50, connected=True, tags=(7, 0, 0, 0), conn_fov=NAN),
    "trace_false": sample(75, 50, trace=0),
}

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "shader")
    os.makedirs(out, exist_ok=True)
    for name, data in CASES.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)
