#!/usr/bin/python3
"""Makes the PNG and GIF fixtures of the codec tests, with the reference decodings.

Usage: make_gifpng_fixtures.py OUTDIR

PNG files are written by a small writer below (every colour type, bit depth, tRNS and Adam7
layout, which Pillow cannot all write) and, for the metadata case, by Pillow. GIF files are written
by a small writer with a literal-only LZW coder (exact block layouts: tables, interlace, comments,
out-of-range indexes, cut data) and one animation by Pillow.

References, decoded by Pillow:
  NAME.rgba          the image as Pillow's convert("RGBA") (16-bit grey: the high byte of each sample)
  NAME.native        P: the indexes; L: the bytes; 16-bit grey: little-endian samples
  NAME.fI.rgba       GIF frame I alone, before composition: a one-frame copy decoded by Pillow
  NAME.cI.rgba       GIF frame I as the animation shows it, composed by Pillow on the logical screen
  NAME.fI.giftopnm.rgb, .alpha   GIF frame I by giftopnm (netpbm) as RGB bytes, and its transparency
                     (-alphaout) as grey bytes, when giftopnm reads the frame
manifest.txt, one line per file:
  png NAME WIDTH HEIGHT COLORTYPE BITDEPTH INTERLACED TRNS
  gif NAME FRAMES(Pillow n_frames) DECODABLE_FRAMES
"""
import os
import random
import struct
import subprocess
import sys
import zlib

from PIL import Image, PngImagePlugin

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
manifest = []


def path(name):
    return os.path.join(OUT, name)


# ---------------------------------------------------------------------------------------------
# PNG

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def pack_row(pixels, bd):
    """pixels: flat list of samples."""
    if bd == 16:
        return b"".join(struct.pack(">H", s) for s in pixels)
    if bd == 8:
        return bytes(pixels)
    out, acc, n = bytearray(), 0, 0
    for s in pixels:
        acc = (acc << bd) | s
        n += bd
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


def png_bytes(w, h, ct, bd, px, interlace, plte=None, trns=None, extra=b""):
    """px[y][x] is a tuple of samples."""
    raw = bytearray()
    if interlace:
        for x0, y0, dx, dy in ADAM7:
            xs = list(range(x0, w, dx))
            if not xs:
                continue
            for y in range(y0, h, dy):
                raw += b"\0" + pack_row([s for x in xs for s in px[y][x]], bd)
    else:
        for y in range(h):
            raw += b"\0" + pack_row([s for x in range(w) for s in px[y][x]], bd)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, bd, ct, 0, 0, 1 if interlace else 0))
    if plte is not None:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in plte))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += extra + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    return out


def pillow_refs(name, fname):
    im = Image.open(path(fname))
    im.load()
    if im.mode in ("I", "I;16", "I;16B"):
        vals = list(im.getdata())
        hi = bytes(min(max(v, 0), 65535) >> 8 for v in vals)
        rgba = Image.frombytes("L", im.size, hi).convert("RGBA").tobytes()
        native = b"".join(struct.pack("<H", min(max(v, 0), 65535)) for v in vals)
    else:
        rgba = im.convert("RGBA").tobytes()
        native = im.tobytes() if im.mode in ("P", "L") else b""
    open(path(name + ".rgba"), "wb").write(rgba)
    if native:
        open(path(name + ".native"), "wb").write(native)


def png_case(name, ct, bd, interlace, trns=False, w=13, h=11, seed=1, palette_size=None, extra=b"", plte=None):
    rnd = random.Random(seed)
    maxv = (1 << bd) - 1
    trns_bytes = None
    if ct == 3:
        n = len(plte) if plte else palette_size or (1 << bd)
        plte = plte or [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(n)]
        px = [[(rnd.randrange(n),) for x in range(w)] for y in range(h)]
        if trns:
            trns_bytes = bytes(rnd.choice([0, 90, 255]) for _ in range(max(1, n - 1)))
    else:
        c = CHANNELS[ct]
        px = [[tuple(rnd.randrange(maxv + 1) for _ in range(c)) for x in range(w)] for y in range(h)]
        if trns:
            key = px[2][3]  # a colour that occurs
            trns_bytes = b"".join(struct.pack(">H", s) for s in key)
    fname = name + ".png"
    open(path(fname), "wb").write(png_bytes(w, h, ct, bd, px, interlace, plte, trns_bytes, extra))
    pillow_refs(name, fname)
    manifest.append("png %s %d %d %d %d %d %d" % (name, w, h, ct, bd, 1 if interlace else 0, 1 if trns else 0))


