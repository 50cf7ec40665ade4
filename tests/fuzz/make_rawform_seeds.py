#!/usr/bin/python3
"""Writes seeds of the raw image form into tests/fuzz/corpus/rawform/: small images of several pixel
formats, with and without a palette and an alpha channel, laid out as TIEBitmap writes them
(the "TIEBITMAPRAW" header, palette, size, format, display settings, rows at the stored alignment,
then the optional alpha rows at 32-bit alignment)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'rawform')
os.makedirs(OUT, exist_ok=True)
BITS = {1: 1, 2: 8, 3: 8, 4: 16, 5: 24, 6: 32, 7: 32, 8: 48, 9: 24, 10: 32}


def row_len(width, bits, align):
    return (width * bits + align - 1) // align * (align // 8)


def raw(width, height, fmt, palette=0, alpha=False, align=32):
    d = b'TIEBITMAPRAW' + struct.pack('<ii', 0, palette)
    d += bytes((i * 37) % 256 for i in range(palette * 3))
    d += struct.pack('<iiBBidd', width, height, fmt, 0, palette, 0.0, 1.0)
    d += struct.pack('<iiii', 0, 0, 0, 0) + struct.pack('<Bii', 0, 0, align)
    n = row_len(width, BITS[fmt], align)
    d += bytes((x * 13 + y * 7) % 256 for y in range(height) for x in range(n))
    d += struct.pack('<B', 1 if alpha else 0)
    if alpha:
        a = row_len(width, 8, 32)
        d += bytes((x * 40) % 256 for y in range(height) for x in range(a)) + struct.pack('<B', 0)
    return d


cases = {
    'bw_5x3': raw(5, 3, 1),
    'palette_4x4': raw(4, 4, 2, palette=16),
    'grey_7x2_align8': raw(7, 2, 3, align=8),
    'grey16_3x3': raw(3, 3, 4),
    'rgb_6x4_alpha': raw(6, 4, 5, alpha=True),
    'cmyk_2x2': raw(2, 2, 7),
    'rgb48_3x2': raw(3, 2, 8),
    'float_2x2': raw(2, 2, 6),
}
for name, data in cases.items():
    open(os.path.join(OUT, name), 'wb').write(data)
