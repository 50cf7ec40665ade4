#!/usr/bin/python3
"""Writes the orientation fixtures of the load tests into the folder given: small pictures without
symmetry stored with each EXIF/TIFF orientation 1..8, and what Pillow shows of them upright.

  o<N>.jpg            13 x 7 colour JPEG with an EXIF block of orientation N
  <mode>-o<N>.tif     13 x 7 TIFF page with tag 274 = N and 200 x 100 dots per inch, for the
                      modes 1 (Group 4), L, RGB (LZW), RGBA, P
  pages.tif           two RGB pages, orientations 6 and 3
Beside each picture (each page of pages.tif: pages.tif.<i>) a file .rgba: the width and height
(two little-endian 32-bit numbers) and the upright pixels as RGBA bytes, as Pillow decodes the
stored picture and turns it by the orientation table (ImageOps.exif_transpose's).
Run: /usr/bin/python3 tests/data/make_orientation_fixtures.py FOLDER
"""
import os
import shutil
import struct
import subprocess
import sys

from PIL import Image, ImageOps

W, H = 13, 7


def picture(mode):
    im = Image.new("RGBA", (W, H))
    im.putdata([(x * 19, y * 36, (x * y * 7) & 255, 255 - x * 3 - y * 20) for y in range(H) for x in range(W)])
    if mode == "1":
        # A pattern that a wrong turn or mirror cannot keep.
        bw = Image.new("1", (W, H))
        bw.putdata([255 if (x * x + 3 * y) % 5 < 2 or (x == 0 and y == 0) else 0 for y in range(H) for x in range(W)])
        return bw
    if mode == "P":
        return im.convert("RGB").quantize(16)
    return im.convert(mode)


# The EXIF/TIFF orientation table, as ImageOps.exif_transpose applies it.
TURN = {2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180, 4: Image.Transpose.FLIP_TOP_BOTTOM,
        5: Image.Transpose.TRANSPOSE, 6: Image.Transpose.ROTATE_270, 7: Image.Transpose.TRANSVERSE,
        8: Image.Transpose.ROTATE_90}


def upright_tiff(path, out):
    """A one-page TIFF upright. Pillow versions differ in whether loading a TIFF already turns it by
    its tag, so the page is read from a copy whose tag says 1 (libtiff's tiffset) and turned by the
    table after."""
    with Image.open(path) as im:
        n = im.tag_v2.get(274, 1)
    plain = os.path.join(out, "plain.tif")
    shutil.copyfile(path, plain)
    subprocess.run(["tiffset", "-s", "274", "1", plain], check=True)
    with Image.open(plain) as im:
        im.load()
        result = im.transpose(TURN[n]) if n in TURN else im.copy()
    os.remove(plain)
    return result


def expected(im, path):
    up = im.convert("RGBA")
    with open(path, "wb") as f:
        f.write(struct.pack("<II", up.width, up.height) + up.tobytes())


def main(out):
    os.makedirs(out, exist_ok=True)
    for n in range(1, 9):
        exif = Image.Exif()
        exif[274] = n
        path = os.path.join(out, "o%d.jpg" % n)
        picture("RGB").save(path, quality=100, subsampling=0, exif=exif.tobytes())
        with Image.open(path) as im:
            expected(ImageOps.exif_transpose(im), path + ".rgba")
        for mode, compression in (("1", "group4"), ("L", None), ("RGB", "tiff_lzw"), ("RGBA", None), ("P", None)):
            path = os.path.join(out, "%s-o%d.tif" % (mode, n))
            picture(mode).save(path, compression=compression, dpi=(200, 100), tiffinfo={274: n})
            expected(upright_tiff(path, out), path + ".rgba")
    path = os.path.join(out, "pages.tif")
    first = picture("RGB")
    second = picture("RGB").transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    first.save(path, save_all=True, append_images=[second], tiffinfo={274: 6})
    subprocess.run(["tiffset", "-d", "1", "-s", "274", "3", path], check=True)
    for i in range(2):
        # Each page by itself (libtiff's tiffcp keeps its tags), read as a one-page file.
        single = os.path.join(out, "page%d.tif" % i)
        subprocess.run(["tiffcp", "%s,%d" % (path, i), single], check=True)
        expected(upright_tiff(single, out), "%s.%d.rgba" % (path, i))
        os.remove(single)

if __name__ == "__main__":
    main(sys.argv[1])