for interlace in (False, True):
    suffix = "_i" if interlace else ""
    for bd in (1, 2, 4, 8, 16):
        png_case("g%d%s" % (bd, suffix), 0, bd, interlace, seed=bd)
    for bd in (1, 2, 4, 8):
        png_case("p%d%s" % (bd, suffix), 3, bd, interlace, seed=10 + bd)
        png_case("p%dt%s" % (bd, suffix), 3, bd, interlace, trns=True, seed=20 + bd)
    png_case("rgb8%s" % suffix, 2, 8, interlace, seed=31)
    png_case("rgb16%s" % suffix, 2, 16, interlace, seed=32)
    png_case("ga8%s" % suffix, 4, 8, interlace, seed=33)
    png_case("rgba8%s" % suffix, 6, 8, interlace, seed=34)
    png_case("ga16%s" % suffix, 4, 16, interlace, seed=35)
    png_case("rgba16%s" % suffix, 6, 16, interlace, seed=36)
    png_case("g8t%s" % suffix, 0, 8, interlace, trns=True, seed=37)
    # 1-bit images with tRNS: grey, and a palette of white then black (otherwise a bilevel image).
    png_case("g1t%s" % suffix, 0, 1, interlace, trns=True, seed=39)
    png_case("p1wbt%s" % suffix, 3, 1, interlace, trns=True, seed=40, plte=[(255, 255, 255), (0, 0, 0)])
    png_case("rgb8t%s" % suffix, 2, 8, interlace, trns=True, seed=38)
    # Widths that end inside a byte and Adam7 passes without pixels.
    png_case("p1w9%s" % suffix, 3, 1, interlace, w=9, h=3, seed=41)
    png_case("rgba8w1%s" % suffix, 6, 8, interlace, w=1, h=5, seed=42)

# Metadata written by Pillow: resolution in metres, texts of the three kinds.
info = PngImagePlugin.PngInfo()
info.add_text("Title", "Plain caf\xe9")
info.add_text("Comment", "Compressed " * 20, zip=True)
info.add_itxt("Author", "\u00c5sa \u2713", lang="sv", tkey="F\u00f6rfattare")
Image.new("RGB", (4, 3), (10, 20, 30)).save(path("meta72.png"), dpi=(72, 72), pnginfo=info)
Image.new("RGB", (4, 3), (10, 20, 30)).save(path("meta96.png"), dpi=(96, 96))
# pHYs without a unit (aspect ratio only), and bKGD chunks of three kinds.
rows = [[(10, 20, 30)] * 4] * 3
open(path("phys_nounit.png"), "wb").write(
    png_bytes(4, 3, 2, 8, rows, False, extra=chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 0))))
open(path("bkgd_rgb8.png"), "wb").write(
    png_bytes(4, 3, 2, 8, rows, False, extra=chunk(b"bKGD", struct.pack(">HHH", 255, 0, 0))))
rows16 = [[(1000, 2000, 3000)] * 4] * 3
open(path("bkgd_rgb16.png"), "wb").write(
    png_bytes(4, 3, 2, 16, rows16, False, extra=chunk(b"bKGD", struct.pack(">HHH", 65535, 0, 0))))
open(path("bkgd_pal.png"), "wb").write(
    png_bytes(2, 2, 3, 8, [[(0,), (1,)]] * 2, False, plte=[(1, 2, 3), (200, 100, 50)],
              extra=chunk(b"bKGD", b"\x01")))
# A 1-bit palette of one entry whose data also use index 1.
open(path("p1_one_entry.png"), "wb").write(
    png_bytes(9, 2, 3, 1, [[(x & 1,) for x in range(9)]] * 2, False, plte=[(250, 128, 7)]))
# 1-bit palettes of black and white in either order, plain and interlaced (bilevel images).
for tag, plte in (("bw", [(0, 0, 0), (255, 255, 255)]), ("wb", [(255, 255, 255), (0, 0, 0)])):
    for interlace in (False, True):
        rnd = random.Random(60)
        name = "p1%s%s" % (tag, "_i" if interlace else "")
        open(path(name + ".png"), "wb").write(
            png_bytes(11, 7, 3, 1, [[(rnd.randrange(2),) for x in range(11)] for y in range(7)], interlace, plte=plte))
        pillow_refs(name, name + ".png")
