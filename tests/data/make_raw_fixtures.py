#!/usr/bin/python3
"""Writes the small camera RAW fixtures of the RAW plug-in tests into tests/data/raw/.

Each is a DNG: a 64 x 48 Bayer frame (RGGB, 16-bit samples holding 12-bit values) in a sub-IFD,
with a 16 x 12 preview in IFD0 - uncompressed RGB in tiny.dng, a baseline JPEG (made by Pillow)
in tiny_jpegthumb.dng. Also preview.jpg, a JPEG of about 5,000 bytes that the fake plug-in of
the host's tests hands back as an encoded image. Run: /usr/bin/python3 tests/data/make_raw_fixtures.py
The benchmarks ask for a large frame of the same kind (numpy draws it):
     /usr/bin/python3 tests/data/make_raw_fixtures.py --big PATH WIDTH HEIGHT
"""
import io
import os
import struct
import sys

from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "raw")
W, H = 64, 48
TW, TH = 16, 12
MAKE, MODEL = "Fixture", "Bayer Sixty-Four"

BYTE, ASCII, SHORT, LONG, RATIONAL, SRATIONAL = 1, 2, 3, 4, 5, 10
SIZES = {BYTE: 1, ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8, SRATIONAL: 8}


def big_bayer(w, h):
    """A noisy ramp with a few colour blocks, sampled through RGGB, as 16-bit samples."""
    import numpy as np
    rng = np.random.default_rng(1)
    ramp = 300 + (np.arange(w) * 3200 // w)[None, :].repeat(h, 0)
    rgb = np.stack([ramp, ramp, ramp], -1).astype(np.int32)
    rgb[h // 8:h // 3, w // 8:w // 3] = (3500, 600, 500)
    rgb[h // 2:h * 3 // 4, w // 2:w * 7 // 8] = (600, 700, 3600)
    rgb += rng.integers(0, 200, rgb.shape, dtype=np.int32)
    out = np.empty((h, w), np.uint16)
    out[0::2, 0::2] = rgb[0::2, 0::2, 0]
    out[0::2, 1::2] = rgb[0::2, 1::2, 1]
    out[1::2, 0::2] = rgb[1::2, 0::2, 1]
    out[1::2, 1::2] = rgb[1::2, 1::2, 2]
    return np.clip(out, 0, 4095).astype("<u2").tobytes()


def bayer():
    """A colour scene: red, green and blue blocks over a grey ramp, sampled through RGGB."""
    data = bytearray()
    for y in range(H):
        for x in range(W):
            r = g = b = 400 + (x * 3000) // W
            if 8 <= x < 24 and 8 <= y < 24:
                r, g, b = 3500, 600, 500
            elif 32 <= x < 48 and 8 <= y < 24:
                r, g, b = 500, 3300, 600
            elif 16 <= x < 40 and 28 <= y < 44:
                r, g, b = 600, 700, 3600
            v = (r if x % 2 == 0 else g) if y % 2 == 0 else (g if x % 2 == 0 else b)
            data += struct.pack("<H", v)
    return bytes(data)


def thumb_rgb():
    img = Image.new("RGB", (TW, TH))
    img.putdata([((x * 16) & 255, (y * 20) & 255, 128) for y in range(TH) for x in range(TW)])
    return img


class Tiff:
    def __init__(self):
        self.blobs = []  # (placeholder key, bytes)

    @staticmethod
    def entry(tag, typ, values):
        if typ == ASCII:
            raw = values.encode("ascii") + b"\0"
            count = len(raw)
        elif typ in (RATIONAL, SRATIONAL):
            fmt = "<ii" if typ == SRATIONAL else "<II"
            raw = b"".join(struct.pack(fmt, n, d) for n, d in values)
            count = len(values)
        else:
            fmt = {BYTE: "<B", SHORT: "<H", LONG: "<I"}[typ]
            raw = b"".join(struct.pack(fmt, v) for v in values)
            count = len(values)
        return [tag, typ, count, raw]


def build(thumb_entries, thumb_data, path, raw=None, w=W, h=H):
    raw = raw if raw is not None else bayer()
    # Layout: header, IFD0, raw IFD, out-of-line values, thumbnail data, raw data.
    ifd0 = [
        Tiff.entry(254, LONG, [1]),
        Tiff.entry(256, LONG, [TW]),
        Tiff.entry(257, LONG, [TH]),
    ] + thumb_entries + [
        Tiff.entry(271, ASCII, MAKE),
        Tiff.entry(272, ASCII, MODEL),
        Tiff.entry(273, LONG, [0]),  # thumbnail offset, patched
        Tiff.entry(274, SHORT, [1]),
        Tiff.entry(278, LONG, [TH]),
        Tiff.entry(279, LONG, [len(thumb_data)]),
        Tiff.entry(330, LONG, [0]),  # raw IFD offset, patched
        Tiff.entry(50706, BYTE, [1, 4, 0, 0]),
        Tiff.entry(50707, BYTE, [1, 1, 0, 0]),
        Tiff.entry(50708, ASCII, MAKE + " " + MODEL),
        Tiff.entry(50721, SRATIONAL, [(8000, 10000), (-2000, 10000), (-800, 10000),
                                      (-3500, 10000), (11000, 10000), (2500, 10000),
                                      (-500, 10000), (1500, 10000), (6000, 10000)]),
        Tiff.entry(50728, RATIONAL, [(5000, 10000), (10000, 10000), (7000, 10000)]),
        Tiff.entry(50778, SHORT, [21]),
    ]
    rawifd = [
        Tiff.entry(254, LONG, [0]),
        Tiff.entry(256, LONG, [w]),
        Tiff.entry(257, LONG, [h]),
        Tiff.entry(258, SHORT, [16]),
        Tiff.entry(259, SHORT, [1]),
        Tiff.entry(262, SHORT, [32803]),
        Tiff.entry(273, LONG, [0]),  # raw data offset, patched
        Tiff.entry(277, SHORT, [1]),
        Tiff.entry(278, LONG, [h]),
        Tiff.entry(279, LONG, [len(raw)]),
        Tiff.entry(33421, SHORT, [2, 2]),
        Tiff.entry(33422, BYTE, [0, 1, 1, 2]),
        Tiff.entry(50714, SHORT, [0]),
        Tiff.entry(50717, SHORT, [4095]),
    ]
    for ifd in (ifd0, rawifd):
        ifd.sort(key=lambda e: e[0])
    ifd0_off = 8
    raw_off = ifd0_off + 2 + 12 * len(ifd0) + 4
    extra_off = raw_off + 2 + 12 * len(rawifd) + 4
    extra = bytearray()
    for ifd in (ifd0, rawifd):
        for e in ifd:
            if len(e[3]) > 4:
                e.append(extra_off + len(extra))
                extra += e[3]
                if len(extra) % 2:
                    extra += b"\0"
            else:
                e.append(None)
    thumb_off = extra_off + len(extra)
    data_off = thumb_off + len(thumb_data)
    data_off += data_off % 2

    def value_field(e):
        if e[0] == 273:
            return struct.pack("<I", thumb_off if e in ifd0 else data_off)
        if e[0] == 330:
            return struct.pack("<I", raw_off)
        if e[4] is not None:
            return struct.pack("<I", e[4])
        return e[3].ljust(4, b"\0")

    out = bytearray(b"II*\0" + struct.pack("<I", ifd0_off))
    for ifd, nxt in ((ifd0, 0), (rawifd, 0)):
        out += struct.pack("<H", len(ifd))
        for e in ifd:
            out += struct.pack("<HHI", e[0], e[1], e[2]) + value_field(e)
        out += struct.pack("<I", nxt)
    out += extra
    out += thumb_data
    out = out.ljust(data_off, b"\0")
    out += raw
    with open(path, "wb") as f:
        f.write(out)


RGB_THUMB = [Tiff.entry(258, SHORT, [8, 8, 8]), Tiff.entry(259, SHORT, [1]), Tiff.entry(262, SHORT, [2]),
             Tiff.entry(277, SHORT, [3])]


def main():
    rgb = thumb_rgb()
    if len(sys.argv) == 5 and sys.argv[1] == "--big":
        w, h = int(sys.argv[3]), int(sys.argv[4])
        build(RGB_THUMB, rgb.tobytes(), sys.argv[2], big_bayer(w, h), w, h)
        return
    os.makedirs(OUT, exist_ok=True)
    build(RGB_THUMB, rgb.tobytes(), os.path.join(OUT, "tiny.dng"))
    jpeg = io.BytesIO()
    rgb.save(jpeg, "JPEG", quality=90)
    build([Tiff.entry(258, SHORT, [8, 8, 8]), Tiff.entry(259, SHORT, [7]), Tiff.entry(262, SHORT, [6]),
           Tiff.entry(277, SHORT, [3])], jpeg.getvalue(), os.path.join(OUT, "tiny_jpegthumb.dng"))
    preview = Image.new("RGB", (80, 60))
    preview.putdata([((x * 37 + y * 11) & 255, (x * y) & 255, (y * 53) & 255) for y in range(60) for x in range(80)])
    preview.save(os.path.join(OUT, "preview.jpg"), "JPEG", quality=85)


if __name__ == "__main__":
    main()
