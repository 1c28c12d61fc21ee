#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""An independent, deliberately plain implementation of the fisheye mapping,
compared with the built library bit for bit.

It is written from the formulas, not from the C++: Python's math module for
the square root, arcsine, sine and cosine, and ctypes' c_float for rounding
to single precision. Single-precision additions are done in double and then
rounded, which gives the correctly rounded float result because double
carries more than twice float's precision plus two bits.

Usage: reference_mapping.py LIBRARY_PROBE KORVALX_SO [COUNT] [SEED]
       reference_mapping.py picture WIDTH HEIGHT FOV OX OY OZ FLIP_X FLIP_Y
The second form prints, for every pixel centre of a picture (rows top
first, raster y growing upward), "-" when the sample is outside the disc or
the direction's three components as float bits in hex: what a direction
bake of that picture must hold.
"""
import ctypes
import math
import random
import struct
import subprocess
import sys

PI = 3.141592653589793
CENTRE = 1e-5
INF = float("inf")
NAN = float("nan")


def f32(x):
    """x rounded to the nearest single-precision value (inf beyond range)."""
    return ctypes.c_float(x).value


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def from_bits(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


def divide(a, b):
    """IEEE division, which Python refuses for a zero divisor."""
    if b != 0:
        return a / b
    if a != a or a == 0:
        return NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


def mapped(raster_x, raster_y, width, height, fov, offset, flip_x, flip_y):
    """None for a sample outside the disc, else the float direction."""
    u = divide(raster_x * 2.0, float(width)) - 1.0
    v = divide(raster_y * 2.0, float(height)) - 1.0
    r = math.sqrt(v * v + u * u) if v == v and u == u else NAN
    if not r < 1.0:
        return None
    if -CENTRE < r < CENTRE:
        phi = 0.0
    elif u <= 0.0:  # the left half, the vertical centre line included
        phi = PI - math.asin(v / r)
    else:
        phi = math.asin(v / r)
    theta = ((fov * PI) / 180.0) * 0.5 * r
    if not math.isfinite(theta):
        return None
    s = math.sin(theta)
    base = (f32(math.cos(phi) * s), f32(-(math.sin(phi) * s)), f32(-math.cos(theta)))
    d = [f32(base[0] - offset[0]), f32(base[1] + offset[1]), f32(base[2] + offset[2])]
    if not all(math.isfinite(c) for c in d):
        return None
    if flip_x:
        d[0] = -d[0]
    if flip_y:
        d[1] = -d[1]
    return d


def inputs(count, seed):
    rng = random.Random(seed)
    special = [NAN, INF, -INF, 0.0, -0.0, 1e-45, 3.4e38]
    fixed = [
        (50, 50, 100, 100, 180, (0, 0, 0), 0, 0), (75, 50, 100, 100, 180, (0, 0, 0), 0, 0),
        (50, 75, 100, 100, 180, (0, 0, 0), 0, 0), (25, 50, 100, 100, 180, (0, 0, 0), 0, 0),
        (50, 25, 100, 100, 180, (0, 0, 0), 0, 0), (100, 50, 100, 100, 180, (0, 0, 0), 0, 0),
        (99.5, 50, 100, 100, 360, (0, 0, 0), 0, 0), (75, 50, 100, 100, -90, (0, 0, 0), 0, 0),
        (75, 50, 100, 100, 180, (0.25, 0.5, 0.125), 1, 1), (50, 50, 0, 100, 180, (0, 0, 0), 0, 0),
    ]
    for case in fixed:
        yield case
    for i in range(count):
        w = rng.choice([rng.randint(1, 4096), rng.randint(1, 64), 0, -rng.randint(1, 100)]) if i % 50 == 0 \
            else rng.randint(1, 4096)
        h = w if rng.random() < 0.3 else rng.randint(1, 4096)
        kind = i % 10
        if kind == 0:
            # Just right of the vertical centre line: 0 < u < 1e-5.
            rx = f32(w / 2.0 * (1.0 + rng.uniform(1e-8, 9e-6))) if w > 0 else 0.0
            ry = f32(rng.uniform(0, 1) * h)
        else:
            rx = f32(rng.uniform(-0.1, 1.1) * w)
            ry = f32(rng.uniform(-0.1, 1.1) * h)
        fov = f32(rng.uniform(-720, 720))
        offset = (0.0, 0.0, 0.0)
        if kind in (1, 2):
            offset = tuple(f32(rng.uniform(-2, 2)) for _ in range(3))
        if kind == 3:
            fov = rng.choice(special)
        if kind == 4:
            offset = tuple(rng.choice(special + [0.5]) for _ in range(3))
        if kind == 5:
            rx = rng.choice(special + [rx])
        flip_x = rng.choice([0, 0, 1, -7, 1 << 30])
        flip_y = rng.choice([0, 0, 1, -1, 2])
        yield (rx, ry, w, h, fov, offset, flip_x, flip_y)


def picture(args):
    width, height = int(args[0]), int(args[1])
    fov = f32(float(args[2]))
    offset = tuple(f32(float(a)) for a in args[3:6])
    flip_x, flip_y = int(args[6]), int(args[7])
    out = []
    for row in range(height):
        raster_y = f32(height - 1 - row + 0.5)
        line = []
        for column in range(width):
            d = mapped(f32(column + 0.5), raster_y, width, height, fov, offset, flip_x, flip_y)
            line.append("-" if d is None else "%08x,%08x,%08x" % tuple(bits(c) for c in d))
        out.append(" ".join(line))
    print("\n".join(out))
    return 0


def main():
    if len(sys.argv) == 10 and sys.argv[1] == "picture":
        return picture(sys.argv[2:])
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    probe, library = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 20261222
    cases = [tuple(f32(x) if isinstance(x, float) else x for x in c[:2]) + c[2:4] + (f32(c[4]),)
             + (tuple(f32(x) for x in c[5]),) + c[6:] for c in inputs(count, seed)]
    lines = "".join("%08x %08x %d %d %08x %08x %08x %08x %d %d\n" % (
        bits(rx), bits(ry), w, h, bits(fov), bits(o[0]), bits(o[1]), bits(o[2]), fx, fy)
        for rx, ry, w, h, fov, o, fx, fy in cases)
    out = subprocess.run([probe, "dump", library], input=lines, capture_output=True, text=True, check=True)
    results = out.stdout.splitlines()
    if len(results) != len(cases):
        print("reference: the library answered %d of %d samples" % (len(results), len(cases)))
        return 1
    mismatches = 0
    inside = band = nonfinite = 0
    for case, line in zip(cases, results):
        rx, ry, w, h, fov, o, fx, fy = case
        want = mapped(rx, ry, w, h, fov, o, fx, fy)
        traced, *got = line.split()
        got_dir = [from_bits(int(g, 16)) for g in got]
        if w > 0 and 0 < divide(rx * 2.0, float(w)) - 1.0 < CENTRE:
            band += 1
        if not all(math.isfinite(x) for x in (fov,) + tuple(o)) or not math.isfinite(rx):
            nonfinite += 1
        ok = (want is None and traced == "0") or (
            want is not None and traced == "1" and [bits(x) for x in want] == [bits(x) for x in got_dir])
        inside += want is not None
        if not ok:
            mismatches += 1
            if mismatches <= 5:
                print("reference: mismatch for raster (%r, %r) %dx%d fov %r offset %r flips %d %d: "
                      "library %s %r, reference %r" % (rx, ry, w, h, fov, o, fx, fy, traced, got_dir, want))
    print("reference: %d samples (%d inside, %d in the band right of the centre line, %d with a non-finite "
          "input), %d differ from the library" % (len(cases), inside, band, nonfinite, mismatches))
    return 0 if mismatches == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
