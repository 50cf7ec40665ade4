#!/usr/bin/python3
"""Makes the small BMP, ICO, CUR, PNM, WBMP, PCX and DCX files of the codec tests in bmppcx/.

Run from anywhere with the system Python (Pillow): /usr/bin/python3 tests/data/make_bmp_pcx_fixtures.py
Needs ImageMagick (convert) and netpbm. Files are written by the tools where a tool writes the
variant; icons, cursors, top-down and hand-laid bitmaps are laid out here byte by byte.
"""
import io
import os
import struct
import subprocess
import sys

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "bmppcx")


def path(name):
    return os.path.join(OUT, name)


def run(cmd, stdout=None):
    subprocess.run(cmd, shell=True, check=True, cwd=OUT, stdout=stdout)


def picture(w, h, seed=1):
    """Gradients with edges: every channel varies, neighbours differ."""
    im = Image.new("RGB", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            r = (x * 255) // max(w - 1, 1)
            g = (y * 255) // max(h - 1, 1)
            b = ((x + y) * 37 + seed * 11) % 256
            if (x // 3 + y // 2) % 4 == 0:
                r, g = g, r
            px[x, y] = (r, g, b)
    return im


def palette_picture(w, h, colours, seed=1):
    return picture(w, h, seed).quantize(colors=colours, dither=Image.Dither.NONE).convert("RGB")


def bilevel(w, h):
    im = Image.new("RGB", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            v = 255 if (x * 7 + y * 3 + x * y) % 5 < 2 else 0
            px[x, y] = (v, v, v)
    return im


def rgba_picture(w, h):
    im = picture(w, h).convert("RGBA")
    px = im.load()
    for y in range(h):
        for x in range(w):
            r, g, b, _ = px[x, y]
            px[x, y] = (r, g, b, (x * 255) // max(w - 1, 1) if y % 3 else 255)
    return im


def le16(v):
    return struct.pack("<H", v)


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


# --------------------------------------------------------------------------------------------
# BMP


def dib_rows(im, bits, table=None):
    """Bottom-up rows (first stored row = bottom) of an image as 1/4/8/24/32-bit DIB rows."""
    w, h = im.size
    rowlen = ((w * bits + 31) // 32) * 4
    px = im.load()
    index = {c: i for i, c in enumerate(table or [])}
    rows = []
    for y in range(h):
        row = bytearray(rowlen)
        for x in range(w):
            p = px[x, y]
            if bits == 24:
                row[3 * x:3 * x + 3] = bytes((p[2], p[1], p[0]))
            elif bits == 32:
                row[4 * x:4 * x + 4] = bytes((p[2], p[1], p[0], p[3] if len(p) > 3 else 255))
            else:
                i = index[p[:3]]
                if bits == 8:
                    row[x] = i
                elif bits == 4:
                    row[x >> 1] |= i << (0 if x & 1 else 4)
                else:
                    row[x >> 3] |= i << (7 - (x & 7))
        rows.append(bytes(row))
    return rows


def bmp_file(info, table_bytes, pixel_bytes):
    off = 14 + len(info) + len(table_bytes)
    return b"BM" + le32(off + len(pixel_bytes)) + le32(0) + le32(off) + info + table_bytes + pixel_bytes


def info_header(size, w, h, bits, compression=0, image_size=0, colours=0, masks=None, ppm=2835):
    hdr = le32(size) + le32(w) + le32(h) + le16(1) + le16(bits) + le32(compression) + le32(image_size)
    hdr += le32(ppm) + le32(ppm) + le32(colours) + le32(0)
    if size > 40:
        m = masks or (0, 0, 0, 0)
        hdr += le32(m[0]) + le32(m[1]) + le32(m[2]) + le32(m[3] if len(m) > 3 else 0)
        hdr += bytes(size - len(hdr))
    return hdr


def table_bytes(table):
    return b"".join(bytes((c[2], c[1], c[0], 0)) for c in table)


def make_bmps():
    src = picture(13, 7)
    src.save(path("src.ppm"))
    pal16 = palette_picture(13, 7, 16)
    pal16.save(path("pal16.ppm"))
    pal256 = palette_picture(13, 7, 200)
    pal256.save(path("pal256.ppm"))
    bilevel(13, 7).save(path("bw.ppm"))
    run("ppmtobmp -bpp 1 bw.ppm > bmp_nb1.bmp 2>/dev/null")
    run("ppmtobmp -bpp 4 pal16.ppm > bmp_nb4.bmp 2>/dev/null")
    run("ppmtobmp -bpp 8 pal256.ppm > bmp_nb8.bmp 2>/dev/null")
    run("ppmtobmp -bpp 24 src.ppm > bmp_nb24.bmp 2>/dev/null")
    run("ppmtobmp -os2 -bpp 1 bw.ppm > bmp_os2_1.bmp 2>/dev/null")
    run("ppmtobmp -os2 -bpp 4 pal16.ppm > bmp_os2_4.bmp 2>/dev/null")
    run("ppmtobmp -os2 -bpp 8 pal256.ppm > bmp_os2_8.bmp 2>/dev/null")
    run("ppmtobmp -os2 -bpp 24 src.ppm > bmp_os2_24.bmp 2>/dev/null")
    run("convert src.ppm -define bmp:format=bmp2 bmp_im2_24.bmp")
    run("convert src.ppm -define bmp:format=bmp3 bmp_im3_24.bmp")
    run("convert src.ppm -define bmp:format=bmp4 bmp_im4_24.bmp")
    run("convert pal256.ppm -type Palette -define bmp:format=bmp3 -compress RLE bmp_im3_rle8.bmp")
    run("convert src.ppm -define bmp:subtype=RGB565 bmp_im_565.bmp")
    run("convert src.ppm -define bmp:subtype=RGB555 bmp_im_555.bmp")
    rgba_picture(13, 7).save(path("rgba.png"))
    run("convert rgba.png -define bmp:format=bmp4 bmp_im4_argb32.bmp")
    run("convert rgba.png -define bmp:format=bmp3 -define bmp3:alpha=true bmp_im3_argb32.bmp")
    run("convert rgba.png bmp_im5_argb32.bmp")

    # Hand-laid: top-down 24 and 32 bits, a 124-byte header with an 8-bit table, 565 in a 40-byte
    # header with masks after it, RLE4.
    w, h = src.size
    rows = dib_rows(src, 24)
    data = b"".join(rows)  # top row first
    open(path("bmp_topdown24.bmp"), "wb").write(bmp_file(info_header(40, w, -h, 24), b"", data))
    rgba = rgba_picture(13, 7)
    rows = dib_rows(rgba, 32)
    open(path("bmp_topdown32a.bmp"), "wb").write(bmp_file(info_header(40, w, -h, 32), b"", b"".join(rows)))
    table = sorted(set(pal256.getdata()))
    rows = dib_rows(pal256, 8, table)
    open(path("bmp_v5_8.bmp"), "wb").write(
        bmp_file(info_header(124, w, h, 8, colours=len(table)), table_bytes(table), b"".join(reversed(rows))))
    # 565 with the masks after a 40-byte header.
    px = src.load()
    rowlen = ((w * 16 + 31) // 32) * 4
    raw = b""
    for y in reversed(range(h)):
        row = bytearray(rowlen)
        for x in range(w):
            r, g, b = px[x, y]
            struct.pack_into("<H", row, 2 * x, ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3))
        raw += bytes(row)
    info = info_header(40, w, h, 16, compression=3)
    masks = le32(0xF800) + le32(0x07E0) + le32(0x001F)
    open(path("bmp_565_40.bmp"), "wb").write(bmp_file(info, masks, raw))
    # RLE4: runs, an odd absolute run with its pad, end of line and end of bitmap.
    table16 = sorted(set(pal16.getdata()))
    pxi = pal16.load()
    enc = b""
    for y in reversed(range(h)):
        idx = [table16.index(pxi[x, y]) for x in range(w)]
        # First 5 pixels as an absolute run, then runs of two alternating nibbles.
        enc += bytes((0, 5)) + bytes(((idx[0] << 4) | idx[1], (idx[2] << 4) | idx[3], idx[4] << 4)) + b"\0"
        x = 5
        while x < w:
            n = min(2, w - x)
            hi = idx[x]
            lo = idx[x + 1] if n == 2 else 0
            enc += bytes((n, (hi << 4) | lo))
            x += n
        enc += b"\0\0"
    enc += b"\0\1"
    info = info_header(40, w, h, 4, compression=2, image_size=len(enc), colours=len(table16))
    open(path("bmp_rle4.bmp"), "wb").write(bmp_file(info, table_bytes(table16), enc))
    make_bmp_colours()


def two_colour(w, h, colours):
    """A picture of two colours in a pattern that uses both on every row."""
    im = Image.new("RGB", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = colours[1 if (x * 7 + y * 3 + x * y) % 5 < 2 else 0]
    return im


def widen(v, bits):
    """A channel of bits bits widened to 8 by repeating its bits (0 stays 0, the top value is 255)."""
    out, shift = 0, 8 - bits
    while shift > -bits:
        out |= v << shift if shift >= 0 else v >> -shift
        shift -= bits
    return out & 255


def field_pixels(im, bits, masks):
    """Bottom-up rows of an RGBA picture packed into 16- or 32-bit pixels by the masks (red, green,
    blue, alpha), and the RGBA bytes (rows top first) that the masks keep, each channel widened."""
    w, h = im.size
    px = im.load()
    rowlen = ((w * bits + 31) // 32) * 4
    rows, expected = [], bytearray()
    for y in range(h):
        row = bytearray(rowlen)
        for x in range(w):
            value = 0
            for k, m in enumerate(masks):
                if not m:
                    expected.append(255)
                    continue
                shift = (m & -m).bit_length() - 1
                width = bin(m).count("1")
                v = px[x, y][k] >> max(8 - width, 0)  # the top bits of the sample, at most the field
                if width > 8:
                    v = (v << (width - 8)) | (v >> (16 - width)) if width < 16 else v * 257
                value |= (v << shift) & m
                kept = v >> max(width - 8, 0)
                expected.append(widen(kept, min(width, 8)))
            struct.pack_into("<H" if bits == 16 else "<I", row, x * bits // 8, value)
        rows.append(bytes(row))
    return b"".join(reversed(rows)), bytes(expected)


def make_bmp_colours():
    """1-bit colour tables, and 16- and 32-bit bit fields in other orders and widths, with alpha."""
    w, h = 13, 7
    for name, colours, table in (("bmp_1_colours.bmp", [(20, 40, 230), (30, 200, 60)], None),
                                 ("bmp_1_wb.bmp", [(255, 255, 255), (0, 0, 0)], None),
                                 ("bmp_1_one.bmp", [(250, 250, 250), (0, 0, 0)], [(250, 250, 250)])):
        im = two_colour(w, h, colours)
        table = table or colours
        rows = dib_rows(im, 1, colours)
        open(path(name), "wb").write(
            bmp_file(info_header(40, w, h, 1, colours=len(table)), table_bytes(table), b"".join(reversed(rows))))
    # 5-6-5 with its masks after a 40-byte header and then a colour table of 16 entries.
    src = rgba_picture(w, h)
    data, _ = field_pixels(src, 16, (0xF800, 0x07E0, 0x001F, 0))
    masks = b"".join(le32(m) for m in (0xF800, 0x07E0, 0x001F))
    table = [(i * 16, 255 - i * 16, i) for i in range(16)]
    open(path("bmp_565_table.bmp"), "wb").write(
        bmp_file(info_header(40, w, h, 16, compression=3, colours=16), masks + table_bytes(table), data))
    # Bit fields: (file, header size, bits, masks red, green, blue, alpha). The first ones Pillow
    # reads; the expected pixels of all are written beside them.
    for name, size, bits, masks in (
            ("bmp_bf_xbgr32.bmp", 108, 32, (0xFF000000, 0xFF0000, 0xFF00, 0)),
            ("bmp_bf_abgr32.bmp", 108, 32, (0xFF000000, 0xFF0000, 0xFF00, 0xFF)),
            ("bmp_bf_rgba32.bmp", 124, 32, (0xFF, 0xFF00, 0xFF0000, 0xFF000000)),
            ("bmp_bf_bgrx32.bmp", 40, 32, (0xFF0000, 0xFF00, 0xFF)),
            ("bmp_bf_4444.bmp", 108, 16, (0x0F00, 0x00F0, 0x000F, 0xF000)),
            ("bmp_bf_1555.bmp", 56, 16, (0x7C00, 0x03E0, 0x001F, 0x8000)),
            ("bmp_bf_10_10_10_2.bmp", 124, 32, (0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000)),
            ("bmp_bf_332.bmp", 108, 16, (0xE0, 0x1C, 0x03, 0)),
    ):
        data, expected = field_pixels(src, bits, masks + (0,) * (4 - len(masks)))
        if size == 40:
            # The fourth byte is not alpha without an alpha mask: fill it with noise.
            data = bytes(b if i % 4 != 3 else (i * 37) & 255 for i, b in enumerate(data))
            info = info_header(40, w, h, bits, compression=3)
            extra = b"".join(le32(m) for m in masks)
        else:
            info = info_header(size, w, h, bits, compression=3, masks=masks)
            extra = b""
        open(path(name), "wb").write(bmp_file(info, extra, data))
        open(path(name[:-4] + ".rgba"), "wb").write(expected)
    # The four masks after a 40-byte header (compression 6), alpha in the low byte.
    masks = (0xFF00, 0xFF0000, 0xFF000000, 0xFF)
    data, expected = field_pixels(src, 32, masks)
    open(path("bmp_bf_alphafields.bmp"), "wb").write(
        bmp_file(info_header(40, w, h, 32, compression=6), b"".join(le32(m) for m in masks), data))
    open(path("bmp_bf_alphafields.rgba"), "wb").write(expected)
    # Alpha bytes that are 0 everywhere: an opaque image.
    opaque = src.copy()
    opaque.putalpha(0)
    data, _ = field_pixels(opaque, 32, (0xFF0000, 0xFF00, 0xFF, 0xFF000000))
    open(path("bmp_bf_alpha0.bmp"), "wb").write(
        bmp_file(info_header(108, w, h, 32, compression=3, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)), b"", data))


# --------------------------------------------------------------------------------------------
# ICO and CUR


def icon_entry_bmp(im, bits, and_mask, table=None):
    """BITMAPINFOHEADER of doubled height, colour table, XOR rows, AND rows (bottom up)."""
    w, h = im.size
    hdr = info_header(40, w, 2 * h, bits, ppm=0)
    tb = table_bytes(table + [(0, 0, 0)] * ((1 << bits) - len(table))) if bits <= 8 else b""
    xor = b"".join(reversed(dib_rows(im, bits, table)))
    andlen = ((w + 31) // 32) * 4
    and_rows = b""
    for y in reversed(range(h)):
        row = bytearray(andlen)
        for x in range(w):
            if and_mask(x, y):
                row[x >> 3] |= 0x80 >> (x & 7)
        and_rows += bytes(row)
    return hdr + tb + xor + and_rows


def icon_file(kind, entries):
    """entries: (width byte, height byte, colours, word1, word2, data)."""
    out = le16(0) + le16(kind) + le16(len(entries))
    offset = 6 + 16 * len(entries)
    body = b""
    for wb, hb, colours, w1, w2, data in entries:
        out += bytes((wb, hb, colours, 0)) + le16(w1) + le16(w2) + le32(len(data)) + le32(offset + len(body))
        body += data
    return out + body


def make_icons():
    ring = lambda x, y: (x - 8) ** 2 + (y - 8) ** 2 > 49
    corner = lambda x, y: x + y < 5
    bw = bilevel(16, 16)
    p16 = palette_picture(16, 16, 16, 2)
    p256 = palette_picture(16, 16, 150, 3)
    col = picture(16, 16, 4)
    t2 = [(0, 0, 0), (255, 255, 255)]
    t16 = sorted(set(p16.getdata()))
    t256 = sorted(set(p256.getdata()))
    e1 = icon_entry_bmp(bw, 1, ring, t2)
    # 1 bit in two colours, and in white then black.
    tc = [(20, 40, 230), (250, 220, 30)]
    e1c = icon_entry_bmp(two_colour(16, 16, tc), 1, ring, tc)
    twb = [(255, 255, 255), (0, 0, 0)]
    e1wb = icon_entry_bmp(two_colour(16, 16, twb), 1, ring, twb)
    e4 = icon_entry_bmp(p16, 4, ring, t16)
    e8 = icon_entry_bmp(p256, 8, corner, t256)
    e24 = icon_entry_bmp(col, 24, ring)
    rgba = rgba_picture(16, 16)
    e32 = icon_entry_bmp(rgba, 32, lambda x, y: False)
    # 32 bits whose alpha bytes are all 0: the AND mask gives the transparency.
    e32z = icon_entry_bmp(col.convert("RGBA").point(lambda v: v), 32, ring)
    e32z = e32z[:40] + bytes(b if (i % 4) != 3 else 0 for i, b in enumerate(e32z[40:40 + 16 * 16 * 4])) + \
        e32z[40 + 16 * 16 * 4:]
    # An odd width 4-bit entry (9 x 16).
    p16o = palette_picture(9, 16, 16, 5)
    t16o = sorted(set(p16o.getdata()))
    e4odd = icon_entry_bmp(p16o, 4, corner, t16o)
    png = io.BytesIO()
    rgba.save(png, "PNG")
    for name, entry, bits, colours, w in (("ico_1.ico", e1, 1, 2, 16), ("ico_1_colours.ico", e1c, 1, 2, 16),
                                          ("ico_1_wb.ico", e1wb, 1, 2, 16), ("ico_4.ico", e4, 4, 16, 16),
                                          ("ico_8.ico", e8, 8, 0, 16), ("ico_24.ico", e24, 24, 0, 16),
                                          ("ico_32.ico", e32, 32, 0, 16), ("ico_32_and.ico", e32z, 32, 0, 16),
                                          ("ico_4_odd.ico", e4odd, 4, 16, 9)):
        open(path(name), "wb").write(icon_file(1, [(w, 16, colours, 1, bits, entry)]))
    # Several entries: a PNG one first (as modern icons list their 256-pixel image), then bitmaps.
    open(path("ico_multi.ico"), "wb").write(icon_file(1, [
        (0, 0, 0, 1, 32, png.getvalue()), (16, 16, 16, 1, 4, e4), (16, 16, 0, 1, 24, e24)]))
    # A 256-pixel bitmap entry (size bytes 0) listed before a 16-pixel one.
    big = bilevel(256, 256)
    e256 = icon_entry_bmp(big, 1, lambda x, y: x < 8, t2)
    open(path("ico_256bmp.ico"), "wb").write(icon_file(1, [(0, 0, 2, 1, 1, e256), (16, 16, 0, 1, 24, e24)]))
    # Cursors: hotspots in the entry, 1 and 8 bits; a 2-colour entry over an 8-bit bitmap.
    open(path("cur_1.cur"), "wb").write(icon_file(2, [(16, 16, 2, 3, 5, e1)]))
    open(path("cur_8.cur"), "wb").write(icon_file(2, [(16, 16, 0, 7, 9, e8)]))
    open(path("cur_1_colours.cur"), "wb").write(icon_file(2, [(16, 16, 2, 4, 6, e1c)]))
    open(path("cur_bad2col.cur"), "wb").write(icon_file(2, [(16, 16, 2, 1, 1, e8)]))


# --------------------------------------------------------------------------------------------
# PNM and WBMP


def plain_copy(raw_name, plain_name):
    """The plain twin of an 8-bit raw P5 or P6 file."""
    data = open(path(raw_name), "rb").read()
    fields = data.split(b"\n", 3)
    magic, size, maxval, raster = fields[0], fields[1], fields[2], fields[3]
    plain = b"P2" if magic == b"P5" else b"P3"
    text = b" ".join(str(v).encode() for v in raster)
    open(path(plain_name), "wb").write(plain + b"\n" + size + b"\n" + maxval + b"\n" + text + b"\n")


def make_pnm():
    for w in (1, 8, 9):
        src = picture(w, 3, w)
        src.save(path("pnm_src_%d.ppm" % w))
        run("ppmtopgm pnm_src_%d.ppm > pnm_srcg_%d.pgm" % (w, w))
        run("pgmtopbm -threshold pnm_srcg_%d.pgm > pnm_%d_P4_1.pbm" % (w, w))
        run("pnmtoplainpnm pnm_%d_P4_1.pbm > pnm_%d_P1_1.pbm" % (w, w))
        for maxval in (1, 15, 100, 255, 1023, 65535):
            run("pamdepth %d pnm_srcg_%d.pgm > pnm_%d_P5_%d.pgm" % (maxval, w, w, maxval))
            run("pamdepth %d pnm_src_%d.ppm > pnm_%d_P6_%d.ppm" % (maxval, w, w, maxval))
            if maxval == 1:
                # netpbm writes a plain grey map of maxval 1 as a plain bitmap: laid out here.
                plain_copy("pnm_%d_P5_1.pgm" % w, "pnm_%d_P2_1.pgm" % w)
                plain_copy("pnm_%d_P6_1.ppm" % w, "pnm_%d_P3_1.ppm" % w)
                continue
            run("pnmtoplainpnm pnm_%d_P5_%d.pgm > pnm_%d_P2_%d.pgm" % (w, maxval, w, maxval))
            run("pnmtoplainpnm pnm_%d_P6_%d.ppm > pnm_%d_P3_%d.ppm" % (w, maxval, w, maxval))
        os.remove(path("pnm_src_%d.ppm" % w))
        os.remove(path("pnm_srcg_%d.pgm" % w))
    # Comments anywhere and odd whitespace.
    open(path("pnm_comments.pgm"), "wb").write(
        b"P2 #a\n# first \n3\t#second comment\n\r1 # third\n15\n0\n7   15\n")
    open(path("pnm_plainbits.pbm"), "wb").write(b"P1 9 2 101010101000000001")


def make_wbmp():
    for w in (1, 8, 9, 300):
        bilevel(w, 5).convert("1").save(path("wbmp_src_%d.pbm" % w))
        run("pbmtowbmp wbmp_src_%d.pbm > wbmp_%d.wbmp" % (w, w))
        os.remove(path("wbmp_src_%d.pbm" % w))


# --------------------------------------------------------------------------------------------
# PCX and DCX


def make_pcx():
    src = picture(13, 7)
    src.save(path("src.ppm"))
    run("ppmtopcx -24bit src.ppm > pcx_24.pcx 2>/dev/null")
    run("ppmtopcx -8bit pal256.ppm > pcx_8.pcx 2>/dev/null")
    run("ppmtopcx pal16.ppm > pcx_4planes.pcx 2>/dev/null")
    run("ppmtopcx -packed pal16.ppm > pcx_4packed.pcx 2>/dev/null")
    run("ppmtopcx bw.ppm > pcx_1.pcx 2>/dev/null")
    run("convert src.ppm pcx_im24.pcx")
    run("convert pal256.ppm -type Palette pcx_im8.pcx")
    run("convert bw.ppm -monochrome pcx_im1.pcx")
    # A 150 x 0 dpi header and a 150 x 200 one (the resolution fields at 12 and 14).
    b = bytearray(open(path("pcx_8.pcx"), "rb").read())
    struct.pack_into("<HH", b, 12, 150, 0)
    open(path("pcx_dpi150_0.pcx"), "wb").write(b)
    struct.pack_into("<HH", b, 12, 150, 200)
    open(path("pcx_dpi150_200.pcx"), "wb").write(b)
    # The 256-colour palette without its marker byte.
    b = bytearray(open(path("pcx_8.pcx"), "rb").read())
    b[-769] = 0
    open(path("pcx_8_nomarker.pcx"), "wb").write(b)
    run("convert pcx_24.pcx pcx_8.pcx pcx_1.pcx dcx_3.dcx")
    # One plane of 1 bit under other header palettes: two colours, white then black, none (zeros).
    b = bytearray(open(path("pcx_1.pcx"), "rb").read())
    for name, pal in (("pcx_1_colours.pcx", (20, 40, 230, 30, 200, 60)), ("pcx_1_wb.pcx", (255,) * 3 + (0,) * 3),
                      ("pcx_1_nopal.pcx", (0,) * 6)):
        b[16:22] = bytes(pal)
        open(path(name), "wb").write(b)


def main():
    os.makedirs(OUT, exist_ok=True)
    make_bmps()
    make_icons()
    make_pnm()
    make_wbmp()
    make_pcx()
    for f in ("rgba.png",):
        os.remove(path(f))


if __name__ == "__main__":
    sys.exit(main())
