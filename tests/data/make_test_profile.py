#!/usr/bin/python3
"""Writes a small ICC 2.2 profile with Lab connection space and lut16 tables for the tests.

Usage: make_test_profile.py OUTPUT.icc [cmyk|light|lab]

cmyk (the default): a CMYK output profile. light: the same for a press whose inks are half as strong
(a second, different CMYK profile for tests that need two). lab: a Lab colour-space profile whose
tables are the identity.

The device model is the plain one: red = (1 - cyan) x (1 - black) and so on for green and blue, taken
as sRGB values; the way back puts the grey component into black. The profile is only as good as a
test needs: a genuine CMYK profile that a colour engine opens and converts with, whose results the
tests compare with the engine's own command-line tool.
"""
import struct
import sys

D50 = (0.9642, 1.0, 0.8249)
# sRGB (linear) to XYZ, adapted to D50.
M = ((0.4360747, 0.3850649, 0.1430804),
     (0.2225045, 0.7168786, 0.0606169),
     (0.0139322, 0.0971045, 0.7141733))


def inverse3(m):
    a, b, c = m[0]
    d, e, f = m[1]
    g, h, i = m[2]
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return ((( e * i - f * h) / det, -(b * i - c * h) / det, ( b * f - c * e) / det),
            (-(d * i - f * g) / det, ( a * i - c * g) / det, -(a * f - c * d) / det),
            (( d * h - e * g) / det, -(a * h - b * g) / det, ( a * e - b * d) / det))


MI = inverse3(M)


def to_linear(c):
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def to_gamma(c):
    c = min(max(c, 0.0), 1.0)
    return 12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055


def f(t):
    return t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116


def finv(t):
    return t ** 3 if t ** 3 > 216 / 24389 else (116 * t - 16) / (24389 / 27)


def rgb_to_lab(r, g, b):
    lin = [to_linear(v) for v in (r, g, b)]
    xyz = [sum(M[i][j] * lin[j] for j in range(3)) for i in range(3)]
    fx, fy, fz = (f(xyz[i] / D50[i]) for i in range(3))
    return 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)


def lab_to_rgb(L, a, b):
    fy = (L + 16) / 116
    fx, fz = fy + a / 500, fy - b / 200
    xyz = (finv(fx) * D50[0], finv(fy) * D50[1], finv(fz) * D50[2])
    lin = [sum(MI[i][j] * xyz[j] for j in range(3)) for i in range(3)]
    return [to_gamma(v) for v in lin]


def u16(x):
    return max(0, min(65535, int(round(x))))


def s15(x):
    return struct.pack(">i", int(round(x * 65536)))


def lut16(inputs, outputs, grid, entries):
    data = b"mft2" + b"\0" * 4 + bytes([inputs, outputs, grid, 0])
    for i in range(3):
        for j in range(3):
            data += s15(1.0 if i == j else 0.0)
    data += struct.pack(">HH", 2, 2)
    data += struct.pack(">HH", 0, 65535) * inputs
    data += b"".join(struct.pack(">" + "H" * outputs, *e) for e in entries)
    data += struct.pack(">HH", 0, 65535) * outputs
    return data


def a2b0(strength):
    g = 9
    entries = []
    for ci in range(g):
        for mi in range(g):
            for yi in range(g):
                for ki in range(g):
                    c, m, y, k = (v / (g - 1) * strength for v in (ci, mi, yi, ki))
                    L, a, b = rgb_to_lab((1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k))
                    entries.append((u16(L * 652.8), u16((a + 128) * 256), u16((b + 128) * 256)))
    return lut16(4, 3, g, entries)


def b2a0(strength):
    g = 17
    entries = []
    for li in range(g):
        for ai in range(g):
            for bi in range(g):
                v = [i * 65535 / (g - 1) for i in (li, ai, bi)]
                r, gg, b = lab_to_rgb(v[0] / 652.8, v[1] / 256 - 128, v[2] / 256 - 128)
                kk = max(r, gg, b)
                if kk <= 0:
                    ink = (0.0, 0.0, 0.0, 1.0)
                else:
                    ink = (1 - r / kk, 1 - gg / kk, 1 - b / kk, 1 - kk)
                entries.append(tuple(u16(min(1.0, x / strength) * 65535) for x in ink))
    return lut16(3, 4, g, entries)


def desc(text):
    t = text.encode("ascii") + b"\0"
    return (b"desc" + b"\0" * 4 + struct.pack(">I", len(t)) + t + struct.pack(">II", 0, 0)
            + struct.pack(">HB", 0, 0) + b"\0" * 67)


def main():
    kind = sys.argv[2] if len(sys.argv) > 2 else "cmyk"
    tags = [(b"cprt", b"text" + b"\0" * 4 + b"No copyright, test data\0"),
            (b"wtpt", b"XYZ " + b"\0" * 4 + s15(D50[0]) + s15(D50[1]) + s15(D50[2]))]
    if kind == "lab":
        identity = lut16(3, 3, 2, [(l, a, b) for l in (0, 65535) for a in (0, 65535) for b in (0, 65535)])
        tags += [(b"desc", desc("Test Lab")), (b"A2B0", identity), (b"B2A0", identity)]
        profile_class, space = b"spac", b"Lab "
    else:
        strength = 0.5 if kind == "light" else 1.0
        tags += [(b"desc", desc("Test CMYK Light" if strength < 1 else "Test CMYK Coated")),
                 (b"A2B0", a2b0(strength)), (b"B2A0", b2a0(strength))]
        profile_class, space = b"prtr", b"CMYK"
    offset = 128 + 4 + 12 * len(tags)
    table, body = b"", b""
    for sig, data in tags:
        while (offset + len(body)) % 4:
            body += b"\0"
        table += sig + struct.pack(">II", offset + len(body), len(data))
        body += data
    size = offset + len(body)
    header = struct.pack(">I", size) + b"lcms" + struct.pack(">I", 0x02200000) + profile_class + space + b"Lab "
    header += struct.pack(">6H", 2026, 1, 1, 0, 0, 0) + b"acsp" + b"\0" * 4 + struct.pack(">I", 0)
    header += b"\0" * 8 + b"\0" * 8 + struct.pack(">I", 0) + s15(D50[0]) + s15(D50[1]) + s15(D50[2])
    header += b"\0" * 4
    header += b"\0" * (128 - len(header))
    with open(sys.argv[1], "wb") as out:
        out.write(header + struct.pack(">I", len(tags)) + table + body)


if __name__ == "__main__":
    main()
