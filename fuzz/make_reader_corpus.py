#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora of the reader fuzz targets: small PNGs of every
colour type, bit depth and interlacing; declarations; raw frames; frame
ranges and patterns; command lines; kept plans' tiles of samples; bytes
for the PNG writer's deflate. Usage: make_reader_corpus.py [FOLDER]
(default: corpus/ beside this script, one folder per target)."""
import base64
import math
import os
import struct
import sys
import zlib


def chunk(kind, body, crc=None):
    value = zlib.crc32(kind + body) if crc is None else crc
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", value & 0xFFFFFFFF)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png(width, height, colour, depth, interlace=False, extra=b"", palette=None, trns=None, filt=0):
    """A PNG whose samples follow a fixed pattern; `filt` is the filter of every row."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    top = (1 << depth) - 1

    def sample(x, y, c):
        return (x * 7 + y * 13 + c * 5) % (top + 1)

    def row_bytes(xs, y):
        bits = []
        for x in xs:
            for c in range(channels):
                bits.append(sample(x, y, c))
        if depth >= 8:
            per = depth // 8
            return b"".join(v.to_bytes(per, "big") for v in bits)
        out, acc, n = bytearray(), 0, 0
        for v in bits:
            acc = (acc << depth) | v
            n += depth
            if n == 8:
                out.append(acc)
                acc, n = 0, 0
        if n:
            out.append(acc << (8 - n))
        return bytes(out)

    raw = bytearray()
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        xs = list(range(x0, width, dx))
        if not xs:
            continue
        for y in range(y0, height, dy):
            data = row_bytes(xs, y)
            if filt == 1:  # Sub, on whole bytes of one pixel back
                bpp = max(1, channels * depth // 8)
                data = bytes((data[i] - (data[i - bpp] if i >= bpp else 0)) & 255 for i in range(len(data)))
            raw += bytes([filt]) + data
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 1 if interlace else 0))
    out += extra
    if palette is not None:
        out += chunk(b"PLTE", palette)
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    out += chunk(b"IEND", b"")
    return out


def png_cases():
    pal = bytes(range(0, 48))  # 16 entries
    cases = {}
    for depth in (1, 2, 4, 8, 16):
        cases[f"grey{depth}"] = png(5, 3, 0, depth)
    for depth in (8, 16):
        cases[f"rgb{depth}"] = png(3, 2, 2, depth)
        cases[f"grey_alpha{depth}"] = png(3, 2, 4, depth)
        cases[f"rgba{depth}"] = png(3, 2, 6, depth)
    for depth in (1, 2, 4, 8):
        cases[f"palette{depth}"] = png(6, 2, 3, depth, palette=pal[: 3 * min(16, 1 << depth)])
    cases["palette_trns"] = png(4, 2, 3, 4, palette=pal, trns=bytes([0, 128, 255]))
    cases["grey_trns16"] = png(3, 2, 0, 16, trns=struct.pack(">H", 13))
    cases["rgb_trns8"] = png(3, 2, 2, 8, trns=struct.pack(">HHH", 0, 5, 10))
    cases["interlaced_rgba8"] = png(9, 9, 6, 8, interlace=True)
    cases["interlaced_grey2"] = png(10, 3, 0, 2, interlace=True)
    cases["sub_filter_rgb8"] = png(4, 3, 2, 8, filt=1)
    cases["srgb_gama"] = png(2, 2, 2, 8, extra=chunk(b"sRGB", b"\x00") + chunk(b"gAMA", struct.pack(">I", 45455)))
    cases["bad_ancillary_crc"] = png(2, 2, 2, 8, extra=chunk(b"tEXt", b"a\x00b", crc=0))
    # Found by the fuzzer: a dynamic block whose distance code is incomplete
    # (lengths 1 and 6, neither used), which zlib refuses and ISA-L takes.
    cases["incomplete_distance_code"] = base64.b64decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACEAIAAABChi0OAAAAKklEQVR42gXBQQoAEQAAwLlIyapdykrJxf+/aBaCJMpeRfXz+HTNsEzbuRFvAU5W"
        "XGiMAAAAAElFTkSuQmCC")
    return cases


DECLARATIONS = {
    "korvalx": open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shader", "korvaLX.mi"), "rb").read(),
    "every_type": b'declare shader color "all" (scalar "s" default 1.5, integer "i" default -3, boolean "b" default on,\n'
                  b'    color "c" default 1 0.5 0.25, vector "v" default 0 0 -1)\n    version 2\n    apply lens\nend declare\n',
    "bom_comment": b'\xef\xbb\xbf# a comment\ndeclare shader color "x" () end declare\n',
    "two_shaders": b'declare shader color "a" (scalar "f") end declare\ndeclare shader vector "b" (vector "d") version 1 end declare\n',
    "unterminated": b'declare shader color "a (scalar "f") end declare\n',
    "twice": b'declare shader color "a" (scalar "f", integer "f") end declare\n',
}


