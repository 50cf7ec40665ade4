#!/bin/sh
# Makes the TIFF reader's fixtures in tests/data/tiff/ with Pillow, libtiff's tiffcp and ImageMagick.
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
echo "fixtures in $out"
