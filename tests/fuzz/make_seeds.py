#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/corpus/<target>/.

Usage: /usr/bin/python3 tests/fuzz/make_seeds.py [hdphoto|rawpixels]   (only those seeds)

Small images (a few kilobytes each) made with Pillow, in the layouts the tests already use, and the
payloads the parsers take (CCITT and LZW data cut from TIFF strips and GIF frames, IPTC, XMP, ICC,
packed DIBs). Targets whose first input bytes are parameters get those bytes in front. Re-running
the script rewrites the same files.
"""
import io
import os
import struct
import subprocess
import sys

from PIL import Image, ImageCms, TiffImagePlugin

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, 'corpus')


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def picture(mode, w=16, h=12):
    im = Image.new('RGB', (w, h))
    im.putdata([((x * 16) & 255, (y * 20) & 255, ((x + y) * 9) & 255) for y in range(h) for x in range(w)])
    if mode == '1':
        return im.convert('L').point(lambda v: 255 if v > 100 else 0).convert('1')
    return im.convert(mode)


def save(im, fmt, **kw):
    b = io.BytesIO()
    im.save(b, fmt, **kw)
    return b.getvalue()


def tiff_strip(im, compression, **kw):
    """The first strip of a one-strip TIFF, with the image's width."""
    b = io.BytesIO()
    im.save(b, 'TIFF', compression=compression, **kw)
    t = Image.open(io.BytesIO(b.getvalue()))
    off = t.tag_v2[TiffImagePlugin.STRIPOFFSETS][0]
    cnt = t.tag_v2[TiffImagePlugin.STRIPBYTECOUNTS][0]
    return b.getvalue()[off:off + cnt]


def gif_frame_data(gif):
    """The image data of the first frame: the minimum code size byte and its sub-blocks."""
    pos = 13
    flags = gif[10]
    if flags & 0x80:
        pos += 3 * (2 << (flags & 7))
    while gif[pos] != 0x2C:
        pos += 2  # extension introducer and label
        while gif[pos]:
            pos += gif[pos] + 1
        pos += 1
    lflags = gif[pos + 9]
    pos += 10
    if lflags & 0x80:
        pos += 3 * (2 << (lflags & 7))
    start = pos
    pos += 1
    while gif[pos]:
        pos += gif[pos] + 1
    return gif[start:pos + 1], bool(lflags & 0x40)


def iptc_records():
    recs = b''
    for ds, text in ((5, b'Title'), (25, b'keyword'), (120, b'A caption of a few words')):
        recs += b'\x1c\x02' + bytes([ds]) + struct.pack('>H', len(text)) + text
    return recs


