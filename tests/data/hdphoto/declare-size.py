#!/usr/bin/python3
# Writes a copy of an HD Photo file that declares another size, in its container and in the image
# header of each plane, with its coded data unchanged: a small file that claims a large image.
#   declare-size.py IN OUT WIDTH HEIGHT
import struct
import sys

src, out, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
b = bytearray(open(src, 'rb').read())
ifd = struct.unpack_from('<I', b, 4)[0]
planes = []
for i in range(struct.unpack_from('<H', b, ifd)[0]):
    entry = ifd + 2 + 12 * i
    tag, kind = struct.unpack_from('<HH', b, entry)
    if tag in (0xBC80, 0xBC81):  # width, height
        struct.pack_into('<H' if kind == 3 else '<I', b, entry + 8, width if tag == 0xBC80 else height)
    if tag in (0xBCC0, 0xBCC2):  # image and alpha plane offsets
        planes.append(struct.unpack_from('<I', b, entry + 8)[0])
for p in planes:
    if b[p:p + 8] != b'WMPHOTO\0':
        sys.exit('no image header at %d' % p)
    # The sizes less one follow the signature and four bytes of flags: 16 bits each in a short
    # header, 32 bits otherwise.
    short = b[p + 10] & 0x80
    if short and max(width, height) > 65536:
        sys.exit('a short header holds sizes up to 65536')
    struct.pack_into('>HH' if short else '>II', b, p + 12, width - 1, height - 1)
open(out, 'wb').write(bytes(b))
