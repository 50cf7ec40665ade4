#!/usr/bin/python3
"""Writes the metafile fixtures of the tests into OUTDIR, record by record.

Every picture is 200 x 100 pixels at 96 dpi and draws the same scene (the tests probe pixels away
from the edges):
  - a red rectangle (10,10)-(60,60), no outline;
  - a five-pointed star around (110,35) filled with the polygon fill mode of the file: alternate
    leaves the centre empty, winding fills it (green);
  - a blue cross-hatched ellipse in (150,10)-(190,50) on a transparent background;
  - a black rectangle (10,65)-(60,95) clipped to (20,70)-(40,90);
  - a 2 x 2 DIB (red, green / blue, white) stretched over (150,60)-(190,96);
  - the text "Hi" in blue at (70,70);
  - (WMF) short black lines in the top-left and bottom-right corners.
Files: placeable.wmf, plain.wmf (no placeable header), winding.wmf, shapes.emf, winding.emf,
huge.emf (a 20000 x 5000 frame), zero.wmf (a bounding box of width 0), colour321.emf (a rectangle
of the colour 3, 2, 1).
fills-<kind><count>.emf and .wmf: a 400 x 400 picture of <count> red rectangles over all of it,
plain or cross-hatched, then one blue rectangle over it all (the last record that paints).
"""
import math
import os
import struct
import sys

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)

STAR = [(110 + 30 * math.sin(math.radians(144 * i)), 35 - 30 * math.cos(math.radians(144 * i))) for i in range(5)]
STAR = [(int(round(x)), int(round(y))) for x, y in STAR]


def colorref(r, g, b):
    return r | g << 8 | b << 16


def dib2x2():
    # Bottom-up rows of 24-bit pixels (blue, green, red), each padded to 4 bytes.
    header = struct.pack('<IiiHHIIiiII', 40, 2, 2, 1, 24, 0, 16, 3780, 3780, 0, 0)
    bottom = bytes([255, 0, 0, 255, 255, 255]) + b'\0\0'  # blue, white
    top = bytes([0, 0, 255, 0, 255, 0]) + b'\0\0'  # red, green
    return header + bottom + top


# --- WMF ------------------------------------------------------------------------------------

