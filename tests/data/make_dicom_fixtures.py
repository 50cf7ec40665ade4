#!/usr/bin/python3
"""Writes the DICOM fixtures of the codec tests into OUTDIR, with the image each must read as.

Native layouts are written with pydicom; dcmtk converts them (dcmconv: implicit VR, big endian;
dcmcjpeg: lossless JPEG; dcmcrle: RLE) and img2dcm wraps a baseline JPEG. The expected image of
every case comes from the samples that pydicom reads back from the written file (lossless JPEG
files are first decompressed by dcmdjpeg), put through the rescale, window, stretch and
MONOCHROME1 rules in numpy.

OUTDIR/manifest.txt has one line per case:
    name format width height frame tolerance
format is the pixel layout of OUTDIR/<name>.expected: g8 (bytes), g16 (little-endian words),
bgr24 (blue, green, red bytes) or rgb48 (red, green, blue little-endian words).
"""
import math
import os
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.pixel_data_handlers.util import convert_color_space
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
rng = np.random.default_rng(20261212)
manifest = []


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def path(name):
    return os.path.join(OUT, name)


def base(rows, cols, samples=1, bits=8, stored=None, photometric='MONOCHROME2', signed=0, frames=1):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.PatientName = 'Test^Fixture'
    ds.Modality = 'OT'
    ds.Rows, ds.Columns = rows, cols
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = photometric
    ds.BitsAllocated = bits
    ds.BitsStored = stored or bits
    ds.HighBit = (stored or bits) - 1
    ds.PixelRepresentation = signed
    if samples == 3:
        ds.PlanarConfiguration = 0
    if frames > 1:
        ds.NumberOfFrames = frames
    return ds


def window_stretch(stored, ds, maxv, window=True):
    """The reader's grey rules: rescale, window, lift negatives, stretch, MONOCHROME1."""
    slope = float(getattr(ds, 'RescaleSlope', 1) or 1)
    intercept = float(getattr(ds, 'RescaleIntercept', 0) or 0)
    center = float(str(ds.WindowCenter).split('\\')[0]) if 'WindowCenter' in ds else -1.0
    width = float(str(ds.WindowWidth).split('\\')[0]) if 'WindowWidth' in ds else -1.0
    if center == 0:
        center = -1.0
    v = stored.astype(np.float64) * slope + intercept
    if window and center != -1 and width != -1:
        lo = math.trunc(center - 0.5 - (width - 1) / 2)
        hi = math.trunc(center - 0.5 + (width - 1) / 2)
        inner = ((v - (center - 0.5)) / (width - 1) + 0.5) * maxv if width != 1 else v
        v = np.where(v <= lo, 0.0, np.where(v >= hi, float(maxv), inner))
    offset = max(0.0, -v.min())
    s = np.clip(np.trunc(v + offset), 0, maxv)
    lo, hi = s.min(), s.max()
    if hi > lo:
        s = np.trunc((s - lo) / (hi - lo) * maxv)
    if str(ds.PhotometricInterpretation).strip().upper() == 'MONOCHROME1':
        s = maxv - s
    return s


def expect(name, fmt, img, frame=0, tolerance=0):
    h, w = img.shape[:2]
    if fmt == 'g8':
        data = img.astype(np.uint8).tobytes()
    elif fmt == 'g16':
        data = img.astype('<u2').tobytes()
    elif fmt == 'bgr24':
        data = img[..., ::-1].astype(np.uint8).tobytes()
    else:
        data = img.astype('<u2').tobytes()
    open(path(name + '.expected'), 'wb').write(data)
    manifest.append(f'{name} {fmt} {w} {h} {frame} {tolerance}')


