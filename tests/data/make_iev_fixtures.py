#!/usr/bin/python3
# Writes the vector-object fixtures of tests/data/iev: files of versions '1', '7', '<' and 'R' with
# a line, a box, an ellipse, an arc, a polyline, a text, a memo and pictures (two objects sharing one,
# an entry with count 0), objects inside a group, and a layers-and-objects file with two layers;
# and shapes.iev with shapes.expected.png, the same shapes drawn by Pillow's ImageDraw.
# The pictures are written beside them as <name>.pic<k>.png for the comparison of their pixels.
# Run: /usr/bin/python3 tests/data/make_iev_fixtures.py
import io
import os
import struct
import sys
import zlib

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "iev")
sys.path.insert(0, HERE)
import make_lyr_fixtures as lyr  # noqa: E402

NONE, LINE, BOX, ELLIPSE, ARC, BITMAP, TEXT, RULER, POLYLINE, ANGLE, MEMO = range(11)


def text(b):
    return struct.pack("<i", len(b)) + b


def font(height, face):
    f = struct.pack("<i", height) + b"\0" * 12 + struct.pack("<i", 400) + b"\0" * 8
    return b"\x01" + f + face.ljust(32, b"\0")


def record(v, kind, box, name=b"", extra=b"", nested=None, pen=0x0000FF, brush=0x00FF00, pen_width=2,
           pen_style=0, brush_style=0, transparency=255):
    r = b""
    if v >= "<":
        r += struct.pack("<i", 7)
    r += struct.pack("<iiiiB", *box, kind)
    if v >= "M":
        r += b"\0"
    if v >= "R":
        r += b"\0"
    if v >= "=":
        r += struct.pack("<Bdii", 0, 3.0, 2, 2)
    if v >= "O":
        r += struct.pack("<i", 100) + b"\0\0\0"
    r += text(name) + struct.pack("<iIBiIBB", 5, pen, pen_style, pen_width, brush, brush_style, 0)
    if v >= "=":
        r += struct.pack("<i", transparency)
    if v >= "@":
        r += b"\0"
    if v >= "Q":
        r += b"\0"
    if v >= "I":
        r += struct.pack("<i", 2) + b"ud"
    if kind == NONE:
        r += struct.pack("<i", nested)
    # The editable flag lies between the text and memo fields and those of rulers, polylines, angles.
    late = kind in (RULER, POLYLINE, ANGLE)
    if not late:
        r += extra
    if v >= "J":
        r += b"\x01"
    if late:
        r += extra
    return r


def line_extra(v):
    return struct.pack("<BBii", 1, 2, 8, 6)


def text_extra(v, s):
    r = b""
    if v >= "4":
        r += b"\x02"
    if v >= "9":
        r += b"\0"
    r += text(s) + font(-14, b"DejaVu Sans")
    if v >= "?":
        r += struct.pack("<i", 0)
    return r


def memo_extra(v, s):
    r = text(s) + font(-12, b"DejaVu Serif")
    if v >= "C":
        r += b"\x01"
    r += b"\0" * (4 * len(s))  # every character in format 0
    r += struct.pack("<i", 1) + b"\0" * 280
    r += struct.pack("<BBiIBBi", 0, 0, 0, 0, 0, 0, 0)
    if v >= "I":
        r += b"\0"
    if v >= "H":
        r += struct.pack("<dddd", 1, 2, 3, 4)
    if v >= "L":
        r += b"\0"
    return r


def bitmap_extra(v, idx):
    r = struct.pack("<i", idx)
    if v >= "B":
        r += b"\0"
    if v >= "F":
        r += text(b"")
    return r


def poly_extra(v, pts, closed, base):
    r = b""
    if v >= "8":
        r += struct.pack("<i", len(pts)) + b"".join(struct.pack("<ii", *p) for p in pts)
        r += struct.pack("<iiii", *base)
    if v >= ";":
        r += struct.pack("<B", closed)
    return r


def picture(seed, alpha):
    im = Image.new("RGBA" if alpha else "RGB", (9, 7))
    im.putdata([((x * 30 + seed * 70) % 256, (y * 35) % 256, (x * y * 9 + seed) % 256) + ((x * 28 + y * 11) % 256,) * alpha
                for y in range(7) for x in range(9)])
    return im


def picture_entry(v, count, im):
    if count == 0:
        return struct.pack("<i", 0)
    b = io.BytesIO()
    if v > "2":
        im.save(b, "PNG")
    else:
        im.convert("RGB").save(b, "BMP")
    r = struct.pack("<i", count) + b.getvalue()
    if "7" <= v <= "<":
        a = im.getchannel("A") if im.mode == "RGBA" else Image.new("L", im.size, 255)
        row_len = (im.width + 3) // 4 * 4
        rows = b"".join(a.crop((0, y, im.width, y + 1)).tobytes().ljust(row_len, b"\0")
                        for y in reversed(range(im.height)))
        z = zlib.compress(rows)
        r += struct.pack("<i", len(z)) + z
    return r


