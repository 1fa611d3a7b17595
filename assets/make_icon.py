#!/usr/bin/env python3
"""Draws the updater's main icon and writes it as a Windows .ico.

Four images: 16, 32 and 48 px as 32-bit DIBs (with their AND masks, which
old shells still read) and 256 px as PNG. Standard library only, and the
output is byte-for-byte reproducible, so the committed Update.ico can be
checked against this script.

Usage: make_icon.py [OUTPUT]   (default: Update.ico beside this script)
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)


def _rounded_square(x, y, r):
    """True inside a square of side 1 with corner radius r."""
    cx = min(max(x, r), 1.0 - r)
    cy = min(max(y, r), 1.0 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def _arrow(x, y):
    """An upward arrow: a triangular head over a shaft, on the unit square."""
    if 0.20 <= y <= 0.50:
        half = (y - 0.20) / 0.30 * 0.27
        return abs(x - 0.5) <= half
    if 0.50 < y <= 0.70:
        return abs(x - 0.5) <= 0.10
    return False


def _tray(x, y):
    """The bar below the arrow, where the new files land."""
    return 0.76 <= y <= 0.84 and 0.24 <= x <= 0.76


def _sample(x, y):
    """Colour (r, g, b, a) of one point of the picture, y pointing down."""
    margin = 0.04
    u = (x - margin) / (1.0 - 2 * margin)
    v = (y - margin) / (1.0 - 2 * margin)
    if not (0.0 <= u <= 1.0 and 0.0 <= v <= 1.0) or not _rounded_square(u, v, 0.18):
        return (0, 0, 0, 0)
    if _arrow(u, v) or _tray(u, v):
        return (255, 255, 255, 255)
    # A blue-to-green diagonal gradient with a soft highlight at the top left.
    t = (u + v) / 2.0
    light = max(0.0, 1.0 - math.hypot(u - 0.25, v - 0.2) * 1.6) * 40
    r = 20 + 10 * t + light
    g = 110 + 80 * t + light
    b = 210 - 90 * t + light
    return (int(min(r, 255)), int(min(g, 255)), int(min(b, 255)), 255)


def render(size):
    """Rows of RGBA pixels, top row first, supersampled for smooth edges."""
    n = 4 if size <= 48 else 2
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = _sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    # Premultiplied sums, so transparent samples add no colour.
                    acc[0] += c[0] * c[3]
                    acc[1] += c[1] * c[3]
                    acc[2] += c[2] * c[3]
                    acc[3] += c[3]
            a = acc[3]
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(acc[0] / a), round(acc[1] / a), round(acc[2] / a), round(a / (n * n))))
        rows.append(row)
    return rows


def dib(rows):
    """BITMAPINFOHEADER, bottom-up BGRA pixels, then the 1-bit AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        for pixel in row:
            raw += bytes(pixel)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def ico(images):
    """images: (size, encoded bytes) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main(argv):
    target = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "Update.ico")
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(rows) if size >= 256 else dib(rows)))
    with open(target, "wb") as f:
        f.write(ico(images))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
