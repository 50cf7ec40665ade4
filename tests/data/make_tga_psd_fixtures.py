#!/usr/bin/python3
"""Writes the Targa and layered-document fixtures of the codec tests into tests/data/tgapsd/.

Targa files come from Pillow (raw and run-length, bottom-up and top-down), from netpbm's pamtotga,
and from the small writer below for what neither writes (16-bit pixels, right-to-left rows, 16- and
32-bit colour maps, a map starting at entry 16, packets across row ends, a version 2 extension
area). Layered documents come from ImageMagick (grey, RGB, RGBA, CMYK, indexed, 8 and 16 bits, raw
and PackBits, several layers) and from the writer below (bitmap, Lab, resolution and transparent
index resources). The tests decode every file with Pillow or ImageMagick and compare.

Run: /usr/bin/python3 tests/data/make_tga_psd_fixtures.py
"""
import os
import random
import struct
import subprocess
import sys

from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tgapsd")
W, H = 37, 23


def picture(mode, seed):
    """Gradients with flat patches (runs) and noise (literals)."""
    rng = random.Random(seed)
    im = Image.new("RGBA", (W, H))
    px = im.load()
    for y in range(H):
        for x in range(W):
            if (x // 6 + y // 5) % 3 == 0:
                px[x, y] = (200, 40, 90, 255)
            else:
                px[x, y] = ((x * 7 + rng.randrange(20)) % 256, (y * 11) % 256, (x * y + rng.randrange(4)) % 256,
                            (x * 13 + y * 3) % 256)
    if mode == "RGBA":
        return im
    if mode == "P":
        return im.convert("RGB").quantize(colors=50, method=Image.Quantize.MEDIANCUT)
    return im.convert(mode)


def path(name):
    return os.path.join(OUT, name)


# --------------------------------------------------------------------------------------------------
# Targa


def tga_header(image_type, width, height, depth, descriptor, map_type=0, map_first=0, map_length=0, entry_size=0,
               ident=b""):
    return struct.pack("<BBBHHBHHHHBB", len(ident), map_type, image_type, map_first, map_length, entry_size, 3, 4,
                       width, height, depth, descriptor) + ident


def rle_packets(pixels, bpp, max_len=128):
    """Run-length packets over a sequence of pixels (bytes objects), ignoring row ends."""
    out = bytearray()
    i = 0
    n = len(pixels)
    while i < n:
        j = i
        while j + 1 < n and pixels[j + 1] == pixels[i] and j - i + 1 < max_len:
            j += 1
        if j > i:
            out.append(0x80 | (j - i))
            out += pixels[i]
            i = j + 1
            continue
        j = i
        while j + 1 < n and pixels[j + 1] != pixels[j] and j - i + 1 < max_len:
            j += 1
        out.append(j - i)
        for k in range(i, j + 1):
            out += pixels[k]
        i = j + 1
    return bytes(out)


def stored_rows(rows, descriptor):
    """Rows (top first, lists of pixels left first) in the file's order for the descriptor bits."""
    rows = [list(r) for r in rows]
    if descriptor & 0x10:
        rows = [r[::-1] for r in rows]
    if not descriptor & 0x20:
        rows = rows[::-1]
    return rows


def write_tga(name, image_type, depth, rows, descriptor=0, cmap=None, map_first=0, entry_size=0, footer=b"",
              rle_rows=False):
    """rows: top first, each a list of pixel byte strings as stored. Run-length packets run across
    row ends unless rle_rows."""
    width, height = len(rows[0]), len(rows)
    cmap = cmap or []
    head = tga_header(image_type, width, height, depth, descriptor, 1 if cmap else 0, map_first, len(cmap), entry_size,
                      b"fixture")
    data = b"".join(cmap)
    ordered = stored_rows(rows, descriptor)
    if image_type & 8 and rle_rows:
        data += b"".join(rle_packets(r, depth // 8) for r in ordered)
    elif image_type & 8:
        data += rle_packets([p for r in ordered for p in r], depth // 8)
    else:
        data += b"".join(p for r in ordered for p in r)
    with open(path(name), "wb") as f:
        f.write(head + data + footer)


def write_tga_bits(name, rows, cmap, descriptor):
    """A colour-mapped image of 1-bit pixels (rows top first, lists of 0 and 1) packed high bit
    first, with 24-bit map entries (red, green, blue given); its RGBA pixels go beside it."""
    width, height = len(rows[0]), len(rows)
    head = tga_header(1, width, height, 1, descriptor, 1, 0, len(cmap), 24, b"fixture")
    data = b"".join(bytes(c[::-1]) for c in cmap)
    for r in stored_rows(rows, descriptor):
        packed = bytearray((width + 7) // 8)
        for x, v in enumerate(r):
            packed[x >> 3] |= v << (7 - (x & 7))
        data += bytes(packed)
    with open(path(name), "wb") as f:
        f.write(head + data)
    with open(path(name[:-4] + ".rgba"), "wb") as f:
        f.write(b"".join(bytes(cmap[v]) + b"\xff" for r in rows for v in r))


def extension_area(offset):
    e = bytearray(495)
    struct.pack_into("<H", e, 0, 495)
    e[2:2 + 11] = b"Test Author"
    struct.pack_into("<6H", e, 367, 7, 14, 2021, 13, 45, 30)
    e[379:379 + 8] = b"Job Name"
    e[471:474] = bytes([10, 20, 30])
    struct.pack_into("<4H", e, 474, 4, 3, 22, 10)
    footer = struct.pack("<II", offset, 0) + b"TRUEVISION-XFILE.\0"
    return bytes(e) + footer


def make_tga():
    rgba = picture("RGBA", 1)
    for mode, rle, orientation, name in [
        ("L", False, -1, "grey8.tga"),
        ("L", True, 1, "grey8_rle_top.tga"),
        ("RGB", False, -1, "rgb24.tga"),
        ("RGB", True, 1, "rgb24_rle_top.tga"),
        ("RGBA", False, 1, "rgba32_top.tga"),
        ("RGBA", True, -1, "rgba32_rle.tga"),
        ("P", False, -1, "cmap24.tga"),
        ("P", True, 1, "cmap24_rle_top.tga"),
        ("1", False, -1, "bits1.tga"),
    ]:
        im = rgba if mode == "RGBA" else picture(mode, 1)
        im.save(path(name), compression="tga_rle" if rle else None, orientation=orientation)

    # netpbm: a run-length coded file of a PPM picture.
    ppm = path("pam_src.ppm")
    picture("RGB", 2).save(ppm)
    with open(path("pamtotga_rle.tga"), "wb") as f:
        subprocess.run(["pamtotga", "-rgb", ppm], stdout=f, check=True)
    os.remove(ppm)

    src = picture("RGBA", 3).load()
    bgr = [[bytes([src[x, y][2], src[x, y][1], src[x, y][0]]) for x in range(W)] for y in range(H)]
    bgra = [[bytes([src[x, y][2], src[x, y][1], src[x, y][0], src[x, y][3]]) for x in range(W)] for y in range(H)]
    # Right to left, bottom-up and top-down.
    write_tga("rgb24_rtl.tga", 2, 24, bgr, descriptor=0x10)
    write_tga("rgba32_rtl_top.tga", 2, 32, bgra, descriptor=0x30 | 8)
    # Packets that run on across row ends (the whole image coded as one sequence).
    write_tga("rgb24_rle_across.tga", 10, 24, bgr, descriptor=0x20)

    # 16-bit pixels: 5-5-5 with the top bit set on some of them; the corner is 0x7FFF.
    rng = random.Random(4)
    p16 = [[struct.pack("<H", rng.randrange(65536) if (x + y) % 4 else (x * 1000 + y) & 0x7FFF) for x in range(W)]
           for y in range(H)]
    p16[0][0] = struct.pack("<H", 0x7FFF)
    write_tga("rgb16.tga", 2, 16, p16, descriptor=0x20)
    write_tga("rgb16_rle.tga", 10, 16, p16)

    # Colour maps: 16-bit and 32-bit entries, and 8 entries starting at entry 16.
    idx = [[bytes([(x * 3 + y * 5) % 40]) for x in range(W)] for y in range(H)]
    map16 = [struct.pack("<H", (i * 1637) & 0xFFFF) for i in range(40)]
    write_tga("cmap16.tga", 1, 8, idx, cmap=map16, entry_size=16)
    map32 = [bytes([i * 6, 255 - i * 6, (i * 37) % 256, (i * 29) % 256]) for i in range(40)]
    write_tga("cmap32_rle.tga", 9, 8, idx, cmap=map32, entry_size=32)
    idx16 = [[bytes([16 + (x + y) % 8]) for x in range(W)] for y in range(H)]
    map_at16 = [bytes([i * 30, 200 - i * 20, 10 + i]) for i in range(8)]
    write_tga("cmap_first16.tga", 1, 8, idx16, cmap=map_at16, map_first=16, entry_size=24)

    # Grey and alpha in 16 bits, raw and run-length, stored from each of the four corners.
    la = picture("RGBA", 5).convert("LA").load()
    ga = [[bytes([la[x, y][0], la[x, y][1]]) for x in range(W)] for y in range(H)]
    for descriptor, corner in ((0x00, "bl"), (0x10, "br"), (0x20, "tl"), (0x30, "tr")):
        write_tga("greya16_%s.tga" % corner, 3, 16, ga, descriptor=descriptor | 8)
        write_tga("greya16_rle_%s.tga" % corner, 11, 16, ga, descriptor=descriptor | 8, rle_rows=True)

    # 1 bit through a colour map: two colours (also from the top right), and white then black.
    # Neither Pillow nor netpbm reads these: the expected pixels are written beside them.
    bits = [[1 if (x * 7 + y * 3 + x * y) % 5 < 2 else 0 for x in range(W)] for y in range(H)]
    for name, cmap, descriptor in (("cmap_bits1.tga", [(20, 40, 230), (30, 200, 60)], 0),
                                   ("cmap_bits1_tr.tga", [(20, 40, 230), (30, 200, 60)], 0x30),
                                   ("cmap_bits1_wb.tga", [(255, 255, 255), (0, 0, 0)], 0)):
        write_tga_bits(name, bits, cmap, descriptor)

    # A version 2 file with an extension area: aspect 4/3, gamma 2.2, author, date, job, key colour.
    head_len = 18 + len(b"fixture") + W * H * 3
    write_tga("rgb24_ext.tga", 2, 24, bgr, footer=extension_area(head_len))


# --------------------------------------------------------------------------------------------------
# Layered documents


def magick(args):
    subprocess.run(["convert"] + args, check=True)


def psd_resource(rid, data):
    data_padded = data + (b"\0" if len(data) & 1 else b"")
    return b"8BIM" + struct.pack(">H", rid) + b"\x04name\0" + struct.pack(">I", len(data)) + data_padded


def write_psd(name, mode, depth, channels, width, height, planes, mode_data=b"", resources=b""):
    """A document without layers and with raw merged data: planes holds each channel's bytes."""
    d = b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, height, width, depth, mode)
    d += struct.pack(">I", len(mode_data)) + mode_data
    d += struct.pack(">I", len(resources)) + resources
    d += struct.pack(">I", 0)
    d += struct.pack(">H", 0) + b"".join(planes)
    with open(path(name), "wb") as f:
        f.write(d)


def make_psd():
    src = path("psd_src.png")
    picture("RGB", 5).save(src)
    src_a = path("psd_src_a.png")
    picture("RGBA", 6).save(src_a)
    magick([src, "-colorspace", "Gray", "-depth", "8", path("grey8.psd")])
    magick([src, "-colorspace", "Gray", "-depth", "16", "-compress", "None", path("grey16_raw.psd")])
    magick([src, "-depth", "8", path("rgb8.psd")])
    magick([src, "-depth", "8", "-compress", "None", path("rgb8_raw.psd")])
    magick([src, "-depth", "16", path("rgb16.psd")])
    magick([src_a, "-depth", "8", "-compress", "RLE", path("rgba8.psd")])
    magick([src, "-depth", "8", "-colorspace", "CMYK", path("cmyk8.psd")])
    magick([src, "-depth", "16", "-colorspace", "CMYK", "-compress", "None", path("cmyk16_raw.psd")])
    magick([src, "-depth", "8", "-type", "Palette", path("indexed8.psd")])
    # Two layers over a background, placed apart from the corner.
    magick(["-size", "%dx%d" % (W, H), "xc:rgb(250,240,10)",
            "(", src_a, "-resize", "20x12!", "-repage", "+5+4", ")",
            "(", src, "-resize", "9x7!", "-repage", "+20+10", ")",
            "-type", "TrueColorAlpha", "-depth", "8", "-compress", "RLE", path("layers3.psd")])
    os.remove(src)
    os.remove(src_a)

    # Bitmap mode, width 10 (1 = black in the file).
    rows = [bytes([(0xA5 >> (y % 3)) & 0xFF, 0xC0 if y % 2 else 0x40]) for y in range(6)]
    write_psd("bitmap10.psd", 0, 1, 1, 10, 6, [b"".join(rows)])
    # Indexed with transparent index 5 and a resolution of 72 dpi.
    pal = bytes(range(0, 256)) + bytes(255 - i for i in range(256)) + bytes((i * 3) % 256 for i in range(256))
    res = psd_resource(1005, struct.pack(">IHHIHH", 72 << 16, 1, 1, 72 << 16, 1, 1)) + psd_resource(1047, b"\0\x05")
    write_psd("indexed_transparent.psd", 2, 8, 1, 8, 4, [bytes((x + y * 3) % 8 for y in range(4) for x in range(8))],
              mode_data=pal, resources=res)
    # Lab at 16 bits: L, a, b planes; a and b are centred on 0x8000.
    ls = b"".join(struct.pack(">H", v) for v in [0x0000, 0x8080, 0xFFFF, 0x4000])
    a_s = b"".join(struct.pack(">H", v) for v in [0x8000, 0x0000, 0xFFFF, 0x9000])
    b_s = b"".join(struct.pack(">H", v) for v in [0x8000, 0xFF00, 0x1000, 0x7000])
    write_psd("lab16.psd", 9, 16, 3, 2, 2, [ls, a_s, b_s])


def main():
    os.makedirs(OUT, exist_ok=True)
    make_tga()
    make_psd()


if __name__ == "__main__":
    sys.exit(main())