def main():
    rgb, grey, cmyk = picture('RGB'), picture('L'), picture('CMYK')
    # Small profiles: the colour engine's sRGB and the test profile of Lab colour space (the test
    # CMYK profile has tables of 79 KB, too large for a seed).
    srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()
    lab = subprocess.run([sys.executable, os.path.join(HERE, '..', 'data', 'make_test_profile.py'), '/dev/stdout', 'lab'],
                         check=True, capture_output=True).stdout

    jpegs = {
        'rgb.jpg': save(rgb, 'JPEG', quality=80),
        'grey.jpg': save(grey, 'JPEG'),
        'cmyk.jpg': save(cmyk, 'JPEG'),
        'rgb_icc.jpg': save(rgb, 'JPEG', icc_profile=srgb),
        'progressive.jpg': save(rgb, 'JPEG', progressive=True, subsampling=2),
        'odd_size.jpg': save(picture('RGB', 13, 7), 'JPEG', subsampling=1),
        'exif_xmp.jpg': save(rgb, 'JPEG', exif=b'Exif\x00\x00II*\x00\x08\x00\x00\x00\x00\x00',
                             xmp=b'<x:xmpmeta xmlns:x="adobe:ns:meta/"></x:xmpmeta>'),
    }
    for name, data in jpegs.items():
        put('load_jpeg', name, data)
        put('jpeg', name, b'\x00' + data)  # a full read, default options
    put('jpeg', 'preview.jpg', b'\x01' + jpegs['rgb.jpg'])
    put('jpeg', 'native_cmyk.jpg', b'\x3c' + jpegs['cmyk.jpg'])
    put('jpeg', 'ycbcr_rows.jpg', b'\x82\x05' + jpegs['progressive.jpg'])

    others = {
        'rgb.png': save(rgb, 'PNG'),
        'rgb.tif': save(rgb, 'TIFF'),
        'lzw.tif': save(rgb, 'TIFF', compression='tiff_lzw'),
        'g4.tif': save(picture('1'), 'TIFF', compression='group4'),
        'p8.gif': save(rgb.convert('P'), 'GIF'),
        'rgb.bmp': save(rgb, 'BMP'),
        'p4.bmp': save(rgb.convert('P', colors=16), 'BMP'),
        'rgb.ppm': save(rgb, 'PPM'),
        'grey.pgm': save(grey, 'PPM'),
        'rgb.tga': save(rgb, 'TGA'),
        'rle.tga': save(rgb, 'TGA', compression='tga_rle'),
        'rgb.pcx': save(rgb, 'PCX'),
        'icon.ico': save(picture('RGBA', 16, 16), 'ICO', sizes=[(16, 16)]),
        'rgb.psd': b'8BPS\x00\x01' + b'\x00' * 6 + struct.pack('>HIIHH', 3, 12, 16, 8, 3) + b'\x00' * 12
                   + b'\x00\x00' + b'\x80' * (16 * 12 * 3),
        'rgb.jp2': save(rgb, 'JPEG2000'),
        'rgb.j2k': save(rgb, 'JPEG2000', no_jp2=True),
        'dicom.dcm': b'\x00' * 128 + b'DICM' + b'\x02\x00\x10\x00UI\x14\x001.2.840.10008.1.2.1\x00',
        'wbmp.wbmp': b'\x00\x00\x10\x0c' + b'\xaa\x55' * 12,
    }
    for name, data in list(jpegs.items())[:4] + list(others.items()):
        put('detect', name, data)
        put('load_stream', name, data)
    # The stream header of a JPEG held in a stream (read when the input has odd length).
    hdr = b'\x00' * 5 + b'JFIF\x00\x00\x00'
    body = jpegs['grey.jpg']
    framed = hdr[:8] + struct.pack('<I', len(body)) + body
    put('load_stream', 'stream_header.jpg', framed if len(framed) % 2 else framed + b'\x00')

    bw = picture('1', 40, 10)
    for name, comp, opts, kw in (('g3_1d', 'group3', 0x02, {}), ('g4', 'group4', 0x04, {}),
                                 ('mh', 'tiff_ccitt', 0x00, {}), ('g3_2d', 'group3', 0x0c, {'tiffinfo': {292: 1}})):
        try:
            data = tiff_strip(bw, comp, **kw)
        except Exception:  # a layout this Pillow cannot write
            continue
        put('ccitt', name, struct.pack('<HB', 40 - 1, opts | 1) + data)

    for name, im in (('rgb', rgb), ('grey', grey)):
        data = tiff_strip(im, 'tiff_lzw')
        line = im.width * len(im.getbands())
        put('lzw_tiff', name, struct.pack('<HB', line - 1, 0) + data)

    for name, im, inter in (('p8', rgb.convert('P'), False), ('interlaced', rgb.convert('P'), True),
                            ('bw', picture('1'), False)):
        gif = save(im, 'GIF', interlace=inter)
        frame, _ = gif_frame_data(gif)
        put('lzw_gif', name, struct.pack('<HHB', im.width - 1, im.height - 1, int(inter)) + frame)

    recs = iptc_records()
    put('metadata', 'iptc_bare', recs)
    resource = b'8BIM' + struct.pack('>H', 1028) + b'\x00\x00' + struct.pack('>I', len(recs)) + recs
    put('metadata', 'iptc_resource', b'Photoshop 3.0\x00' + resource)
    put('metadata', 'xmp', b'http://ns.adobe.com/xap/1.0/\x00<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>'
        b'<x:xmpmeta xmlns:x="adobe:ns:meta/"/><?xpacket end="w"?>')

    put('icc', 'srgb_rows', b'\x00' + srgb)
    put('icc', 'into_srgb', b'\x31' + srgb)
    put('icc', 'lab_rows', b'\x04' + lab)

    for name, im in (('rgb24', rgb), ('p8', rgb.convert('P')), ('p4', rgb.convert('P', colors=16)),
                     ('bw', picture('1')), ('rgba32', picture('RGBA'))):
        bmp = save(im, 'BMP')
        put('dib', name, b'\x00' + bmp[14:])
    dib = save(rgb, 'BMP')[14:]
    put('dib', 'rows_apart', b'\x01' + struct.pack('<H', 40) + dib)
    # 16 bits per pixel with bit-field masks (5-6-5), top-down.
    w, h = 8, 4
    head = struct.pack('<IiiHHIIiiII', 40, w, -h, 1, 16, 3, w * h * 2, 2835, 2835, 0, 0)
    masks = struct.pack('<III', 0xF800, 0x07E0, 0x001F)
    put('dib', 'bitfields565', b'\x00' + head + masks + bytes((i * 7) & 255 for i in range(w * h * 2)))
    hdphoto_seeds()
    rawpixel_seeds()