def raw_cases():
    # format byte: format in the low two bits, width - 1 in the next three
    frames = {}
    frames["rgb24_2x2_two"] = bytes([0 | (1 << 2), 1]) + bytes(range(24))
    frames["rgba_1x1_cut"] = bytes([1, 0]) + bytes(range(6))
    frames["rgb48le_3x1"] = bytes([2 | (2 << 2), 0]) + bytes(range(18))
    frames["gbrpf32le_1x2"] = bytes([3, 1]) + struct.pack("<6f", 0.5, 1.0, -0.0, 2.0, float("inf"), float("nan"))
    frames["empty"] = bytes([0, 0])
    return frames


FRAMES = {
    "range": b"1-240\npano.%04d.exr\n",
    "step": b"1001-1240x8\ndome.####.png\n",
    "single": b"7\nframe.%d.png\n",
    "negative": b"-5--1x2\nshot.%03d.exr\n",
    "hashes": b"0-0\na#b.###.png\n",
    "bad": b"10-1\nno frame here\n",
}

OPTIONS = {
    "still": [b"--env", b"pano.png", b"--size", b"64x64", b"--fov", b"180", b"-o", b"out.png"],
    "dome": [b"--rotate", b"0,90,0", b"--flip-y", b"--spp", b"4", b"--mip", b"off", b"-o", b"dome.exr"],
    "sequence": [b"--env", b"p.%04d.png", b"-o", b"d.####.png", b"--frames", b"1-10x2", b"--skip-existing"],
    "video": [b"--env", b"-", b"--env-raw", b"64x32:rgb24", b"-o", b"-", b"--out-raw", b"rgba"],
    "stmap": [b"--aov", b"stmap", b"-o", b"st.exr", b"--exr-compression", b"piz"],
    "remap": [b"--aov", b"remap", b"--remap-source", b"3840x1920", b"-o", b"dome.pgm"],
    "params": [b"--param", b"fov=200", b"--connect", b"dir_offset=0,0,1", b"--colorspace-in", b"linear",
               b"--threads", b"2", b"--max-env-pixels", b"1000", b"--stats", b"--quiet"],
    "missing": [b"--size"],
    "dome_tilt": [b"--dome", b"20", b"--fov", b"200", b"--size", b"64x64", b"-o", b"dome.png"],
    "keep_going": [b"--env", b"p.%04d.png", b"-o", b"d.%04d.png", b"--keep-going", b"--dome"],
    "misspelt": [b"--sizee", b"64x64", b"--flip_y"],
}


# The plan target's inputs: a byte (samples - 1 in its low five bits, which
# level-0 rows the plan keeps ready in the next two: 0 all, 1 the top three,
# 2 the bottom four, 3 none; the deepest MIP level it keeps ready in the top
# bit), then a tile's stream of kept samples as render/env/kept_record.h
# lays them out (little-endian, packed), for a panorama of 16 x 8 texels.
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
PLANS = {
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
    # A box step of negative size, which the fuzz gate found read past a box's weights.
    "box_step_of_negative_size": head(2) + step(BOX_STEP, x=8.0, y=4.0, size=(2.0, -3.0)) + step(BOX_STEP, x=1.0, y=7.5, size=(-0.5, 1.0)),
}


# The deflate target's first byte: chunks (low two bits) and, with its top
# bit, the input repeated; its second: the row length (0 none).
DEFLATES = {
    "text": b"\x01\x00" + b"the rows of a picture, deflated in chunks and joined into one stream. " * 3,
    "pixel_rows": b"\x82\x0d" + bytes([0]) + bytes((x // 3 * 40 + x % 4) % 256 for x in range(64)),
    "zeros": b"\x83\x00" + bytes(8),
    "noise": b"\x80\xff" + bytes((i * 2654435761 >> 13) % 256 for i in range(97)),
}


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for name, data in png_cases().items():
        write(os.path.join(root, "png"), name + ".png", data)
    # The declaration target's first byte: 0 text, 1 a file, 2 a file past the cap.
    for name, data in DECLARATIONS.items():
        write(os.path.join(root, "declaration"), name + ".mi", b"\x00" + data)
    write(os.path.join(root, "declaration"), "as_file.mi", b"\x01" + DECLARATIONS["every_type"])
    for name, data in PLANS.items():
        write(os.path.join(root, "plan"), name + ".bin", data)
    for name, data in DEFLATES.items():
        write(os.path.join(root, "deflate"), name + ".bin", data)
    for name, data in raw_cases().items():
        write(os.path.join(root, "raw_frames"), name + ".bin", data)
    for name, data in FRAMES.items():
        write(os.path.join(root, "frames"), name + ".txt", data + struct.pack("<4i", 3, -2, 100000, 3))
    for name, words in OPTIONS.items():
        write(os.path.join(root, "options"), name + ".args", b"\x00".join(words))


if __name__ == "__main__":
    main()
