#!/usr/bin/python3
# Writes the layer-file fixtures of tests/data/lyr: layered files of versions 2, 3, 4 and 6 whose
# layers are PNG images made by Pillow, and beside each one <name>.expected.png, Pillow's
# alpha_composite of the visible, non-mask layers at their places on a canvas of the background's
# size (a layer's opacity is the smaller of its alpha and its transparency). A layer with a blend
# operation is first combined with the canvas under it by Pillow's ImageChops function of that
# mode, mixed with the layer as it is by how much the canvas covers.
# Run: /usr/bin/python3 tests/data/make_lyr_fixtures.py
import io
import os
import struct

from PIL import Image, ImageChops

# The drawing operations (their numbers in a layer record) and Pillow's functions of the same modes.
BLEND = {
    1: ImageChops.add,          # Add
    2: ImageChops.difference,   # Sub
    4: ImageChops.multiply,     # Mul
    8: ImageChops.lighter,      # MAX
    9: ImageChops.darker,       # MIN
    11: ImageChops.screen,      # Screen
    14: ImageChops.overlay,     # Overlay
    15: ImageChops.hard_light,  # HardLight
    16: ImageChops.soft_light,  # SoftLight
}

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lyr")


def gradient(w, h, mode, seed):
    im = Image.new(mode, (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            r = (x * 37 + y * 11 + seed * 50) % 256
            g = (x * 5 + y * 29 + seed * 90) % 256
            b = (x * 13 + y * 7 + seed * 20) % 256
            a = (x * 23 + y * 41 + seed * 60) % 256
            px.append((r, g, b, a) if mode == "RGBA" else (r, g, b))
    im.putdata(px)
    return im


class Layer:
    def __init__(self, image, x=0, y=0, transparency=255, visible=True, mask=False, name=b"",
                 user=b"", resized=(0, 0), selectable=True, operation=0):
        self.image, self.x, self.y = image, x, y
        self.transparency, self.visible, self.mask = transparency, visible, mask
        self.name, self.user, self.resized = name, user, resized
        self.selectable, self.operation = selectable, operation


def record(layer, version, image_pos):
    r = struct.pack("<BBiiiBBBdB", layer.visible, 1, layer.transparency, layer.x, layer.y, 0, 0, 0, 2.0, 0)
    if version >= 3:
        r += struct.pack("<B", 1)  # magnifier source
    r += struct.pack("<Bii", layer.operation, layer.resized[0], layer.resized[1])
    if version >= 3:
        r += struct.pack("<BBi", 0, 0, len(layer.name)) + layer.name
        r += struct.pack("<i", len(layer.user)) + layer.user
        r += struct.pack("<B", layer.mask)
    if version >= 4:
        r += struct.pack("<B", layer.selectable)
    if version >= 6:
        r += struct.pack("<B", 0)
    return r + struct.pack("<II", image_pos & 0xFFFFFFFF, image_pos >> 32)


def write_lyr(name, version, layers):
    images = []
    for l in layers:
        b = io.BytesIO()
        l.image.save(b, "PNG")
        images.append(b.getvalue())
    record_sizes = [len(record(l, version, 0)) for l in layers]
    pos = 25 + sum(record_sizes)
    data = b"IMGLAYERSFILE" + struct.pack("<iii", version, 8, len(layers))
    for l, img in zip(layers, images):
        data += record(l, version, pos)
        pos += len(img)
    data += b"".join(images)
    with open(os.path.join(OUT, name + ".lyr"), "wb") as f:
        f.write(data)
    expected(layers).save(os.path.join(OUT, name + ".expected.png"))


def expected(layers):
    bg = layers[0].image
    canvas = Image.new("RGBA", bg.size, (0, 0, 0, 0))
    for l in layers:
        if not l.visible or l.mask:
            continue
        im = l.image.convert("RGBA")
        if l.resized != (0, 0):
            im = im.resize(l.resized, Image.NEAREST)
        a = im.getchannel("A").point(lambda v: min(v, l.transparency))
        im.putalpha(a)
        layer = Image.new("RGBA", bg.size, (0, 0, 0, 0))
        layer.paste(im, (l.x, l.y))  # pasted, not blended: the layer alone at its place
        if l.operation:
            colour = layer.convert("RGB")
            combined = BLEND[l.operation](canvas.convert("RGB"), colour)
            mixed = Image.composite(combined, colour, canvas.getchannel("A"))
            mixed.putalpha(layer.getchannel("A"))
            layer = mixed
        canvas = Image.alpha_composite(canvas, layer)
    return canvas


def main():
    os.makedirs(OUT, exist_ok=True)
    bg = gradient(40, 30, "RGB", 0)
    # Version 6: a translucent layer, one half outside the canvas with transparency 128, a hidden
    # layer, a mask layer, names and user data.
    write_lyr("v6_stack", 6, [
        Layer(bg, name=b"Background"),
        Layer(gradient(16, 12, "RGBA", 1), 5, 4, name=b"translucent", user=b"\x01\x02\x03"),
        Layer(gradient(10, 10, "RGB", 2), -3, 25, transparency=128, name=b"half outside"),
        Layer(gradient(8, 8, "RGB", 3), 20, 2, visible=False, name=b"hidden"),
        Layer(gradient(8, 8, "RGB", 4), 30, 20, mask=True, name=b"mask"),
    ])
    # Version 2: no names, flags or user data.
    write_lyr("v2_two", 2, [Layer(bg), Layer(gradient(12, 9, "RGBA", 5), 10, 10)])
    # Version 3: a layer shown at twice its size, multiplied with what is under it.
    write_lyr("v3_resized", 3, [
        Layer(bg, name=b"bg"),
        Layer(gradient(5, 4, "RGB", 6), 7, 3, resized=(10, 8), operation=4, name=b"twice"),
    ])
    # Version 6: layers in other modes over an opaque background: a translucent overlay and a hard
    # light layer of transparency 200 that overlaps it and runs off the canvas.
    write_lyr("v6_blend", 6, [
        Layer(bg, name=b"bg"),
        Layer(gradient(20, 14, "RGBA", 9), 4, 3, operation=14, name=b"overlay"),
        Layer(gradient(18, 16, "RGB", 10), 16, 20, transparency=200, operation=15, name=b"hard light"),
    ])
    # Version 4: a layer that cannot be selected, and a background with transparent parts.
    write_lyr("v4_alpha_bg", 4, [
        Layer(gradient(24, 20, "RGBA", 7), name=b"bg"),
        Layer(gradient(6, 6, "RGB", 8), 9, 9, selectable=False, name=b"fixed"),
    ])


if __name__ == "__main__":
    main()