def grey_expected(name, ds_file, frame=0, window=True, tolerance=0, compressed=None):
    ds = pydicom.dcmread(ds_file)
    arr = ds.pixel_array
    if int(getattr(ds, 'NumberOfFrames', 1) or 1) > 1:
        arr = arr[frame]
    if ds.BitsAllocated <= 8:
        # 8-bit native grey is neither rescaled nor stretched; compressed 8-bit grey is.
        if compressed is None:
            compressed = ds.file_meta.TransferSyntaxUID not in (
                '1.2.840.10008.1.2', '1.2.840.10008.1.2.1', '1.2.840.10008.1.2.2')
        if not compressed:
            s = arr.astype(np.int64) & 0xFF
            if str(ds.PhotometricInterpretation).strip().upper() == 'MONOCHROME1':
                s = 255 - s
        else:
            s = window_stretch(arr, ds, 255, window)
        expect(name, 'g8', s, frame, tolerance)
    else:
        expect(name, 'g16', window_stretch(arr, ds, 65535, window), frame, tolerance)


def save(ds, name):
    ds.save_as(path(name), write_like_original=False)
    return path(name)


# --- Native layouts -------------------------------------------------------------------------
ds = base(7, 13)
ds.PixelData = rng.integers(0, 256, (7, 13), dtype=np.uint8).tobytes()
grey_expected('gray8', save(ds, 'gray8'))

ds = base(9, 11, bits=16)
ds.PixelData = rng.integers(100, 40000, (9, 11), dtype=np.uint16).tobytes()
grey_expected('gray16', save(ds, 'gray16'))

ds = base(8, 10, bits=16, signed=1)
ds.RescaleIntercept = '-1024'
ds.RescaleSlope = '1'
ds.PixelData = rng.integers(-2000, 3000, (8, 10), dtype=np.int16).tobytes()
grey_expected('signed16_rescale', save(ds, 'signed16_rescale'))

ds = base(8, 10, bits=16, stored=12)
ds.WindowCenter = '1800'
ds.WindowWidth = '1500'
ds.PixelData = rng.integers(0, 4096, (8, 10), dtype=np.uint16).tobytes()
grey_expected('stored12_window', save(ds, 'stored12_window'))

ds = base(6, 6, bits=16, photometric='MONOCHROME1')
ds.PixelData = rng.integers(0, 65535, (6, 6), dtype=np.uint16).tobytes()
grey_expected('mono1_16', save(ds, 'mono1_16'))

ds = base(6, 6, bits=16)
ds.WindowCenter = '300'
ds.WindowWidth = '1'
ds.PixelData = rng.integers(0, 600, (6, 6), dtype=np.uint16).tobytes()
grey_expected('window_width1', save(ds, 'window_width1'))

# Palette colour: 8-bit and 16-bit indexes, 16-bit table entries.
def palette_ds(bits, entries):
    d = base(5, 7, bits=bits, photometric='PALETTE COLOR')
    lut = [rng.integers(0, 65536, entries, dtype=np.uint16) for _ in range(3)]
    for tag, table in zip(('Red', 'Green', 'Blue'), lut):
        setattr(d, f'{tag}PaletteColorLookupTableDescriptor', [entries if entries < 65536 else 0, 0, 16])
        setattr(d, f'{tag}PaletteColorLookupTableData', table.tobytes())
    idx = rng.integers(0, entries, (5, 7), dtype=np.uint8 if bits == 8 else np.uint16)
    d.PixelData = idx.tobytes()
    return d, lut, idx