# A large enough image for the damaged-copy loop to cut inside the data.
png_case("big_rgba", 6, 8, False, w=100, h=60, seed=50)
png_case("big_p4_i", 3, 4, True, w=40, h=30, seed=51)


# ---------------------------------------------------------------------------------------------
# GIF

def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        out += bytes([len(part)]) + part
    return bytes(out) + b"\0"


def lzw_literal(indexes, min_size, end=True, tail=()):
    """LZW data of literal codes only: a Clear before the code width would grow; the codes of tail
    (at the current width) come before the End."""
    clear, eoi = 1 << min_size, (1 << min_size) + 1
    width = min_size + 1
    codes = [clear]
    run = 0
    for i in indexes:
        if run == (1 << width) - (clear + 2) - 1:
            codes.append(clear)
            run = 0
        codes.append(i)
        run += 1
    codes += tail
    if end:
        codes.append(eoi)
    acc, n, out = 0, 0, bytearray()
    for c in codes:
        acc |= c << n
        n += width
        while n >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            n -= 8
    if n:
        out.append(acc & 0xFF)
    return bytes(out)


def gif_table(colors, bits):
    t = b"".join(bytes(c) for c in colors)
    return t + b"\0" * (3 * (1 << bits) - len(t))


def gif_header(w, h, table=None, bits=1, background=0):
    flags = (0x80 | (bits - 1)) if table is not None else 0
    out = b"GIF89a" + struct.pack("<HHBBB", w, h, flags, background, 0)
    if table is not None:
        out += gif_table(table, bits)
    return out


def gce(transp=None, delay=0, disposal=0):
    flags = (disposal << 2) | (1 if transp is not None else 0)
    return b"\x21\xF9\x04" + struct.pack("<BHB", flags, delay, transp or 0) + b"\0"


def comment(*texts):
    return b"\x21\xFE" + b"".join(bytes([len(t)]) + t for t in texts) + b"\0"


def interlace_order(h):
    return [y for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(start, h, step)]


def image(w, h, px, left=0, top=0, table=None, bits=1, interlaced=False, min_size=None, data=None):
    flags = (0x80 | (bits - 1) if table is not None else 0) | (0x40 if interlaced else 0)
    out = b"\x2C" + struct.pack("<HHHHB", left, top, w, h, flags)
    if table is not None:
        out += gif_table(table, bits)
    ms = min_size or max(2, bits)
    rows = interlace_order(h) if interlaced else range(h)
    if data is None:
        data = lzw_literal([px[y][x] for y in rows for x in range(w)], ms)
    return out + bytes([ms]) + sub_blocks(data)


def pattern(w, h, n, seed):
    rnd = random.Random(seed)
    return [[rnd.randrange(n) for x in range(w)] for y in range(h)]


PAL16 = [(i * 16, 255 - i * 16, (i * 53) & 255) for i in range(16)]


def gif_blocks(data):
    """(header with screen and global table, [blocks of each frame: extensions then image])."""
    flags = data[10]
    pos = 13 + (3 * (2 << (flags & 7)) if flags & 0x80 else 0)
    head, frames, pending = data[:pos], [], b""
    while pos < len(data):
        b = data[pos]
        if b == 0x21:
            start = pos
            pos += 2
            while pos < len(data) and data[pos]:
                pos += data[pos] + 1
            pos += 1
            pending += data[start:pos]
        elif b == 0x2C:
            start = pos
            flags = data[pos + 9]
            pos += 10 + (3 * (2 << (flags & 7)) if flags & 0x80 else 0) + 1
            while pos < len(data) and data[pos]:
                pos += data[pos] + 1
            pos += 1
            frames.append(pending + data[start:pos])
            pending = b""
        elif b == 0x3B:
            break
        else:
            pos += 1
    return head, frames