def iev(v, pictures, records, count):
    body = zlib.compress(struct.pack("<i", count) + b"".join(records))
    head = struct.pack("<i", 2) if v == "1" else struct.pack("<d", 1.5)
    table = struct.pack("<i", len(pictures)) + b"".join(pictures)
    data = b"IEV" + v.encode() + b"\0\0\0\0" + head + table + body
    return data[:4] + struct.pack("<i", len(data)) + data[8:]


def objects(v):
    # Two pictures: entry 0 shared by two objects, entry 1 with count 0 (named by nobody).
    recs = [
        record(v, LINE, (5, 6, 60, 40), b"line", line_extra(v)),
        record(v, BOX, (70, 50, 20, 10), b"box"),  # corners out of order
        record(v, ELLIPSE, (10, 50, 50, 80)),
        record(v, ARC, (60, 60, 90, 90), extra=struct.pack("<dd", 0.5, 2.0)),
        record(v, NONE, (0, 0, 0, 0), nested=2),
        record(v, BITMAP, (100, 5, 109, 12), extra=bitmap_extra(v, 0)),
        record(v, BITMAP, (100, 20, 118, 34), extra=bitmap_extra(v, 0)),
        record(v, BITMAP, (100, 40, 108, 47), extra=bitmap_extra(v, 9)),  # beyond the table
        record(v, TEXT, (5, 90, 80, 110), extra=text_extra(v, b"Hello")),
        record(v, MEMO, (90, 90, 140, 120), extra=memo_extra(v, b"memo")),
    ]
    if v >= "8":
        recs.append(record(v, POLYLINE, (20, 20, 40, 45),
                           extra=poly_extra(v, [(20, 20), (40, 30), (25, 45)], 1, (20, 20, 40, 45))))
    return recs, len(recs) - 2  # the group's two records are counted by the group


# The shapes of the drawing comparison: each one written as an object record and drawn by Pillow's
# ImageDraw as the program draws it (outlines centred on the shape's edges with round ends and
# joins, fills inside the corners' box, arcs counter-clockwise from three o'clock in radians,
# pictures stretched to their box by their nearest pixels, polyline points moved from their base
# rectangle into the box).
RED, GREEN, BLUE, YELLOW = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)
# Places no comparison looks at (texts): the expected image holds this colour there.
IGNORED = (1, 2, 3, 4)


def colorref(c):
    return c[0] | c[1] << 8 | c[2] << 16


def shapes():
    return [
        dict(kind=BOX, box=(10, 10, 90, 60), pen=RED, brush=GREEN, width=6),
        dict(kind=ELLIPSE, box=(110, 10, 200, 70), pen=BLUE, brush=YELLOW, width=8),
        dict(kind=BOX, box=(60, 40, 140, 100), pen=BLUE, brush=RED, width=2, alpha=128),
        dict(kind=ARC, box=(220, 10, 300, 90), pen=RED, width=10, angles=(0.25, 2.5)),
        dict(kind=LINE, box=(10, 130, 150, 170), pen=BLUE, width=8),
        dict(kind=POLYLINE, box=(170, 110, 290, 230), pen=GREEN, brush=BLUE, width=6, closed=1,
             points=[(0, 0), (60, 10), (20, 60)], base=(0, 0, 60, 60)),  # twice its base
        dict(kind=POLYLINE, box=(20, 190, 150, 230), pen=RED, width=8, closed=0,
             points=[(20, 190), (80, 230), (150, 200)], base=(20, 190, 150, 230)),
        dict(kind=BITMAP, box=(230, 240, 275, 275), picture=0),  # the 9 x 7 picture, five times
        dict(kind=TEXT, box=(20, 240, 200, 280), pen=BLUE, text=b"Text"),
    ]


def shape_record(s):
    kind, box = s["kind"], s["box"]
    extra = b""
    if kind == ARC:
        extra = struct.pack("<dd", *s["angles"])
    elif kind == LINE:
        extra = struct.pack("<BBii", 0, 0, 0, 0)
    elif kind == POLYLINE:
        extra = poly_extra("R", s["points"], s["closed"], s["base"])
    elif kind == BITMAP:
        extra = bitmap_extra("R", s["picture"])
    elif kind == TEXT:
        extra = text_extra("R", s["text"])
    return record("R", kind, box, extra=extra, pen=colorref(s.get("pen", RED)),
                  brush=colorref(s.get("brush", GREEN)), pen_width=s.get("width", 1),
                  brush_style=0 if "brush" in s else 1, transparency=s.get("alpha", 255))


