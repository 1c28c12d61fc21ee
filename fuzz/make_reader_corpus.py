#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora of the reader fuzz targets: small PNGs of every
colour type, bit depth and interlacing; declarations; raw frames; frame
ranges and patterns; command lines; edits of a kept plan; pictures
for the environment, projection, cube-face and OpenImageIO targets, an
OpenColorIO configuration with its LUTs, ELF headers; bytes
for the PNG writer's deflate. Usage: make_reader_corpus.py [FOLDER]
(default: corpus/ beside this script, one folder per target)."""
import base64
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


# The plan target's inputs: a byte (odd: the plan's checksum made again
# after the edits; and with its second bit, read and replayed alone), then edits of a real shot's plan, four bytes each: a
# place (24 bits, little-endian, taken modulo the plan's size) and a byte
# to flip it by (0: the plan cut off there). The places of the header's
# fields (render/replay/plan_file.cpp): version 8, picture 12, tiles 24,
# environment 32, neighbours 40, digest 41, shape 49, reach 57, counts 69,
# the first tile's size 93; the checked samples, the rim and the tiles
# follow.
def edits(*places):
    return b"".join(struct.pack("<I", place)[:3] + bytes([flip]) for place, flip in places)


HEADER_FIELDS = [8, 12, 24, 32, 40, 41, 49, 57, 61, 69, 77, 85, 93]
PLANS = {
    "as_kept": b"\x00",
    "as_kept_crafted": b"\x01",
    "header_fields": b"\x00" + edits(*[(at, 1) for at in HEADER_FIELDS]),
    "header_fields_crafted": b"\x01" + edits(*[(at, 0x40) for at in HEADER_FIELDS[5:]]),
    "reach_crafted": b"\x01" + edits((57, 0x01), (61, 0x80), (65, 0x7F)),
    "counts_crafted": b"\x01" + edits((69, 0x02), (85, 0x01)),
    "cut_short": b"\x00" + edits((400, 0)),
    "cut_short_crafted": b"\x01" + edits((2000, 0)),
    "checked_samples_crafted": b"\x01" + edits((110, 0x80), (130, 0x01), (150, 0x40)),
    "kept_samples": b"\x00" + edits((1500, 0x80), (1508, 0x80)),
    "kept_samples_crafted": b"\x01" + edits(*[(at, 0x10) for at in range(900, 4000, 211)]),
    "top_bits_of_two_words": b"\x00" + edits((2047, 0x80), (2055, 0x80)),
    # Crafted, read and replayed without a run (the second bit).
    "kept_samples_read_alone": b"\x03" + edits(*[(at, 0x04) for at in range(1200, 9000, 397)]),
    "weights_read_alone": b"\x03" + edits((5000, 0x80), (6000, 0x01), (7000, 0x7F)),
}


# The deflate target's first byte: chunks (low two bits) and, with its top
# bit, the input repeated; its second: the row length (0 none).
DEFLATES = {
    "text": b"\x01\x00" + b"the rows of a picture, deflated in chunks and joined into one stream. " * 3,
    "pixel_rows": b"\x82\x0d" + bytes([0]) + bytes((x // 3 * 40 + x % 4) % 256 for x in range(64)),
    "zeros": b"\x83\x00" + bytes(8),
    "noise": b"\x80\xff" + bytes((i * 2654435761 >> 13) % 256 for i in range(97)),
}


# Pictures of the formats OpenImageIO reads, made here by hand: a
# baseline TIFF (one uncompressed strip) and a flat Radiance HDR.
def tiff(width, height, channels, bits=8):
    pixels = bytes((x * 9 + y * 17 + c * 5) % 256 for y in range(height) for x in range(width)
                   for c in range(channels * bits // 8))
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, bits), (259, 3, 1, 1),
               (262, 3, 1, 1 if channels < 3 else 2), (273, 4, 1, 0), (277, 3, 1, channels), (278, 3, 1, height),
               (279, 4, 1, len(pixels)), (284, 3, 1, 1)]
    if channels in (2, 4):
        entries.append((338, 3, 1, 2))  # unassociated alpha
    entries.sort()
    ifd_size = 2 + 12 * len(entries) + 4
    data_at = 8 + ifd_size
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        value = data_at if tag == 273 else value
        ifd += struct.pack("<HHI", tag, kind, count) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    return b"II*\x00" + struct.pack("<I", 8) + ifd + b"\x00\x00\x00\x00" + pixels


def hdr(width, height):
    head = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (height, width)
    return head + bytes(v for y in range(height) for x in range(width) for v in (x * 30 % 256, y * 40 % 256, 128, 128))


# The environment targets' pictures: every colour type and its colour
# chunks, and the other formats; the projections', pictures of each
# layout's shape; the cube's, six faces (two bytes of length before each
# but the last).
def env_pictures():
    return {
        "grey": png(8, 4, 0, 8), "grey_alpha_16": png(8, 4, 4, 16), "rgb": png(8, 4, 2, 8),
        "rgba": png(8, 4, 6, 8), "palette": png(8, 4, 3, 4, palette=bytes(range(0, 48))),
        "gamma": png(8, 4, 2, 8, extra=chunk(b"gAMA", struct.pack(">I", 45455))),
        "srgb": png(8, 4, 6, 16, extra=chunk(b"sRGB", b"\x00")),
        "tiff": tiff(8, 4, 3), "tiff_grey_16": tiff(8, 4, 1, 16), "hdr": hdr(8, 4),
    }


LAYOUTS = {"c3x2": (0, 24, 16), "c6x1": (1, 48, 8), "c1x6": (2, 8, 48), "eac": (3, 30, 20), "cross": (4, 32, 24),
           "fisheye": (5, 16, 16)}


def cube_faces(sizes, depths):
    faces = [png(n, n, 6, depth) for n, depth in zip(sizes, depths)]
    return b"".join(struct.pack("<H", len(f)) + f for f in faces[:5]) + faces[5]


OCIO_CONFIG = b"""ocio_profile_version: 2
search_path: .
roles:
  default: linear
  reference: linear
  scene_linear: linear
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  screen:
    - !<View> {name: Raw, colorspace: linear}