def rawpixel_seeds():
    """Raw pixel data of the reader's fixtures (tests/data/rawpixels/, 13 x 7), each behind the ten
    layout bytes of the raw pixel target, and a layout far larger than its data."""
    def layout(w, h, bits, samples, bgr=False, planar=False, fmt=0, native=False, align=8, header=0):
        code = {1: 0, 8: 1, 16: 2}[bits]
        options = int(bgr) | int(planar) << 1 | fmt << 2 | int(native) << 4
        return struct.pack('<HHBBBHB', w, h, code, samples, options, align, header)

    fixtures = os.path.join(HERE, '..', 'data', 'rawpixels')
    for name, head in (('rgb8.raw', layout(13, 7, 8, 3)),
                       ('rgba8_bgr_planar_a64_h5.raw', layout(13, 7, 8, 4, bgr=True, planar=True, align=64, header=5)),
                       ('greya8_planar.raw', layout(13, 7, 8, 2, planar=True)),
                       ('bilevel_a1.raw', layout(13, 7, 1, 1, align=1)),
                       ('rgb16_bgr_planar_a32.raw', layout(13, 7, 16, 3, bgr=True, planar=True, align=32, native=True)),
                       ('rgb8_dec.raw', layout(13, 7, 8, 3, fmt=1)),
                       ('rgba8_bgr_planar_h4_hex.raw', layout(13, 7, 8, 4, bgr=True, planar=True, fmt=2, header=4))):
        with open(os.path.join(fixtures, name), 'rb') as f:
            put('load_rawpixels', name, head + f.read())
    put('load_rawpixels', 'rgba_far_short.raw', layout(4096, 4096, 8, 4) + bytes(range(256)) * 64)


def bilevel_tiff(w, h):
    """A black and white TIFF as the encoder tool reads it: one strip, long values, nothing else."""
    rows = b''.join(bytes(((x // 3 + y // 2) % 2 and 0xAA or 0x35) for x in range((w + 7) // 8)) for y in range(h))
    tags = [(256, 4, w), (257, 4, h), (258, 3, 1), (259, 3, 1), (262, 3, 1), (273, 4, 8 + 2 + 12 * 9 + 4),
            (277, 3, 1), (278, 4, h), (279, 4, len(rows))]
    b = b'II*\x00' + struct.pack('<IH', 8, len(tags))
    for tag, typ, value in tags:
        b += struct.pack('<HHII', tag, typ, 1, value) if typ == 4 else struct.pack('<HHIHH', tag, typ, 1, value, 0)
    return b + b'\x00\x00\x00\x00' + rows


def hdphoto_seeds():
    """HD Photo files made by jxrlib's encoder tool (libjxr-tools) from small uncompressed sources."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        rgba = picture('RGBA', 17, 16)
        rgba.putalpha(Image.linear_gradient('L').resize(rgba.size))
        picture('RGB', 24, 20).save(os.path.join(tmp, 'rgb.tif'), 'TIFF', compression='raw')
        rgba.save(os.path.join(tmp, 'rgba.tif'), 'TIFF', compression='raw')
        picture('L', 20, 17).save(os.path.join(tmp, 'grey.pgm'))
        with open(os.path.join(tmp, 'bw.tif'), 'wb') as f:
            f.write(bilevel_tiff(24, 16))
        for seed, source, args in [('rgb-lossy.jxr', 'rgb.tif', ['-q', '0.6']),
                                   ('rgb-lossless-tiled.jxr', 'rgb.tif', ['-q', '1', '-U', '2', '2']),
                                   ('grey.jxr', 'grey.pgm', ['-q', '0.8']),
                                   ('rgba-planar.jxr', 'rgba.tif', ['-q', '1', '-a', '2']),
                                   ('rgba-interleaved.jxr', 'rgba.tif', ['-q', '0.7', '-a', '3']),
                                   ('bw.jxr', 'bw.tif', ['-q', '1'])]:
            out = os.path.join(tmp, seed)
            subprocess.run(['JxrEncApp', '-i', os.path.join(tmp, source), '-o', out] + args,
                           check=True, capture_output=True)
            with open(out, 'rb') as f:
                put('load_hdp', seed, f.read())


if __name__ == '__main__':
    if sys.argv[1:] == ['hdphoto']:
        hdphoto_seeds()
    elif sys.argv[1:] == ['rawpixels']:
        rawpixel_seeds()
    else:
        main()
