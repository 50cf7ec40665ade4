#!/bin/sh
# Makes the TIFF reader's fixtures in tests/data/tiff/ with Pillow, libtiff's tiffcp and ImageMagick
# (and a few tag values rewritten in place where no tool writes them).
# Run from the repository root: sh tests/data/make_tiff_fixtures.sh
set -eu
out=tests/data/tiff
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

/usr/bin/python3 - "$tmp" <<'PY'
import sys, random
from PIL import Image
d = sys.argv[1]
w, h = 45, 31
random.seed(7)
rgb = Image.new("RGB", (w, h))
rgb.putdata([((x * 5 + y * 3) % 256, (x * y) % 256, (255 - y * 8 + random.randint(0, 20)) % 256)
             for y in range(h) for x in range(w)])
rgb.save(d + "/rgb.tif")
rgb.save(d + "/rgb2.tif")
rgb.transpose(Image.FLIP_LEFT_RIGHT).save(d + "/rgb3.tif")
rgb.convert("L").save(d + "/grey.tif")
bw = Image.new("1", (w, h))
bw.putdata([1 if ((x // 3 + y // 2) % 3 == 0 or random.random() < 0.2) else 0 for y in range(h) for x in range(w)])
bw.save(d + "/bw.tif")  # min-is-black
bw.save(d + "/bw.png")
Image.eval(bw.convert("L"), lambda v: 255 - v).convert("1").save(d + "/bww.tif")  # made min-is-white below
rgb.quantize(37).save(d + "/pal8.tif")
a = Image.new("L", (w, h))
a.putdata([(x * 6 + y * 2) % 256 for y in range(h) for x in range(w)])
rgba = rgb.copy(); rgba.putalpha(a)
rgba.save(d + "/rgba.tif")
rgba.save(d + "/rgba.png")
la = rgb.convert("L"); la.putalpha(a)
la.save(d + "/la.png")
cmyk = Image.new("CMYK", (w, h))
cmyk.putdata([((x * 5) % 256, (y * 7) % 256, (x * y) % 256, (x + y) % 64) for y in range(h) for x in range(w)])
cmyk.save(d + "/cmyk.tif")
PY

# Rewrites the SHORT values of a tag of directory 0 in place (the count stays).
patch_shorts() {
  /usr/bin/python3 - "$@" <<'PY'
import struct, sys
path, tag, values = sys.argv[1], int(sys.argv[2]), [int(v) for v in sys.argv[3:]]
f = bytearray(open(path, "rb").read())
e = "<" if f[:2] == b"II" else ">"
ifd = struct.unpack_from(e + "I", f, 4)[0]
for i in range(struct.unpack_from(e + "H", f, ifd)[0]):
    at = ifd + 2 + 12 * i
    t, typ, count = struct.unpack_from(e + "HHI", f, at)
    if t == tag:
        assert typ == 3 and count == len(values)
        where = at + 8 if count <= 2 else struct.unpack_from(e + "I", f, at + 8)[0]
        struct.pack_into(e + "%dH" % count, f, where, *values)
        open(path, "wb").write(f)
        sys.exit(0)
sys.exit("tag %d not found" % tag)
PY
}

t=$tmp
cp "$t/rgb.tif" "$out/rgb_none.tif"
for c in lzw lzw:2 zip zip:2 packbits jpeg; do
  n=$(echo "$c" | tr ':' '_')
  tiffcp -c "$c" "$t/rgb.tif" "$out/rgb_$n.tif"
done
tiffcp -c jpeg -r 16 "$t/rgb.tif" "$out/rgb_jpeg_strips.tif"
tiffcp -c jpeg:r "$t/rgb.tif" "$out/rgb_jpeg_rgb.tif"   # RGB samples coded without colour conversion
tiffcp -c lzw -B "$t/rgb.tif" "$out/rgb_lzw_be.tif"
tiffcp -c lzw -L "$t/rgb.tif" "$out/rgb_lzw_le.tif"
tiffcp -c lzw -r 5 "$t/rgb.tif" "$out/rgb_lzw_strips.tif"
tiffcp -c lzw -p separate "$t/rgb.tif" "$out/rgb_planar_lzw.tif"
tiffcp -c none -p separate "$t/rgb.tif" "$out/rgb_planar_none.tif"
tiffcp -c lzw:2 -t -w 16 -l 16 "$t/rgb.tif" "$out/rgb_tiled_lzw.tif"
tiffcp -c jpeg -t -w 16 -l 16 "$t/rgb.tif" "$out/rgb_tiled_jpeg.tif"
tiffcp -c zip -t -w 16 -l 16 "$t/grey.tif" "$out/grey_tiled_zip.tif"
tiffcp -c none "$t/grey.tif" "$out/grey_none.tif"
tiffcp -c lzw:2 "$t/grey.tif" "$out/grey_lzw_2.tif"
tiffcp -c packbits "$t/pal8.tif" "$out/pal8_packbits.tif"
tiffcp -c lzw "$t/rgba.tif" "$out/rgba_unassoc_lzw.tif"
tiffcp -c none "$t/cmyk.tif" "$out/cmyk_none.tif"
tiffcp -c lzw -p separate "$t/cmyk.tif" "$out/cmyk_planar_lzw.tif"
for c in none lzw packbits g3 g3:2d g4; do
  n=$(echo "$c" | tr ':' '_')
  tiffcp -c "$c" "$t/bw.tif" "$out/bw_minisblack_$n.tif"
done
tiffset -s 262 0 "$t/bww.tif"   # the inverted bits, min-is-white: the same picture
for c in none lzw packbits g3 g3:2d g4; do
  n=$(echo "$c" | tr ':' '_')
  tiffcp -c "$c" "$t/bww.tif" "$out/bw_miniswhite_$n.tif"
done
tiffcp -c g4 -f lsb2msb "$t/bww.tif" "$out/bw_g4_lsb2msb.tif"
tiffcp -c g4 -r 7 "$t/bww.tif" "$out/bw_g4_strips.tif"
tiffcp -c none -t -w 16 -l 16 "$t/bww.tif" "$out/bw_tiled.tif"
convert "$t/rgba.png" -alpha on -define tiff:alpha=associated -compress None "$out/rgba_assoc.tif"
convert "$t/la.png" -define tiff:alpha=unassociated -compress Zip "$out/greyalpha_zip.tif"
convert "$t/rgb.tif" -colorspace Gray -depth 16 -compress None "$out/grey16_none.tif"
tiffcp -B "$out/grey16_none.tif" "$out/grey16_be.tif"
convert "$t/rgb.tif" -depth 16 -compress LZW "$out/rgb16_lzw.tif"
tiffcp -c zip:2 -B "$out/rgb16_lzw.tif" "$out/rgb16_zip_2_be.tif"
convert "$t/rgb.tif" -colorspace Gray -depth 4 -compress None "$out/grey4_none.tif"
convert "$t/rgb.tif" -colorspace Gray -depth 2 -compress None "$out/grey2_none.tif"
convert "$t/rgb.tif" -colors 13 -type Palette -depth 4 -compress None "$out/pal4_none.tif"
tiffcp -c lzw "$t/rgb.tif" "$t/grey.tif" "$t/rgb3.tif" "$out/multi3.tif"
# 16-bit colour with associated alpha: colours premultiplied at 16 bits.
convert "$t/rgba.png" -alpha on -depth 16 -define tiff:alpha=associated -compress None "$out/rgba16_assoc.tif"
# FillOrder 2: libtiff writes the bits of every byte of the coded data in reverse.
tiffcp -f lsb2msb -c none "$out/grey16_none.tif" "$out/grey16_fill2.tif"
tiffcp -f lsb2msb -c lzw:2 "$out/grey16_none.tif" "$out/grey16_lzw_2_fill2.tif"
tiffcp -f lsb2msb -c lzw "$t/rgb.tif" "$out/rgb_lzw_fill2.tif"
tiffcp -f lsb2msb -c zip:2 "$t/rgb.tif" "$out/rgb_zip_2_fill2.tif"
tiffcp -f lsb2msb -c packbits "$t/rgb.tif" "$out/rgb_packbits_fill2.tif"
tiffcp -f lsb2msb -c lzw -t -w 16 -l 16 "$t/grey.tif" "$out/grey_tiled_lzw_fill2.tif"
# 1-bit palette pages: two colours, and black and white (index 0 black; index 0 white).
convert "$t/bw.png" +level-colors 'rgb(200,30,40)','rgb(20,60,220)' -type Palette -depth 1 -compress None \
  "$out/pal1_none.tif"
tiffcp -c g4 "$out/pal1_none.tif" "$out/pal1_g4.tif"
convert "$t/bw.png" +level-colors white,black -type Palette -depth 1 -define tiff:photometric=palette \
  -compress None "$out/pal1_bw_none.tif"
tiffcp -c g4 "$out/pal1_bw_none.tif" "$out/pal1_wb_g4.tif"
patch_shorts "$out/pal1_wb_g4.tif" 320 65535 0 65535 0 65535 0
# Three pages of which the first is refused (samples of unequal depth).
tiffcp -c lzw "$t/rgb.tif" "$t/grey.tif" "$t/rgb3.tif" "$out/multi3_bad_first.tif"
patch_shorts "$out/multi3_bad_first.tif" 258 8 8 16
# Tags that only travel with a page: DotRange and TransferFunction set with tiffset (one curve for a
# grey page, three for an RGB page), and the per-sample old-style JPEG tables written by Pillow
# (tiffset refuses them outside an old-style JPEG file).
cp "$out/grey2_none.tif" "$out/grey2_dotrange_transfer.tif"
tiffset -s 336 16 240 "$out/grey2_dotrange_transfer.tif"
tiffset -s 301 4 0 100 200 65535 "$out/grey2_dotrange_transfer.tif"
/usr/bin/python3 - "$out/rgb_none.tif" "$out/rgb_ojpeg_tables.tif" "$out/rgb_transfer3.tif" <<'PY'
import sys
from PIL import Image, TiffImagePlugin
def save(tags, tagtype, path):
    ifd = TiffImagePlugin.ImageFileDirectory_v2()
    for tag, values in tags.items():
        ifd[tag] = values
        ifd.tagtype[tag] = tagtype
    Image.open(sys.argv[1]).save(path, tiffinfo=ifd)
save({517: (1, 2, 3), 518: (4, 5, 6), 519: (100, 200, 300), 520: (11, 12, 13), 521: (21, 22, 23)}, 4, sys.argv[2])
# Three transfer curves of 256 SHORT values (tiffset cannot write more than one).
save({301: tuple(range(0, 768))}, 3, sys.argv[3])
PY
echo "fixtures in $out"