def frame_refs(name, fname, decodable):
    """Each frame alone: a one-frame copy at the frame's own size, decoded by Pillow and giftopnm."""
    data = open(path(fname), "rb").read()
    head, frames = gif_blocks(data)
    for i in range(decodable):
        blocks = frames[i]
        k = 0  # the descriptor follows the frame's extensions
        while blocks[k] == 0x21:
            k += 2
            while blocks[k]:
                k += blocks[k] + 1
            k += 1
        at = k
        w, h = struct.unpack("<HH", blocks[at + 5:at + 9])
        one = bytearray(head)
        one[6:10] = struct.pack("<HH", w, h)
        desc = bytearray(blocks[at:])
        desc[1:5] = b"\0\0\0\0"
        single = bytes(one) + blocks[:at] + bytes(desc) + b";"
        sname = path("%s.f%d.gif" % (name, i))
        open(sname, "wb").write(single)
        im = Image.open(sname)
        im.load()
        open(path("%s.f%d.rgba" % (name, i)), "wb").write(im.convert("RGBA").tobytes())
        os.remove(sname)
        ppm, pgm = path("%s.f%d.pnm" % (name, i)), path("%s.f%d.alpha.pnm" % (name, i))
        with open(ppm, "wb") as out:
            r = subprocess.run(["giftopnm", "-quiet", "-image=%d" % (i + 1), "-alphaout=" + pgm, path(fname)],
                               stdout=out, stderr=subprocess.DEVNULL)
        if r.returncode == 0 and os.path.getsize(ppm) > 0:
            # giftopnm writes PBM, PGM or PPM by content: kept as plain RGB and grey bytes.
            open(path("%s.f%d.giftopnm.rgb" % (name, i)), "wb").write(Image.open(ppm).convert("RGB").tobytes())
            if os.path.exists(pgm) and os.path.getsize(pgm) > 0:
                open(path("%s.f%d.giftopnm.alpha" % (name, i)), "wb").write(Image.open(pgm).convert("L").tobytes())
        for p in (ppm, pgm):
            if os.path.exists(p):
                os.remove(p)


def gif_case(name, data, decodable=None):
    fname = name + ".gif"
    open(path(fname), "wb").write(data)
    im = Image.open(path(fname))
    n = getattr(im, "n_frames", 1)
    frame_refs(name, fname, n if decodable is None else decodable)
    manifest.append("gif %s %d %d" % (name, n, n if decodable is None else decodable))


BW, WB = [(0, 0, 0), (255, 255, 255)], [(255, 255, 255), (0, 0, 0)]
for w in (9, 17, 25):
    px = pattern(w, 5, 2, w)
    gif_case("bw%d" % w, gif_header(w, 5, BW, 1) + image(w, 5, px) + b";")
    gif_case("wb%d" % w, gif_header(w, 5, WB, 1) + image(w, 5, px) + b";")
px = pattern(21, 19, 16, 3)
gif_case("c16", gif_header(21, 19, PAL16, 4) + image(21, 19, px, bits=4) + b";")
gif_case("c16_i", gif_header(21, 19, PAL16, 4) + image(21, 19, px, bits=4, interlaced=True) + b";")
# Transparency: index 5 occurs; index 15 does not.
px5 = pattern(12, 7, 15, 4)
gif_case("transp", gif_header(12, 7, PAL16, 4) + gce(transp=5) + image(12, 7, px5, bits=4) + b";")
gif_case("transp_unused", gif_header(12, 7, PAL16, 4) + gce(transp=15) + image(12, 7, px5, bits=4) + b";")
# An animation: frames at offsets with their own delay and disposal, a local table, comments in
# several frames, and a background index.
anim = gif_header(30, 20, PAL16, 4, background=3) + comment(b"first", b"sec\0ond")
anim += gce(delay=10, disposal=1) + image(30, 20, pattern(30, 20, 16, 5), bits=4)
anim += comment(b"third") + gce(transp=2, delay=20, disposal=2)
anim += image(10, 6, pattern(10, 6, 4, 6), left=3, top=4, table=BW + [(9, 9, 9), (1, 2, 3)], bits=2)
anim += gce(delay=35, disposal=3) + b"\x21\xFF\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
anim += image(7, 9, pattern(7, 9, 16, 7), left=20, top=10, bits=4, interlaced=True) + comment(b"last") + b";"
gif_case("anim", anim)
# Trailing garbage and no trailer.
gif_case("garbage", gif_header(8, 4, PAL16, 4) + image(8, 4, pattern(8, 4, 16, 8), bits=4) +
         image(8, 4, pattern(8, 4, 16, 9), bits=4) + b"\x77garbage\x00\x01")
