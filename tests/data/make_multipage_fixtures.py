#!/usr/bin/python3
"""Animated GIFs, a multipage TIFF and a multipage PCX (DCX) for the multipage loaders, and what
independent decoders make of them.

  make_multipage_fixtures.py make DIR      writes the fixtures into DIR
  make_multipage_fixtures.py expect GIF DIR writes, for every frame i of GIF, DIR/pil-i.rgba (Pillow's
                                           seek(i)) and DIR/im-i.rgba (ImageMagick's -coalesce):
                                           width and height as two little-endian 32-bit numbers,
                                           then the RGBA rows
"""
import io
import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw


def palette_image(size, colours, draw):
    im = Image.new("P", size, 0)
    pal = []
    for c in colours:
        pal += list(c)
    im.putpalette(pal + [0] * (768 - len(pal)))
    draw(ImageDraw.Draw(im))
    return im


def lzw_codes(pixels, min_code_size):
    """GIF LZW data that never grows the code width: a clear code before every two pixels."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    width = min_code_size + 1
    codes = []
    for i in range(0, len(pixels), 2):
        codes.append(clear)
        codes += pixels[i:i + 2]
    codes.append(end)
    acc, nbits, out = 0, 0, bytearray()
    for c in codes:
        acc |= c << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        out.append(acc & 0xFF)
    blocks = bytearray([min_code_size])
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b"\x00")


def hand_gif(screen, palette, frames):
    """frames: (x, y, w, h, disposal, transparent index or None, pixel indexes)."""
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", screen[0], screen[1], 0xF1, 0, 0)  # 4-entry global palette
    for c in palette:
        data += bytes(c)
    for (x, y, w, h, disposal, transp, px) in frames:
        flags = (disposal << 2) | (1 if transp is not None else 0)
        data += b"\x21\xF9\x04" + bytes([flags]) + struct.pack("<H", 10) + bytes([transp or 0]) + b"\x00"
        data += b"\x2C" + struct.pack("<HHHHB", x, y, w, h, 0)
        data += lzw_codes(px, 2)
    return bytes(data + b"\x3B")


def make(out):
    os.makedirs(out, exist_ok=True)
    colours = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    # Each disposal, with transparency (index 0) and frames cropped to what changed (offsets).
    f0 = palette_image((8, 6), colours, lambda d: (d.rectangle([0, 0, 7, 5], fill=1), d.rectangle([1, 1, 2, 2], fill=0)))
    f1 = palette_image((8, 6), colours, lambda d: d.rectangle([2, 1, 5, 3], fill=2))
    f2 = palette_image((8, 6), colours, lambda d: d.rectangle([4, 2, 7, 4], fill=3))
    f3 = palette_image((8, 6), colours, lambda d: d.point([(0, 5)], fill=4))
    f0.save(os.path.join(out, "disposals.gif"), save_all=True, append_images=[f1, f2, f3], disposal=[1, 3, 2, 1],
            transparency=0, duration=10, loop=0, optimize=False)
    # Interlaced frames with palettes of their own.
    a = palette_image((20, 18), [(10, 20, 30), (200, 100, 50)], lambda d: d.ellipse([2, 2, 17, 15], fill=1))
    b = palette_image((20, 18), [(90, 90, 200), (5, 250, 5), (255, 255, 0)],
                      lambda d: (d.rectangle([0, 0, 19, 17], fill=0), d.line([0, 0, 19, 17], fill=1, width=3),
                                 d.rectangle([12, 3, 16, 8], fill=2)))
    a.save(os.path.join(out, "interlaced.gif"), save_all=True, append_images=[b], interlace=True, duration=10,
           optimize=False)
    # A frame sticking out of the 4 x 4 logical screen, and a restore-to-previous frame.
    pal = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]
    with open(os.path.join(out, "stickout.gif"), "wb") as f:
        f.write(hand_gif((4, 4), pal, [
            (0, 0, 4, 4, 1, None, [1] * 16),
            (1, 1, 2, 2, 3, None, [3] * 4),            # restore to previous
            (2, 2, 4, 4, 1, 0, [2] * 15 + [0]),        # sticks out; its last pixel transparent
        ]))
    # A truncated last frame: noise so that its data is long, cut in the middle.
    noise = palette_image((8, 6), colours, lambda d: None)
    noise.putdata([(i * 7 + i // 3) % 5 for i in range(48)])
    tmp = os.path.join(out, "full.gif")
    f0.save(tmp, save_all=True, append_images=[f1, noise], duration=10, optimize=False)
    data = open(tmp, "rb").read()
    os.remove(tmp)
    with open(os.path.join(out, "truncated.gif"), "wb") as f:
        f.write(data[:len(data) - 12])
    # Three TIFF pages of widths 20, 21 and 22.
    pages = []
    for i, w in enumerate((20, 21, 22)):
        p = os.path.join(out, "page%d.tif" % i)
        Image.new("RGB", (w, 8), (40 * i, 100, 200 - 30 * i)).save(p)
        pages.append(p)
    subprocess.check_call(["tiffcp"] + pages + [os.path.join(out, "pages.tif")])
    for p in pages:
        os.remove(p)
    # The same three colours as a three-frame GIF.
    frames = [Image.new("RGB", (20, 8), (40 * i, 100, 200 - 30 * i)).convert("P") for i in range(3)]
    frames[0].save(os.path.join(out, "three.gif"), save_all=True, append_images=frames[1:], duration=10,
                   optimize=False)
    # The same three pages as a three-page DCX: PCX pages written by Pillow behind the page table.
    make_dcx(os.path.join(out, "fax.dcx"), [Image.new("RGB", (w, 8), (40 * i, 100, 200 - 30 * i))
                                            for i, w in enumerate((20, 21, 22))])


def make_dcx(path, images):
    """A DCX file: the magic, the page offsets ended by 0, then each page as a PCX file. Pillow must
    read it back as the same pages."""
    pcx = []
    for im in images:
        buf = io.BytesIO()
        im.save(buf, format="PCX")
        pcx.append(buf.getvalue())
    offset = 4 + 4 * (len(pcx) + 1)
    table = b""
    for data in pcx:
        table += struct.pack("<I", offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 987654321) + table + struct.pack("<I", 0) + b"".join(pcx))
    dcx = Image.open(path)
    assert dcx.format == "DCX" and dcx.n_frames == len(images), path
    for i, im in enumerate(images):
        dcx.seek(i)
        assert dcx.convert("RGB").tobytes() == im.tobytes(), (path, i)


def write_rgba(path, im):
    im = im.convert("RGBA")
    with open(path, "wb") as f:
        f.write(struct.pack("<ii", im.size[0], im.size[1]) + im.tobytes())


def expect(gif, out):
    os.makedirs(out, exist_ok=True)
    im = Image.open(gif)
    for i in range(im.n_frames):
        im.seek(i)
        write_rgba(os.path.join(out, "pil-%d.rgba" % i), im)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.check_call(["convert", gif, "-coalesce", os.path.join(tmp, "f-%d.png")])
        for i in range(im.n_frames):
            write_rgba(os.path.join(out, "im-%d.rgba" % i), Image.open(os.path.join(tmp, "f-%d.png" % i)))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        expect(sys.argv[2], sys.argv[3])