def wrec(fn, *words, raw=b''):
    body = b''.join(struct.pack('<h', w) if w < 0x8000 else struct.pack('<H', w) for w in words) + raw
    if len(body) % 2:
        body += b'\0'
    return struct.pack('<IH', 3 + len(body) // 2, fn) + body


def wmf(fill_mode, placeable=True, bbox=(0, 0, 200, 100)):
    recs = []
    if not placeable:
        recs.append(wrec(0x020C, 100, 200))  # SetWindowExt: height, width
    recs += [
        wrec(0x020B, 0, 0),                                   # SetWindowOrg
        wrec(0x020C, 100, 200),                               # SetWindowExt
        wrec(0x0102, 1),                                      # SetBkMode transparent
        wrec(0x0106, fill_mode),                              # SetPolyFillMode
        wrec(0x02FC, 0, raw=struct.pack('<IH', colorref(255, 0, 0), 0)),  # brush 0: red
        wrec(0x02FA, 5, 0, 0, raw=struct.pack('<I', 0)),      # pen 1: null
        wrec(0x012D, 0), wrec(0x012D, 1),
        wrec(0x041B, 60, 60, 10, 10),                         # Rectangle: bottom, right, top, left
        wrec(0x02FC, 0, raw=struct.pack('<IH', colorref(0, 200, 0), 0)),  # brush 2: green
        wrec(0x012D, 2), wrec(0x01F0, 0),
        wrec(0x0324, len(STAR), *[c for p in STAR for c in p]),  # Polygon
        wrec(0x02FC, 2, raw=struct.pack('<IH', colorref(0, 0, 255), 4)),   # brush 0: blue cross hatch
        wrec(0x012D, 0),
        wrec(0x0418, 50, 190, 10, 150),                       # Ellipse
        wrec(0x001E),                                         # SaveDC
        wrec(0x0416, 90, 40, 70, 20),                         # IntersectClipRect
        wrec(0x02FC, 0, raw=struct.pack('<IH', 0, 0)),        # brush 3: black
        wrec(0x012D, 3),
        wrec(0x041B, 95, 60, 65, 10),
        wrec(0x0127, 0xFFFF),                                 # RestoreDC(-1)
        # StretchDIB: rop, usage, source h, w, y, x, destination h, w, y, x, DIB
        wrec(0x0F43, 0x0020, 0x00CC, 0, 2, 2, 0, 0, 36, 40, 60, 150, raw=dib2x2()),
        wrec(0x02FB, 0xFFEC, 0, 0, 0, 400, raw=bytes(8) + b'Arial' + bytes(27)),  # font 4, height -20
        wrec(0x012D, 4),
        wrec(0x0209, raw=struct.pack('<I', colorref(0, 0, 255))),
        wrec(0x012E, 0),                                      # TA_TOP | TA_LEFT
        wrec(0x0521, 2, raw=b'Hi' + struct.pack('<hh', 70, 70)),  # TextOut: count, text, y, x
        # Marks in two corners, so that a renderer that crops to what was drawn keeps the frame.
        wrec(0x02FA, 0, 1, 0, raw=struct.pack('<I', 0)),      # pen 5: solid black
        wrec(0x012D, 5),
        wrec(0x0214, 0, 0), wrec(0x0213, 0, 3),               # MoveTo, LineTo: y, x
        wrec(0x0214, 99, 199), wrec(0x0213, 99, 196),
        wrec(0x0000),
    ]
    body = b''.join(recs)
    header = struct.pack('<HHHIHIH', 1, 9, 0x0300, (18 + len(body)) // 2, 6,
                         max(len(r) for r in recs) // 2, 0)
    data = header + body
    if placeable:
        words = struct.pack('<IHhhhhHI', 0x9AC6CDD7, 0, *bbox, 96, 0)
        check = 0
        for (w,) in struct.iter_unpack('<H', words):
            check ^= w
        data = words + struct.pack('<H', check) + data
    return data


# --- EMF ------------------------------------------------------------------------------------

def erec(kind, payload):
    return struct.pack('<II', kind, 8 + len(payload)) + payload


def emf(fill_mode, frame_px=(200, 100), extra=None):
    recs = []
    if extra is None:
        poly = struct.pack('<iiii', 0, 0, 200, 100) + struct.pack('<I', len(STAR)) + \
            b''.join(struct.pack('<hh', *p) for p in STAR)
        text = 'Hi'.encode('utf-16-le')
        ext_text = struct.pack('<iiii', 0, 0, 200, 100) + struct.pack('<Iff', 1, 1.0, 1.0) + \
            struct.pack('<iiIII', 70, 70, 2, 76, 0) + struct.pack('<iiii', 0, 0, 0, 0) + struct.pack('<I', 0) + text
        dib = dib2x2()
        stretch = struct.pack('<iiii', 0, 0, 200, 100) + struct.pack('<iiiiii', 150, 60, 0, 0, 2, 2) + \
            struct.pack('<IIIIII', 80, 40, 120, len(dib) - 40, 0, 0x00CC0020) + struct.pack('<ii', 40, 36) + dib
        font = struct.pack('<I', 4) + struct.pack('<iiiii', -20, 0, 0, 0, 400) + bytes(8) + \
            'Arial'.encode('utf-16-le') + bytes(64 - 10)
        recs = [
            erec(18, struct.pack('<I', 1)),                                   # SetBkMode transparent
            erec(19, struct.pack('<I', fill_mode)),                           # SetPolyFillMode
            erec(39, struct.pack('<IIII', 1, 0, colorref(255, 0, 0), 0)),     # brush 1: red
            erec(37, struct.pack('<I', 1)),
            erec(37, struct.pack('<I', 0x80000008)),                          # NULL_PEN
            erec(43, struct.pack('<iiii', 10, 10, 60, 60)),                   # Rectangle
            erec(39, struct.pack('<IIII', 2, 0, colorref(0, 200, 0), 0)),     # brush 2: green
            erec(37, struct.pack('<I', 2)),
            erec(86, poly),                                                   # Polygon16
            erec(39, struct.pack('<IIII', 3, 2, colorref(0, 0, 255), 4)),     # brush 3: blue cross hatch
            erec(37, struct.pack('<I', 3)),
            erec(42, struct.pack('<iiii', 150, 10, 190, 50)),                 # Ellipse
            erec(33, b''),                                                    # SaveDC
            erec(30, struct.pack('<iiii', 20, 70, 40, 90)),                   # IntersectClipRect
            erec(37, struct.pack('<I', 0x80000004)),                          # BLACK_BRUSH
            erec(43, struct.pack('<iiii', 10, 65, 60, 95)),
            erec(34, struct.pack('<i', -1)),                                  # RestoreDC
            erec(81, stretch),                                                # StretchDIBits
            erec(82, font),                                                   # font 4
            erec(37, struct.pack('<I', 4)),
            erec(24, struct.pack('<I', colorref(0, 0, 255))),                 # SetTextColor
            erec(22, struct.pack('<I', 0)),                                   # SetTextAlign
            erec(84, ext_text),                                               # ExtTextOutW
        ]
    else:
        recs = extra
    recs.append(erec(14, struct.pack('<III', 0, 16, 20)))
    body = b''.join(recs)
    # Frame in 0.01 mm at 96 dpi; reference device 960 x 960 pixels on 254 x 254 mm.
    fw = int(frame_px[0] * 2540 / 96)
    fh = int(frame_px[1] * 2540 / 96)
    header_payload = struct.pack('<iiii', 0, 0, frame_px[0] - 1, frame_px[1] - 1) + \
        struct.pack('<iiii', 0, 0, fw, fh) + struct.pack('<II', 0x464D4520, 0x10000) + \
        struct.pack('<IIHHIIIii ii'.replace(' ', ''), 88 + len(body), len(recs) + 1, 5, 0, 0, 0, 0, 960, 960, 254, 254)
    return erec(1, header_payload) + body


def write(name, data):
    open(os.path.join(OUT, name), 'wb').write(data)


write('placeable.wmf', wmf(1))
write('plain.wmf', wmf(1, placeable=False))
write('winding.wmf', wmf(2))
write('zero.wmf', wmf(1, bbox=(0, 0, 0, 100)))
write('shapes.emf', emf(1))
write('winding.emf', emf(2))
write('huge.emf', emf(1, frame_px=(20000, 5000), extra=[erec(43, struct.pack('<iiii', 0, 0, 19999, 4999))]))
write('colour321.emf', emf(1, extra=[
    erec(39, struct.pack('<IIII', 1, 0, colorref(3, 2, 1), 0)), erec(37, struct.pack('<I', 1)),
    erec(37, struct.pack('<I', 0x80000008)), erec(43, struct.pack('<iiii', 20, 20, 120, 80))]))


# Many fills of the whole picture, then a blue one over everything.
def fills(enhanced, count, hatched, side=400):
    style = 2 if hatched else 0
    if enhanced:
        rect = erec(43, struct.pack('<iiii', 0, 0, side, side))
        recs = [erec(39, struct.pack('<IIII', 1, style, colorref(255, 0, 0), 4)), erec(37, struct.pack('<I', 1)),
                erec(37, struct.pack('<I', 0x80000008))] + [rect] * count
        recs += [erec(39, struct.pack('<IIII', 2, 0, colorref(0, 0, 255), 0)), erec(37, struct.pack('<I', 2)), rect]
        return emf(1, frame_px=(side, side), extra=recs)
    rect = wrec(0x041B, side, side, 0, 0)
    recs = [wrec(0x020B, 0, 0), wrec(0x020C, side, side),
            wrec(0x02FC, style, raw=struct.pack('<IH', colorref(255, 0, 0), 4)), wrec(0x012D, 0),
            wrec(0x02FA, 5, 0, 0, raw=struct.pack('<I', 0)), wrec(0x012D, 1)] + [rect] * count
    recs += [wrec(0x01F0, 0), wrec(0x02FC, 0, raw=struct.pack('<IH', colorref(0, 0, 255), 0)), wrec(0x012D, 0), rect,
             wrec(0x0000)]
    body = b''.join(recs)
    header = struct.pack('<HHHIHIH', 1, 9, 0x0300, (18 + len(body)) // 2, 2, max(len(r) for r in recs) // 2, 0)
    words = struct.pack('<IHhhhhHI', 0x9AC6CDD7, 0, 0, 0, side, side, 96, 0)
    check = 0
    for (w,) in struct.iter_unpack('<H', words):
        check ^= w
    return words + struct.pack('<H', check) + header + body


for enhanced, count, hatched in ((True, 3000, False), (True, 600, True), (False, 600, True), (True, 60, False),
                                 (False, 10, True)):
    write('fills-%s%d.%s' % ('hatch' if hatched else 'plain', count, 'emf' if enhanced else 'wmf'),
          fills(enhanced, count, hatched))