# Indexes 4 to 7 beyond a table of four entries (code size 3): Pillow reads them as grey levels.
gif_case("outofrange", gif_header(6, 4, [(200, 0, 0), (0, 200, 0), (0, 0, 200), (90, 90, 90)], 2) +
         image(6, 4, pattern(6, 4, 8, 10), bits=2, min_size=3) + b";")
# LZW data that stop early: no End code, and only half the pixels.
half = lzw_literal([px[y][x] for y in range(9) for x in range(21)], 4, end=False)
gif_case("lzwcut", gif_header(21, 19, PAL16, 4) + image(21, 19, px, bits=4, data=half) + b";", decodable=0)
# LZW data that go bad after nine rows (a Clear, then a code beyond the table), and a frame after it.
bad = lzw_literal([px[y][x] for y in range(9) for x in range(21)], 4, tail=[16, 3, 31])
gif_case("lzwbad", gif_header(21, 19, PAL16, 4) + image(21, 19, px, bits=4, data=bad) +
         image(5, 3, pattern(5, 3, 16, 12), bits=4) + b";", decodable=0)
# No colour table at all.
gif_case("notable", gif_header(5, 3) + image(5, 3, pattern(5, 3, 4, 11), min_size=2) + b";")
# An animation written by Pillow.
frames = [Image.new("P", (16, 12), i) for i in range(4)]
for i, f in enumerate(frames):
    f.putpalette([v for c in PAL16 for v in c])
    f.paste(i + 5, (i, i, i + 6, i + 4))
frames[0].save(path("pillow_anim.gif"), save_all=True, append_images=frames[1:], duration=50, loop=0)
gif_case("pillow_anim", open(path("pillow_anim.gif"), "rb").read())

# LZW data whose minimum code size is above 8 (codes start at 10, 11 and 12 bits).
for ms in (9, 10, 11):
    gif_case("code%d" % ms, gif_header(11, 7, PAL16, 4) + image(11, 7, pattern(11, 7, 16, 60 + ms), bits=4, min_size=ms) +
             b";")


def composed_refs(name, frames):
    """Each frame as the animation shows it, composed by Pillow on the logical screen."""
    im = Image.open(path(name + ".gif"))
    for i in range(frames):
        im.seek(i)
        open(path("%s.c%d.rgba" % (name, i)), "wb").write(im.convert("RGBA").tobytes())


# Frames smaller than the logical screen: the screen is the canvas.
gif_case("screen", gif_header(15, 10, PAL16, 4) + gce(delay=10, disposal=1) +
         image(10, 10, pattern(10, 10, 16, 70), left=2, bits=4) + gce(delay=10, disposal=1) +
         image(6, 4, pattern(6, 4, 16, 71), left=8, top=5, bits=4) + b";")
composed_refs("screen", 2)
# One frame smaller than its screen: a 75 x 50 screen with a 50 x 50 frame at x = 25, without and
# with a transparent index (6) in the frame.
one = pattern(50, 50, 16, 77)
gif_case("onescreen", gif_header(75, 50, PAL16, 4) + image(50, 50, one, left=25, bits=4) + b";")
composed_refs("onescreen", 1)
gif_case("onescreen_t", gif_header(75, 50, PAL16, 4) + gce(transp=6) + image(50, 50, one, left=25, bits=4) + b";")
composed_refs("onescreen_t", 1)
# A second frame placed far from the small screen (a canvas of their union would pass the pixel
# limit): it is clipped away.
gif_case("farframe", gif_header(4, 3, PAL16, 4) + image(4, 3, pattern(4, 3, 16, 72), bits=4) +
         image(2, 2, pattern(2, 2, 16, 73), left=32767, top=32767, bits=4) + b";")

# A middle frame whose minimum code size (12) no decoder of ours takes: it and the frames after it
# give no page.
gif_case("refused", gif_header(6, 4, PAL16, 4) + image(6, 4, pattern(6, 4, 16, 74), bits=4) +
         image(6, 4, pattern(6, 4, 16, 75), bits=4, min_size=12) + image(6, 4, pattern(6, 4, 16, 76), bits=4) + b";",
         decodable=1)

open(path("manifest.txt"), "w").write("\n".join(manifest) + "\n")