ds, lut, idx = palette_ds(8, 256)
save(ds, 'palette8')
expect('palette8', 'bgr24', np.stack([lut[c][idx] // 257 for c in range(3)], axis=-1))
ds, lut, idx = palette_ds(16, 4096)
save(ds, 'palette16')
expect('palette16', 'rgb48', np.stack([lut[c][idx] for c in range(3)], axis=-1))

rgb = rng.integers(0, 256, (6, 9, 3), dtype=np.uint8)
ds = base(6, 9, samples=3, photometric='RGB')
ds.PixelData = rgb.tobytes()
save(ds, 'rgb_planar0')
expect('rgb_planar0', 'bgr24', rgb)
ds = base(6, 9, samples=3, photometric='RGB')
ds.PlanarConfiguration = 1
ds.PixelData = np.ascontiguousarray(rgb.transpose(2, 0, 1)).tobytes()
save(ds, 'rgb_planar1')
expect('rgb_planar1', 'bgr24', rgb)

# Colour stored as Y, Cb, Cr over the full range: interleaved and planar, and 4:2:2 (each pair of
# pixels stored Y1 Y2 Cb Cr). The expected image is pydicom's conversion to RGB, checked against
# dcm2pnm's within 2 (dcmtk rounds its coefficients more coarsely).
def rgb_of_ybr(name, ybr_full):
    want = convert_color_space(ybr_full, 'YBR_FULL', 'RGB')
    check_dcm2pnm(name, want)
    expect(name, 'bgr24', want, tolerance=1)


def check_dcm2pnm(name, want):
    run('dcm2pnm', '+op', path(name), path(name + '.ppm'))
    raw = open(path(name + '.ppm'), 'rb').read()
    h, w = want.shape[:2]
    got = np.frombuffer(raw[len(raw) - h * w * 3:], dtype=np.uint8).reshape(h, w, 3)
    os.remove(path(name + '.ppm'))
    worst = np.abs(got.astype(int) - want.astype(int)).max()
    if worst > 2:
        raise SystemExit(f'{name}: dcm2pnm differs from the expected image by {worst}')


ybr = rng.integers(0, 256, (6, 9, 3), dtype=np.uint8)
ds = base(6, 9, samples=3, photometric='YBR_FULL')
ds.PixelData = ybr.tobytes()
save(ds, 'ybr_full')
rgb_of_ybr('ybr_full', ybr)
ds = base(6, 9, samples=3, photometric='YBR_FULL')
ds.PlanarConfiguration = 1
ds.PixelData = np.ascontiguousarray(ybr.transpose(2, 0, 1)).tobytes()
save(ds, 'ybr_full_planar1')
rgb_of_ybr('ybr_full_planar1', ybr)

ybr422 = rng.integers(0, 256, (5, 10, 3), dtype=np.uint8)
ybr422[:, 1::2, 1:] = ybr422[:, 0::2, 1:]  # each pair of pixels shares its Cb and Cr
flat = ybr422.reshape(-1, 2, 3)
groups = np.stack([flat[:, 0, 0], flat[:, 1, 0], flat[:, 0, 1], flat[:, 0, 2]], axis=-1)
ds = base(5, 10, samples=3, photometric='YBR_FULL_422')
ds.PixelData = groups.astype(np.uint8).tobytes()
save(ds, 'ybr_full_422')
rgb_of_ybr('ybr_full_422', ybr422)

# 16-bit colour (12 bits stored): the top 8 stored bits of each sample.
rgb16 = rng.integers(0, 4096, (5, 7, 3), dtype=np.uint16)
ds = base(5, 7, samples=3, bits=16, stored=12, photometric='RGB')
ds.PixelData = rgb16.astype('<u2').tobytes()
save(ds, 'rgb16')

ds = base(4, 5, frames=3)
frames = rng.integers(0, 256, (3, 4, 5), dtype=np.uint8)
ds.PixelData = frames.tobytes()
save(ds, 'multiframe')
for i in (1, 2):
    grey_expected(f'multiframe#{i}', path('multiframe'), frame=i)

# An icon image sequence of undefined length before the image, with a size and pixels of its own.
ds = base(10, 12, bits=16)
icon = Dataset()
icon.Rows, icon.Columns = 2, 3
icon.SamplesPerPixel = 1
icon.PhotometricInterpretation = 'MONOCHROME2'
icon.BitsAllocated = icon.BitsStored = 8
icon.HighBit = 7
icon.PixelRepresentation = 0
icon.PixelData = bytes(range(6))
ds.IconImageSequence = Sequence([icon])
ds[0x00880200].is_undefined_length = True
ds.IconImageSequence[0].is_undefined_length_sequence_item = True
ds.PixelData = rng.integers(0, 5000, (10, 12), dtype=np.uint16).tobytes()
grey_expected('icon_sequence', save(ds, 'icon_sequence'))

# --- Other encodings of the same data (dcmtk) ------------------------------------------------
run('dcmconv', '+ti', path('gray16'), path('implicit16'))
grey_expected('implicit16', path('implicit16'))
run('dcmconv', '+tb', path('gray16'), path('bigendian16'))
grey_expected('bigendian16', path('bigendian16'))
run('dcmconv', '+tb', path('palette16'), path('bigendian_palette16'))
os.link(path('palette16.expected'), path('bigendian_palette16.expected'))
manifest.append('bigendian_palette16 rgb48 7 5 0 0')

for src in ('gray8', 'gray16', 'signed16_rescale', 'rgb_planar0'):
    run('dcmcrle', path(src), path('rle_' + src))
    if src == 'rgb_planar0':
        os.link(path('rgb_planar0.expected'), path('rle_rgb.expected'))
        os.rename(path('rle_rgb_planar0'), path('rle_rgb'))
        manifest.append('rle_rgb bgr24 9 6 0 0')
    else:
        grey_expected('rle_' + src, path('rle_' + src))

# Colour in RLE: 16-bit samples (six segments) and Y, Cb, Cr.
run('dcmcrle', path('rgb16'), path('rle_rgb16'))
want = (pydicom.dcmread(path('rle_rgb16')).pixel_array >> 4).astype(np.uint8)
check_dcm2pnm('rle_rgb16', want)
expect('rle_rgb16', 'bgr24', want, tolerance=0)
run('dcmcrle', path('ybr_full'), path('rle_ybr_full'))
rgb_of_ybr('rle_ybr_full', pydicom.dcmread(path('rle_ybr_full')).pixel_array)

for sv in range(1, 8):
    name = f'lossless_sv{sv}'
    run('dcmcjpeg', '+el', '+sv', str(sv), path('gray16'), path(name))
    run('dcmdjpeg', path(name), path(name + '.plain'))
    grey_expected(name, path(name + '.plain'), compressed=True)
    os.remove(path(name + '.plain'))
run('dcmcjpeg', '+e1', path('gray8'), path('lossless_first8'))
run('dcmdjpeg', path('lossless_first8'), path('lossless_first8.plain'))
grey_expected('lossless_first8', path('lossless_first8.plain'), compressed=True)
os.remove(path('lossless_first8.plain'))
run('dcmcjpeg', '+e1', path('rgb_planar0'), path('lossless_rgb'))
os.link(path('rgb_planar0.expected'), path('lossless_rgb.expected'))
manifest.append('lossless_rgb bgr24 9 6 0 0')

# A JPEG 2000 frame (lossless): compressed 8-bit grey is stretched. (gdcmconv crashes on some odd
# sizes, so this image has an even width.)
ds = base(8, 16)
ds.PixelData = rng.integers(0, 256, (8, 16), dtype=np.uint8).tobytes()
save(ds, 'gray8_even')
run('gdcmconv', '--j2k', path('gray8_even'), path('j2k_gray8'))
grey_expected('j2k_gray8', path('gray8_even'), compressed=True)

# A baseline JPEG frame: its grey samples are stretched like any compressed 8-bit frame.
grey = (np.arange(16 * 24).reshape(16, 24) % 200 + 20).astype(np.uint8)
with open(path('grey.pgm'), 'wb') as f:
    f.write(b'P5 24 16 255\n' + grey.tobytes())
run('cjpeg', '-quality', '95', '-grayscale', '-outfile', path('grey.jpg'), path('grey.pgm'))
run('img2dcm', path('grey.jpg'), path('jpeg_baseline'))
run('djpeg', '-pnm', '-outfile', path('grey_dec.pgm'), path('grey.jpg'))
raw = open(path('grey_dec.pgm'), 'rb').read()
dec = np.frombuffer(raw[-16 * 24:], dtype=np.uint8).reshape(16, 24)
expect('jpeg_baseline', 'g8', window_stretch(dec, pydicom.dcmread(path('jpeg_baseline')), 255), tolerance=2)

open(path('manifest.txt'), 'w').write('\n'.join(manifest) + '\n')
