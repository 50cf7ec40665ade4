#!/usr/bin/python3
"""Makes the raw pixel data files of the raw-pixel reader's tests in rawpixels/.

Run from anywhere with the system Python (Pillow, numpy):
    /usr/bin/python3 tests/data/make_rawpixel_fixtures.py

One small picture (13 x 7, so that rows need padding) is written as reference images that Pillow
decodes (PNG), and as 16-bit PNM files for the 16-bit layouts, and then as raw pixel data in many
layouts. Each layout's name says how it is laid out; the tests carry the same table:
    <samples><bits>[_bgr][_planar][_a<row alignment in bits>][_h<header bytes>][_dec|_hex].raw
Binary rows are laid out as bits: each row's samples (16-bit ones low byte first, 1-bit ones as
they are) followed by zero bits up to the row alignment, the rows one after the other with no
break at byte boundaries. Text data are one number a sample with mixed separators.
"""
import os

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "rawpixels")
W, H = 13, 7

ys, xs = np.mgrid[0:H, 0:W]
RED = (xs * 19 + ys * 7) % 256
GREEN = (xs * ys * 11 + 3) % 256
BLUE = (255 - xs * 13 - ys * 29) % 256
ALPHA = (xs * 37 + ys * 53) % 256
GREY = (xs * 17 + ys * 31) % 256
BILEVEL = ((xs * 3 + ys * 5) % 7 < 3).astype(np.int64)  # 1 is white
# 16-bit samples: the 8-bit ones as high bytes, a pattern below, so that both bytes matter.
LOW = (xs * 5 + ys * 11) % 256


def wide(channel, k):
    return channel * 256 + (LOW + k * 3) % 256


def save(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def pnm16(name, magic, planes):
    """A PNM of maxval 65535 (samples big-endian, as the format has them)."""
    body = np.stack(planes, axis=-1).astype(">u2").tobytes()
    save(name, b"%s\n%d %d\n65535\n" % (magic, W, H) + body)


def references():
    rgba = np.stack([RED, GREEN, BLUE, ALPHA], axis=-1).astype(np.uint8)
    Image.fromarray(rgba, "RGBA").save(os.path.join(OUT, "ref_rgba.png"))
    Image.fromarray(rgba[:, :, :3], "RGB").save(os.path.join(OUT, "ref_rgb.png"))
    Image.fromarray(GREY.astype(np.uint8), "L").save(os.path.join(OUT, "ref_grey.png"))
    Image.fromarray(ALPHA.astype(np.uint8), "L").save(os.path.join(OUT, "ref_alpha.png"))
    Image.fromarray((BILEVEL * 255).astype(np.uint8), "L").convert("1").save(os.path.join(OUT, "ref_bilevel.png"))
    pnm16("ref_rgb16.ppm", b"P6", [wide(RED, 0), wide(GREEN, 1), wide(BLUE, 2)])
    pnm16("ref_grey16.pgm", b"P5", [wide(GREY, 0)])


def channels(kind, bgr):
    """The samples of a pixel in file order, as arrays of sample values."""
    if kind == "rgb8":
        c = [RED, GREEN, BLUE]
    elif kind == "rgba8":
        c = [RED, GREEN, BLUE, ALPHA]
    elif kind == "grey8":
        c = [GREY]
    elif kind == "greya8":
        c = [GREY, ALPHA]
    elif kind == "bilevel":
        c = [BILEVEL]
    elif kind == "rgb16":
        c = [wide(RED, 0), wide(GREEN, 1), wide(BLUE, 2)]
    elif kind == "grey16":
        c = [wide(GREY, 0)]
    if bgr:
        c = [c[2], c[1], c[0]] + c[3:]
    return c


def bits_of(kind):
    return 1 if kind == "bilevel" else 16 if kind.endswith("16") else 8


def binary(planes, bits, align):
    """Planes: lists of (H x samples-a-row) arrays. Rows as bit strings padded to align bits."""
    stream = []
    for plane in planes:
        for row in plane:
            if bits == 1:
                rowbits = row.astype(np.uint8)
            else:
                raw = row.astype("<u2" if bits == 16 else np.uint8).tobytes()
                rowbits = np.unpackbits(np.frombuffer(raw, np.uint8))
            pad = (-len(rowbits)) % align
            stream.append(rowbits)
            stream.append(np.zeros(pad, np.uint8))
    return np.packbits(np.concatenate(stream)).tobytes()


def text(planes, bits, hexa):
    """One number a sample, separators varying by position; hex numbers in varying spellings."""
    seps = [" ", ",", ", ", "\t", "  ", ",\n"]
    out = []
    i = 0
    for plane in planes:
        for row in plane:
            for v in row:
                v = int(v)
                if hexa:
                    spell = ["0x%x" % v, "%X" % v, "0X%04X" % v, "%02x" % v][i % 4]
                else:
                    spell = ["%d" % v, "%03d" % v][i % 2]
                out.append(spell + seps[i % len(seps)])
                i += 1
        out.append("\n")
    return "".join(out).encode()


def layout(kind, bgr=False, planar=False, align=8, header=0, fmt="bin"):
    c = channels(kind, bgr)
    bits = bits_of(kind)
    if planar:
        planes = [ch.reshape(H, W) for ch in c]
    else:
        planes = [np.stack(c, axis=-1).reshape(H, W * len(c))]
    if fmt == "bin":
        data = binary(planes, bits, align)
    else:
        data = text(planes, bits, fmt == "hex")
    name = kind + ("_bgr" if bgr else "") + ("_planar" if planar else "")
    if fmt == "bin" and align != 8:
        name += "_a%d" % align
    if header:
        name += "_h%d" % header
    if fmt != "bin":
        name += "_" + fmt
    # A header of recognisable bytes that are not data.
    save(name + ".raw", bytes((0xA5 + i) % 256 for i in range(header)) + data)


def main():
    os.makedirs(OUT, exist_ok=True)
    references()
    layout("rgb8")
    layout("rgb8", bgr=True, align=32, header=17)
    layout("rgb8", planar=True, align=24)
    layout("rgba8")
    layout("rgba8", bgr=True, planar=True, align=64, header=5)
    layout("grey8", align=16, header=3)
    layout("grey8", align=12)
    layout("greya8", planar=True)
    layout("bilevel")
    layout("bilevel", align=1)
    layout("bilevel", align=32, header=2)
    layout("rgb16")
    layout("rgb16", bgr=True, planar=True, align=32)
    layout("grey16", align=24)
    layout("rgb8", fmt="dec")
    layout("rgba8", bgr=True, planar=True, header=4, fmt="hex")
    layout("grey16", fmt="dec")
    layout("bilevel", fmt="hex")
    layout("rgb16", planar=True, fmt="hex")


if __name__ == "__main__":
    main()
