#!/usr/bin/python3
"""Makes JPEG 2000 files that declare a large grey image but hold no coded data: every packet of
their code stream is empty. A decoder that trusts the declared size spends time and memory on the
whole area for a file of a few dozen bytes. Each case comes as a bare code stream (.j2k), inside a
JP2 file (.jp2) and as the frame of a DICOM file (.dcm, JPEG 2000 lossless transfer syntax).

    /usr/bin/python3 make_jpeg2000_empty.py

writes tests/data/jpeg2000-empty/ (the cases the codec tests read) and, as reproducers of the fuzz
targets, the largest case within each target's pixel limit; bench/jpeg2000_bench.cpp has every
case written into a folder of its own with --out FOLDER and measures the large ones. Every file is
the same on every run."""
import argparse
import os
import struct

from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import UID

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def marker(code, body):
    return struct.pack(">HH", code, len(body) + 2) + body


def code_stream(width, height, tile=None, sop_eph=False, levels=0):
    """SOC, SIZ (8-bit grey), COD (one layer, 5/3 wavelet, 'levels' decompositions), QCD, then one
    tile-part per tile whose packets (one per resolution) are all empty, and EOC."""
    tile = tile or (width, height)
    siz = struct.pack(">HIIIIIIIIH", 0, width, height, 0, 0, tile[0], tile[1], 0, 0, 1) + bytes([7, 1, 1])
    scod = 0x06 if sop_eph else 0  # SOP markers may be used, EPH markers are used
    cod = bytes([scod, 0]) + struct.pack(">H", 1) + bytes([0, levels, 4, 4, 0, 1])
    qcd = bytes([0x40]) + bytes([0x40]) * (1 + 3 * levels)
    out = struct.pack(">H", 0xFF4F) + marker(0xFF51, siz) + marker(0xFF52, cod) + marker(0xFF5C, qcd)
    tiles = ((width + tile[0] - 1) // tile[0]) * ((height + tile[1] - 1) // tile[1])
    for index in range(tiles):
        packets = b""
        for n in range(levels + 1):
            if sop_eph:
                packets += struct.pack(">HHH", 0xFF91, 4, index * (levels + 1) + n)
            packets += b"\x00" + (struct.pack(">H", 0xFF92) if sop_eph else b"")
        psot = 12 + 2 + len(packets)
        out += marker(0xFF90, struct.pack(">HIBB", index, psot, 0, 1)) + struct.pack(">H", 0xFF93) + packets
    return out + struct.pack(">H", 0xFFD9)


def box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def jp2(width, height, stream):
    ihdr = struct.pack(">IIHBBBB", height, width, 1, 7, 7, 0, 0)
    colr = bytes([1, 0, 0]) + struct.pack(">I", 17)  # enumerated: greyscale
    return (struct.pack(">I4sI", 12, b"jP  ", 0x0D0A870A) + box(b"ftyp", b"jp2 " + struct.pack(">I", 0) + b"jp2 ") +
            box(b"jp2h", box(b"ihdr", ihdr) + box(b"colr", colr)) + box(b"jp2c", stream))


def dicom(path, width, height, stream):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = UID("1.2.840.10008.5.1.4.1.1.7")
    meta.MediaStorageSOPInstanceUID = UID("1.2.3.4")
    meta.TransferSyntaxUID = UID("1.2.840.10008.1.2.4.90")
    ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Rows, ds.Columns = height, width
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = encapsulate([stream])
    ds["PixelData"].VR = "OB"
    ds.save_as(path, write_like_original=False)


# name: (width, height, code stream options)
CASES = {
    "2048": (2048, 2048, {}),
    "2048-sop-eph": (2048, 2048, {"sop_eph": True, "levels": 3}),
    "2048-tiles": (2048, 2048, {"tile": (1024, 512)}),
    "512": (512, 512, {}),
    "4096": (4096, 4096, {}),
    "16000": (16000, 16000, {}),
    "30000": (30000, 30000, {}),
}


def write_case(out, name, kinds=("j2k", "jp2", "dcm")):
    width, height, options = CASES[name]
    stream = code_stream(width, height, **options)
    base = os.path.join(out, "empty-" + name)
    if "j2k" in kinds:
        open(base + ".j2k", "wb").write(stream)
    if "jp2" in kinds:
        open(base + ".jp2", "wb").write(jp2(width, height, stream))
    if "dcm" in kinds:
        dicom(base + ".dcm", width, height, stream)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", help="write every case into this folder instead")
    args = parser.parse_args()
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        for name in CASES:
            write_case(args.out, name)
        return
    small = os.path.join(HERE, "jpeg2000-empty")
    os.makedirs(small, exist_ok=True)
    for name in ("2048", "2048-sop-eph", "2048-tiles"):
        write_case(small, name)
    reproducers = os.path.join(ROOT, "tests", "fuzz", "reproducers")
    for target, name, kind in (("load_j2k", "512", "j2k"), ("load_jp2", "512", "jp2"), ("load_dicom", "4096", "dcm")):
        os.makedirs(os.path.join(reproducers, target), exist_ok=True)
        write_case(os.path.join(reproducers, target), name, kinds=(kind,))


if __name__ == "__main__":
    main()