def draw_shape(canvas, s, pictures):
    from PIL import ImageDraw
    layer = Image.new("RGBA", canvas.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    kind, (x1, y1, x2, y2), w = s["kind"], s["box"], s.get("width", 1)
    pen, brush, h = s.get("pen", RED), s.get("brush"), w / 2

    def round_end(x, y):  # pens have round ends and joins
        d.ellipse((x - h, y - h, x + h, y + h), fill=pen)
    if kind == BOX:
        d.rectangle((x1 - h, y1 - h, x2 + h - 1, y2 + h - 1), fill=pen)
        d.rectangle((x1 + h, y1 + h, x2 - h - 1, y2 - h - 1), fill=brush or (0, 0, 0, 0))
    elif kind == ELLIPSE:
        d.ellipse((x1 - h, y1 - h, x2 + h, y2 + h), fill=pen)
        d.ellipse((x1 + h, y1 + h, x2 - h, y2 - h), fill=brush or (0, 0, 0, 0))
    elif kind == ARC:
        import math
        a1, a2 = (math.degrees(a) for a in s["angles"])
        d.arc((x1 - h, y1 - h, x2 + h, y2 + h), -a2, -a1, fill=pen, width=w)
        cx, cy, r = (x1 + x2) / 2, (y1 + y2) / 2, (x2 - x1) / 2
        for a in s["angles"]:
            round_end(cx + r * math.cos(a), cy - r * math.sin(a))
    elif kind == LINE:
        d.line((x1, y1, x2, y2), fill=pen, width=w)
        round_end(x1, y1)
        round_end(x2, y2)
    elif kind == POLYLINE:
        bx1, by1, bx2, by2 = s["base"]
        pts = [(x1 + (px - bx1) * (x2 - x1) / (bx2 - bx1), y1 + (py - by1) * (y2 - y1) / (by2 - by1))
               for px, py in s["points"]]
        if s["closed"]:
            d.polygon(pts, fill=brush)
            pts = pts + pts[:1]
        d.line(pts, fill=pen, width=w)
        for x, y in pts:
            round_end(x, y)
    elif kind == BITMAP:
        pic = pictures[s["picture"]].convert("RGBA").resize((x2 - x1, y2 - y1), Image.NEAREST)
        layer.paste(pic, (x1, y1))
    elif kind == TEXT:
        canvas.paste(IGNORED, (x1, y1, x2 + 1, y2 + 1))
        return
    if s.get("alpha", 255) != 255:
        a = layer.getchannel("A").point(lambda v: v * s["alpha"] // 255)
        layer.putalpha(a)
    canvas.alpha_composite(layer)


def write_shapes():
    pic = picture(2, True)
    ss = shapes()
    recs = [shape_record(s) for s in ss]
    with open(os.path.join(OUT, "shapes.iev"), "wb") as f:
        f.write(iev("R", [picture_entry("R", 1, pic)], recs, len(recs)))
    right = max(max(s["box"][0], s["box"][2]) for s in ss) + 1
    bottom = max(max(s["box"][1], s["box"][3]) for s in ss) + 1
    canvas = Image.new("RGBA", (right, bottom), (0, 0, 0, 0))
    for s in ss:
        draw_shape(canvas, s, [pic])
    canvas.save(os.path.join(OUT, "shapes.expected.png"))


def main():
    os.makedirs(OUT, exist_ok=True)
    for v, name in (("1", "v1"), ("7", "v7"), ("<", "v_lt"), ("R", "vR")):
        pic = picture(1, v > "2")
        recs, count = objects(v)
        data = iev(v, [picture_entry(v, 2, pic), picture_entry(v, 0, None)], recs, count)
        with open(os.path.join(OUT, name + ".iev"), "wb") as f:
            f.write(data)
        (pic if v > "2" else pic.convert("RGB")).save(os.path.join(OUT, name + ".pic0.png"))
    # Layers and objects: two layers (a background and a layer at 10, 10), then the 'R' objects.
    bg = lyr.gradient(150, 130, "RGB", 0)
    top = lyr.gradient(20, 15, "RGBA", 1)
    lyr.OUT = OUT
    lyr.write_lyr("all_layers", 6, [lyr.Layer(bg), lyr.Layer(top, 10, 10)])
    layers_path = os.path.join(OUT, "all_layers.lyr")
    layer_file = open(layers_path, "rb").read()
    os.remove(layers_path)
    os.remove(os.path.join(OUT, "all_layers.expected.png"))
    # The layer file's image positions are absolute: shift them by the 4-byte offset in front.
    shifted = bytearray(layer_file)
    pos, version = 25, 6
    for l in (lyr.Layer(bg), lyr.Layer(top, 10, 10)):
        size = len(lyr.record(l, version, 0))
        at = pos + size - 8
        old = struct.unpack_from("<Q", shifted, at)[0]
        struct.pack_into("<Q", shifted, at, old + 4)
        pos += size
    recs, count = objects("R")
    objs = iev("R", [picture_entry("R", 2, picture(1, True))], recs, count)
    with open(os.path.join(OUT, "two_layers.all"), "wb") as f:
        f.write(struct.pack("<i", 4 + len(shifted)) + bytes(shifted) + objs)
    write_shapes()



# A large vector-object file for measuring: a white box over the whole Width x Height extent, Count
# boxes, ellipses, lines, arcs and polylines (pen widths 1 to 8, solid brushes) and three objects that
# show one Picture x Picture-sized picture at its own size. Writes the file at Path and returns the
# shapes as plain lists - (kind, box, pen, pen width, brush, angles in radians or (points, closed))
# with colours as (r, g, b) - and the picture, so that another drawer can draw the same.
def write_large_iev(path, width=6000, height=4000, count=3000, picture_size=(2000, 1500), seed=28):
    import random
    rng = random.Random(seed)
    pw, ph = picture_size
    pic = Image.merge("RGB", (Image.linear_gradient("L").resize(picture_size), Image.effect_noise(picture_size, 40),
                              Image.radial_gradient("L").resize(picture_size)))

    def rgb(c):
        return (c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF)

    v = "R"
    # A white box under everything (its pen wide enough for its round corners to cover the corner pixels).
    recs = [record(v, BOX, (0, 0, width - 1, height - 1), pen=0xFFFFFF, brush=0xFFFFFF, pen_width=4)]
    shapes = [("box", (0, 0, width - 1, height - 1), (255, 255, 255), 4, (255, 255, 255), None)]
    for i in range(count):
        kind = (BOX, ELLIPSE, LINE, ARC, POLYLINE)[i % 5]
        x, y = rng.randrange(width - 20), rng.randrange(height - 20)
        box = (x, y, min(x + rng.randrange(10, 300), width - 1), min(y + rng.randrange(10, 300), height - 1))
        pen, brush, w = rng.randrange(1 << 24), rng.randrange(1 << 24), rng.randrange(1, 9)
        extra, more = b"", None
        if kind == LINE:
            extra = struct.pack("<BBii", 0, 0, 0, 0)  # no arrows
        elif kind == ARC:
            more = (rng.uniform(0, 3), rng.uniform(3, 6.2))
            extra = struct.pack("<dd", *more)
        elif kind == POLYLINE:
            more = [(rng.randrange(box[0], box[2] + 1), rng.randrange(box[1], box[3] + 1)) for _ in range(rng.randrange(3, 9))]
            # The points in image coordinates, their base the object's box.
            extra = poly_extra(v, more, i % 2, box)
            more = (more, i % 2)
        recs.append(record(v, kind, box, extra=extra, pen=pen, brush=brush, pen_width=w))
        shapes.append(({BOX: "box", ELLIPSE: "ellipse", LINE: "line", ARC: "arc", POLYLINE: "polyline"}[kind], box,
                       rgb(pen), w, rgb(brush), more))
    for x, y in ((width // 60, height // 20), (width * 7 // 12, height * 9 // 20), (width // 5, height * 3 // 5)):
        box = (x, y, x + pw, y + ph)
        recs.append(record(v, BITMAP, box, extra=bitmap_extra(v, 0)))
        shapes.append(("picture", box, None, 0, None, 0))
    with open(path, "wb") as f:
        f.write(iev(v, [picture_entry(v, 3, pic)], recs, len(recs)))
    return shapes, pic


# Count red boxes over (0, 0)-(Side, Side), each with a soft shadow of Shadow pixels (0: none), and
# last a blue box in the middle: the last object drawn.
def write_boxes(path, count, side, shadow):
    def box(corners, brush, radius):
        r = bytearray(record("R", BOX, corners, pen=0x0000FF, brush=brush))
        if radius:
            r[23] = 1  # the soft shadow's Enabled, then its Radius
            r[24:32] = struct.pack("<d", radius)
        return bytes(r)
    recs = [box((0, 0, side, side), 0x0000FF, shadow)] * count
    recs.append(box((side // 4, side // 4, side * 3 // 4, side * 3 // 4), 0xFF0000, 0))
    with open(path, "wb") as f:
        f.write(iev("R", [], recs, len(recs)))


if __name__ == "__main__":
    main()
