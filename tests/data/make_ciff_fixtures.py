#!/usr/bin/python3
"""Builds the CIFF (camera RAW heap) fixtures of the codec tests in tests/data/ciff/. Run from
anywhere: /usr/bin/python3 <this file>. The JPEG pictures inside are made with Pillow.

  le.crw    little-endian ("II"): a root heap with two JPEG pictures (48 x 40, then 60 x 20: smaller
            in one side only), an image-properties heap with the texts and the image size, and in it
            a heap with the shot-information and camera-settings records and a record that names
            that heap itself.
  be.crw    the same big-endian ("MM"), with a second picture of 24 x 16 (smaller in both sides).
  many.crw  a root heap of 300 records and no picture: the software text is record 10, the
            make and model record 280.

Maker-note words: shot information 0x1000 + i (34 words), camera settings 0x2000 + i (47 words)."""
import io
import os
import struct

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "ciff")
SELF = object()


def jpeg(w, h, shade):
    im = Image.new("RGB", (w, h), (shade, 255 - shade, 90))
    b = io.BytesIO()
    im.save(b, "JPEG", quality=90)
    return b.getvalue()


def heap(records, bo):
    """A heap: the records' data from its start, then the directory and the directory's offset.
    A record is (type, bytes); bytes SELF points the record at the heap itself."""
    data = bytearray()
    placed = []
    for rtype, payload in records:
        if payload is SELF:
            placed.append((rtype, None, 0))
            continue
        placed.append((rtype, len(payload), len(data)))
        data += payload
        if len(data) % 2:
            data += b"\0"
    length = len(data) + 2 + 10 * len(placed) + 4
    d = bytearray(struct.pack(bo + "H", len(placed)))
    for rtype, size, offset in placed:
        d += struct.pack(bo + "HII", rtype, length if size is None else size, offset)
    return bytes(data + d + struct.pack(bo + "I", len(data)))


def words(base, n, bo):
    return b"".join(struct.pack(bo + "H", base + i) for i in range(n))


def crw(bo, root):
    mark = b"II" if bo == "<" else b"MM"
    return mark + struct.pack(bo + "I", 26) + b"HEAPCCDR" + struct.pack(bo + "I", 0x00010002) + bytes(8) + root


def camera_file(bo, second_picture):
    maker = heap([(0x102A, words(0x1000, 34, bo)), (0x102D, words(0x2000, 47, bo)), (0x3004, SELF)], bo)
    image_info = struct.pack(bo + "IIfiIII", 3072, 2048, 1.0, 0, 12, 48, 0)
    props = heap([
        (0x0805, b"A test description\0"),
        (0x080A, b"Canon\0Canon EOS TEST\0"),
        (0x080B, b"Firmware Version 1.2.3\0"),
        (0x1810, image_info),
        (0x300B, maker),
    ], bo)
    return crw(bo, heap([(0x2007, jpeg(48, 40, 40)), (0x300A, props), (0x2008, second_picture)], bo))


def main():
    os.makedirs(OUT, exist_ok=True)
    open(os.path.join(OUT, "le.crw"), "wb").write(camera_file("<", jpeg(60, 20, 120)))
    open(os.path.join(OUT, "be.crw"), "wb").write(camera_file(">", jpeg(24, 16, 200)))
    records = [(0x0032, b"")] * 300
    records[10] = (0x080B, b"Early\0")
    records[280] = (0x080A, b"Late\0Late\0")
    open(os.path.join(OUT, "many.crw"), "wb").write(crw("<", heap(records, "<")))


if __name__ == "__main__":
    main()