colorspaces:
  - !<ColorSpace>
    name: linear
  - !<ColorSpace>
    name: gamma22
    to_scene_reference: !<ExponentTransform> {value: [2.2, 2.2, 2.2, 1]}
  - !<ColorSpace>
    name: lut1d
    from_scene_reference: !<FileTransform> {src: lut.spi1d, interpolation: linear}
  - !<ColorSpace>
    name: lut3d
    from_scene_reference: !<FileTransform> {src: lut.cube, interpolation: tetrahedral}
"""
SPI1D = b"Version 1\nFrom 0.0 1.0\nLength 4\nComponents 1\n{\n0.0\n0.3\n0.7\n1.0\n}\n"
CUBE = b"LUT_3D_SIZE 2\n" + b"".join(b"%d %d %d\n" % (r, g, b) for b in (0, 1) for g in (0, 1) for r in (0, 1))


def write_file_seeds(root):
    for name, data in env_pictures().items():
        for space in range(4):
            write(os.path.join(root, "environment"), "%s_%d.bin" % (name, space), bytes([space]) + data)
        if name in ("tiff", "tiff_grey_16", "hdr"):
            write(os.path.join(root, "oiio"), name + ".bin", bytes([{"hdr": 2}.get(name, 0)]) + data)
    for name, (index, width, height) in LAYOUTS.items():
        write(os.path.join(root, "projections"), name + ".bin", bytes([index, 128]) + png(width, height, 2, 8))
        write(os.path.join(root, "projections"), name + "_nearest_16.bin", bytes([index | 128, 200]) + png(width, height, 6, 16))
    write(os.path.join(root, "cube_faces"), "alike.bin", cube_faces([8] * 6, [8] * 6))
    write(os.path.join(root, "cube_faces"), "one_16_bit.bin", cube_faces([8] * 6, [8, 8, 16, 8, 8, 8]))
    write(os.path.join(root, "cube_faces"), "one_smaller.bin", cube_faces([8, 8, 8, 4, 8, 8], [8] * 6))
    write(os.path.join(root, "ocio"), "config_and_spi1d.bin", OCIO_CONFIG + b"\x00" + SPI1D)
    write(os.path.join(root, "ocio"), "config_and_cube.bin", OCIO_CONFIG + b"\x00" + CUBE)
    # A 64-bit x86-64 ELF header of a shared object with one program
    # header, and the same cut short.
    ident = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    header = ident + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 64, 0, 0, 64, 56, 1, 64, 0, 0)
    segment = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, 120, 120, 4096)
    write(os.path.join(root, "shader_elf"), "one_segment.so", header + segment)
    write(os.path.join(root, "shader_elf"), "cut_short.so", (header + segment)[:100])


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
    write_file_seeds(root)


if __name__ == "__main__":
    main()
