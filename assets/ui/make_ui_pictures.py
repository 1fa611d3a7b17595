#!/usr/bin/env python3
"""Draws the wizard's pictures as 24-bit BMP files (standard library only).

Magenta (255, 0, 255) marks the transparent parts of the glyph, the
animation and the small icons. Run: python3 make_ui_pictures.py [OUTDIR]
The output is the same on every run.
"""
import math
import os
import struct
import sys

KEY = (255, 0, 255)


class Canvas:
    def __init__(self, w, h, fill):
        self.w, self.h = w, h
        self.px = [[fill] * w for _ in range(h)]

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def rect(self, x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.px[y][x] = c

    def disc(self, cx, cy, r, c):
        for y in range(int(cy - r) - 1, int(cy + r) + 2):
            for x in range(int(cx - r) - 1, int(cx + r) + 2):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    self.set(x, y, c)

    def line(self, x0, y0, x1, y1, c, width=1):
        steps = int(max(abs(x1 - x0), abs(y1 - y0)) * 2) + 1
        for i in range(steps + 1):
            t = i / steps
            x, y = x0 + (x1 - x0) * t, y0 + (y1 - y0) * t
            for dy in range(width):
                for dx in range(width):
                    self.set(int(x) + dx - width // 2, int(y) + dy - width // 2, c)

    def blit(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                self.set(ox + x, oy + y, other.px[y][x])

    def bmp(self):
        stride = (self.w * 3 + 3) & ~3
        rows = []
        for y in range(self.h - 1, -1, -1):
            row = bytearray()
            for (r, g, b) in self.px[y]:
                row += bytes((b, g, r))
            row += b"\0" * (stride - len(row))
            rows.append(bytes(row))
        data = b"".join(rows)
        header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, self.w, self.h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
        return header + info + data


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def arrow_up(c, cx, top, bottom, half, colour, shaft):
    # A head of height `half` and a shaft below it.
    for i in range(half):
        c.rect(cx - i, top + i, cx + i + 1, top + i + 1, colour)
    c.rect(cx - shaft, top + half, cx + shaft + 1, bottom, colour)


def side():
    c = Canvas(115, 229, (0, 0, 0))
    for y in range(c.h):
        col = mix((40, 150, 110), (20, 60, 110), y / (c.h - 1))
        c.rect(0, y, c.w, y + 1, col)
    for (x, y, r) in ((20, 30, 9), (90, 60, 14), (35, 190, 18), (95, 200, 7), (60, 120, 5)):
        c.disc(x, y, r, mix((255, 255, 255), (40, 120, 110), 0.7))
    # A box with an arrow rising out of it.
    c.rect(30, 140, 86, 176, (235, 240, 235))
    c.rect(32, 142, 84, 174, (120, 180, 150))
    arrow_up(c, 57, 72, 150, 20, (255, 255, 255), 7)
    return c


def banner():
    c = Canvas(506, 41, (0, 0, 0))
    for x in range(c.w):
        col = mix((255, 255, 255), (205, 232, 215), x / (c.w - 1))
        c.rect(x, 0, x + 1, c.h, col)
    for i in range(6):
        c.disc(430 + i * 14, 20, 4 + i % 3, mix((205, 232, 215), (51, 153, 102), 0.35))
    return c


def welcome():
    c = Canvas(41, 41, (255, 255, 255))
    c.disc(20.5, 20.5, 19.5, (51, 153, 102))
    c.disc(20.5, 20.5, 16.5, (90, 190, 135))
    arrow_up(c, 20, 7, 33, 11, (255, 255, 255), 4)
    return c


def close_glyph():
    c = Canvas(32, 16, KEY)
    for n, colour in enumerate(((200, 30, 30), (150, 150, 150))):
        c.line(n * 16 + 3, 3, n * 16 + 12, 12, colour, 2)
        c.line(n * 16 + 12, 3, n * 16 + 3, 12, colour, 2)
    return c


def animation():
    c = Canvas(8 * 32, 32, KEY)
    for f in range(8):
        for d in range(8):
            a = 2 * math.pi * d / 8 - math.pi / 2
            lit = d == f
            colour = (51, 153, 102) if lit else (175, 210, 190)
            c.disc(f * 32 + 16 + 11 * math.cos(a), 16 + 11 * math.sin(a), 4 if lit else 3, colour)
    return c


def icons():
    c = Canvas(7 * 16, 16, KEY)
    ink = (60, 60, 60)
    for i in range(7):
        x = i * 16
        if i == 1:  # folder
            c.rect(x + 1, 4, x + 15, 14, (230, 190, 80))
            c.rect(x + 1, 3, x + 7, 5, (230, 190, 80))
            continue
        # a page with a folded corner, marked per kind
        c.rect(x + 3, 1, x + 13, 15, ink)
        c.rect(x + 4, 2, x + 12, 14, (255, 255, 255))
        c.rect(x + 10, 1, x + 13, 4, KEY)
        c.line(x + 10, 1, x + 12, 3, ink)
        mark = [(70, 120, 200), (70, 120, 200), (200, 120, 40), (60, 160, 90), (150, 90, 180), (180, 60, 60)][i if i == 0 else i - 1]
        if i in (0, 4):
            for y in (5, 8, 11):
                c.rect(x + 5, y, x + 11, y + 1, mark)
        else:
            c.rect(x + 5, 7, x + 11, 12, mark)
    return c


PICTURES = {
    "side.bmp": side,
    "banner.bmp": banner,
    "welcome.bmp": welcome,
    "close_glyph.bmp": close_glyph,
    "animation.bmp": animation,
    "icons.bmp": icons,
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    for name, draw in PICTURES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(draw().bmp())


if __name__ == "__main__":
    main()
