#!/bin/sh
# Makes the EXIF fixtures in tests/data/exif/ with Pillow (pictures, TIFF pages) and exiftool
# (libimage-exiftool-perl; the EXIF blocks). Run from anywhere: sh tests/data/make_exif_fixtures.sh
set -e
out="$(cd "$(dirname "$0")" && pwd)/exif"
mkdir -p "$out"
cd "$out"
/usr/bin/python3 - <<'PY'
from PIL import Image

def gradient(w, h, f):
    im = Image.new('RGB', (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = f(x, y)
    return im

# The main picture (no JFIF density: an aspect ratio of 1 and 1), one with a JFIF resolution of 96.
base = gradient(64, 48, lambda x, y: (x * 4, y * 5, 128))
base.save('base.jpg', quality=95)
base.save('jfif96.jpg', quality=95, dpi=(96, 96))
# The 160 x 120 thumbnail: no symmetry, so a wrong turn shows.
gradient(160, 120, lambda x, y: (x, y * 2, (x * 3 + y) % 256)).save('thumb.jpg', quality=90)
# Page pairs for the RAW thumbnail choice: page 0 a 160 x 120 preview, page 1 too large for
# a thumbnail.
big = gradient(480, 360, lambda x, y: (x // 60 * 30, y // 60 * 30, 50))
preview = gradient(160, 120, lambda x, y: (200, x, y))
preview.save('raw-preview.tif', save_all=True, append_images=[big], compression='tiff_deflate')
# Page 0 all black, page 1 a 200 x 150 picture.
black = Image.new('RGB', (160, 120))
second = gradient(200, 150, lambda x, y: (x, y, 77))
black.save('raw-black.tif', save_all=True, append_images=[second], compression='tiff_deflate')
# Two pages of the same width.
preview.save('raw-equal.tif', save_all=True, append_images=[gradient(160, 120, lambda x, y: (9, y, x))], compression='tiff_deflate')
PY

# The tags both byte orders carry.
exif() {
  exiftool -q -overwrite_original -n -Make=Cam '-Model=Model X' -Software=Soft -Artist=Art \
    '-ModifyDate=2024:05:06 07:08:09' -ExposureTime=0.004 -FNumber=2.8 -ISO=200 \
    '-DateTimeOriginal=2024:01:02 03:04:05' -FocalLength=35 -ExifIFD:Flash=16 -MeteringMode=5 \
    -ExposureProgram=2 -WhiteBalance=1 -ImageUniqueID=abc123 -GPSLatitude=48.5 -GPSLatitudeRef=N \
    -GPSLongitude=11.25 -GPSLongitudeRef=E -GPSAltitude=520.5 -GPSAltitudeRef=0 -GPSMapDatum=WGS-84 \
    '-XPTitle=Title ü' -XPComment=Comm -XPAuthor=Auth '-XPKeywords=k1;k2' -XPSubject=Subj \
    -IFD0:Rating=4 '-ThumbnailImage<=thumb.jpg' "$@"
}
# Big-endian: orientation 6, 72 dots per inch, an ASCII user comment.
cp base.jpg mm.jpg
exif -ExifByteOrder=MM -Orientation=6 -IFD0:XResolution=72 -IFD0:YResolution=72 -IFD0:ResolutionUnit=2 -UserComment=Hello mm.jpg
# Little-endian: orientation 8, 118.11 dots per centimetre, a UNICODE user comment.
cp base.jpg ii.jpg
exif -ExifByteOrder=II -Orientation=8 -IFD0:XResolution=118.11 -IFD0:YResolution=118.11 -IFD0:ResolutionUnit=3 \
  '-UserComment=Grüße' ii.jpg
# Big-endian with a UNICODE user comment (stored big-endian).
cp base.jpg mm-unicode.jpg
exif -ExifByteOrder=MM -Orientation=1 '-UserComment=Grüße' mm-unicode.jpg
# A JFIF resolution of 96 and an EXIF one of 300.
exiftool -q -overwrite_original -n -IFD0:XResolution=300 -IFD0:YResolution=300 -IFD0:ResolutionUnit=2 jfif96.jpg
# A thumbnail that carries an EXIF block (with a thumbnail) of its own.
cp thumb.jpg thumb-exif.jpg
exiftool -q -overwrite_original -n -Make=Inner -Orientation=3 '-ThumbnailImage<=thumb.jpg' thumb-exif.jpg
cp base.jpg nested.jpg
exiftool -q -overwrite_original -n -Make=Outer -Orientation=1 '-ThumbnailImage<=thumb-exif.jpg' nested.jpg

