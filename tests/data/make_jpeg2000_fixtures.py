#!/usr/bin/python3
"""Makes the JPEG 2000 fixtures of the codec tests in tests/data/jpeg2000/ with opj_compress
(Debian libopenjp2-tools) from pictures drawn here (PNG inputs written with Pillow), and the 1-bit
one with ImageMagick. Run from anywhere: /usr/bin/python3 <this file>.

Every picture is small and seeded, so the files are the same on every run of the same tools. Where
opj_compress cannot say what a case needs, the written file is patched: the 'colr'
box of a JP2 file gets another enumerated colour space (sYCC 18, CMYK 12)."""
import os
import random
import struct
import subprocess
import sys
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "jpeg2000")


def plane(w, h, maxval, seed, signed=False):
    """Smooth ramps with edges and a little noise, as rows of ints in 0..maxval (or centred)."""
    rng = random.Random(seed)
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            v = (x * maxval) // max(w - 1, 1) // 2 + (y * maxval) // max(h - 1, 1) // 3
            if (x // 5 + y // 3 + seed) % 4 == 0:
                v += maxval // 5
            v += rng.randint(-maxval // 40 - 1, maxval // 40 + 1)
            v = max(0, min(maxval, v))
            row.append(v - (maxval + 1) // 2 if signed else v)
        rows.append(row)
    return rows


def write_pnm(path, planes, maxval):
    h, w = len(planes[0]), len(planes[0][0])
    magic = {1: "P5", 3: "P6"}[len(planes)]
    data = bytearray(f"{magic}\n{w} {h}\n{maxval}\n".encode())
    for y in range(h):
        for x in range(w):
            for p in planes:
                data += struct.pack(">H", p[y][x]) if maxval > 255 else bytes([p[y][x]])
    open(path, "wb").write(data)


def write_png(path, planes, mode):
    h, w = len(planes[0]), len(planes[0][0])
    data = bytes(p[y][x] for y in range(h) for x in range(w) for p in planes)
    Image.frombytes(mode, (w, h), data).save(path)


def write_raw(path, planes, bits):
    """Planar raw samples as opj_compress reads them: bytes up to 8 bits, else 16-bit big-endian."""
    data = bytearray()
    for p in planes:
        for row in p:
            for v in row:
                data += struct.pack(">h", v) if bits > 8 else struct.pack("b" if v < 0 else "B", v)
    open(path, "wb").write(data)


def compress(src, name, *args):
    dst = os.path.join(OUT, name)
    if "-n" not in args:  # the pictures are too small for the default six resolutions
        args = ("-n", "4") + args
    r = subprocess.run(["opj_compress", "-i", src, "-o", dst, *args], check=True, capture_output=True, text=True)
    if "Warning" in r.stdout + r.stderr:
        sys.exit(f"{name}: {r.stdout}{r.stderr}")
    return dst


def patch_enumcs(path, enumcs):
    """Sets the enumerated colour space of the JP2 file's 'colr' box."""
    data = bytearray(open(path, "rb").read())
    i = data.find(b"colr")
    if i < 0 or data[i + 4] != 1:
        sys.exit(f"{path}: no enumerated colour space in a 'colr' box")
    data[i + 7:i + 11] = struct.pack(">I", enumcs)
    open(path, "wb").write(data)


def add_palette(path):
    """Turns a one-component 8-bit JP2 file into a palette image: a palette box of 256 colours and a
    component mapping box go into the header box, and the colour space becomes sRGB."""
    data = bytearray(open(path, "rb").read())
    h = data.find(b"jp2h") - 4
    length = struct.unpack(">I", data[h:h + 4])[0]
    colours = b"".join(bytes([i, (i * 7) % 256, 255 - i]) for i in range(256))
    pclr = struct.pack(">HB", 256, 3) + bytes([7, 7, 7]) + colours
    cmap = b"".join(struct.pack(">HBB", 0, 1, i) for i in range(3))
    boxes = b""
    for kind, body in ((b"pclr", pclr), (b"cmap", cmap)):
        boxes += struct.pack(">I", 8 + len(body)) + kind + body
    data[h + length:h + length] = boxes
    data[h:h + 4] = struct.pack(">I", length + len(boxes))
    open(path, "wb").write(data)
    patch_enumcs(path, 16)


def main():
    os.makedirs(OUT, exist_ok=True)
    tmp = tempfile.mkdtemp()
    t = lambda n: os.path.join(tmp, n)
    W, H = 43, 29
    rgb = [plane(W, H, 255, s) for s in (1, 2, 3)]

    write_pnm(t("rgb.ppm"), rgb, 255)
    compress(t("rgb.ppm"), "rgb.jp2")
    compress(t("rgb.ppm"), "rgb.j2k")
    compress(t("rgb.ppm"), "rgb-irreversible.j2k", "-I", "-r", "8")
    compress(t("rgb.ppm"), "rgb-tiles.jp2", "-t", "16,12")
    compress(t("rgb.ppm"), "rgb-layers.jp2", "-r", "40,20,1", "-n", "3", "-p", "RPCL")
    compress(t("rgb.ppm"), "rgb-sop-eph.j2k", "-SOP", "-EPH", "-n", "2")
    compress(t("rgb.ppm"), "rgb-origin.jp2", "-d", "7,5")

    # opj_compress reads every bilevel input as 8 bits: ImageMagick writes the 1-bit code stream.
    write_pnm(t("g1.pgm"), [plane(W, H, 1, 11)], 1)
    subprocess.run(["convert", t("g1.pgm"), "-depth", "1", os.path.join(OUT, "grey1.j2k")], check=True)
    for bits, fmt in ((8, "jp2"), (12, "j2k"), (16, "jp2")):
        maxval = (1 << bits) - 1
        write_pnm(t(f"g{bits}.pgm"), [plane(W, H, maxval, 10 + bits)], maxval)
        compress(t(f"g{bits}.pgm"), f"grey{bits}.{fmt}")

    compress(t("g8.pgm"), "palette.jp2")
    add_palette(os.path.join(OUT, "palette.jp2"))

    write_raw(t("s12.raw"), [plane(W, H, 4095, 7, signed=True)], 12)
    compress(t("s12.raw"), "grey12-signed.j2k", "-F", f"{W},{H},1,12,s")

    # From PNG files, so that opj_compress writes a channel definition typing the alpha channel.
    alpha = plane(W, H, 255, 9)
    write_png(t("ga.png"), [rgb[0], alpha], "LA")
    compress(t("ga.png"), "grey-alpha.jp2")
    write_png(t("rgba.png"), rgb + [alpha], "RGBA")
    compress(t("rgba.png"), "rgba.jp2")

    four = rgb + [plane(W, H, 255, 4)]
    write_raw(t("four.raw"), four, 8)
    compress(t("four.raw"), "four.jp2", "-F", f"{W},{H},4,8,u")
    compress(t("four.raw"), "cmyk.jp2", "-F", f"{W},{H},4,8,u")
    patch_enumcs(os.path.join(OUT, "cmyk.jp2"), 12)

    # YCbCr with chroma on every second sample both ways, as sYCC (even sides: opj_compress reads
    # w x h / 4 chroma samples).
    ycc = [plane(44, 30, 255, 21), plane(22, 15, 255, 22), plane(22, 15, 255, 23)]
    write_raw(t("ycc.raw"), ycc, 8)
    compress(t("ycc.raw"), "ycc420.jp2", "-F", "44,30,3,8,u@1x1:2x2:2x2")
    patch_enumcs(os.path.join(OUT, "ycc420.jp2"), 18)
    # The same with the image's origin on odd grid positions: the first image column lies before
    # the first chroma sample's grid position.
    compress(t("ycc.raw"), "ycc420-origin.jp2", "-F", "44,30,3,8,u@1x1:2x2:2x2", "-d", "1,1")
    patch_enumcs(os.path.join(OUT, "ycc420-origin.jp2"), 18)
    ycc444 = [plane(W, H, 255, s) for s in (31, 32, 33)]
    write_raw(t("ycc444.raw"), ycc444, 8)
    compress(t("ycc444.raw"), "ycc444.jp2", "-F", f"{W},{H},3,8,u")
    patch_enumcs(os.path.join(OUT, "ycc444.jp2"), 18)


if __name__ == "__main__":
    main()
