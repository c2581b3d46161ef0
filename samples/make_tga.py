#!/usr/bin/env python3
"""Writes the tga samples: small Targa images of gradients and shapes.

    python3 samples/make_tga.py [OUTDIR]      (default: samples/tga beside this script)

Standard library only. The files are deterministic.
"""
import os
import struct
import sys


def header(image_type, width, height, depth, descriptor, cmap_length=0, entry_size=0):
    return struct.pack("<BBBHHBHHHHBB", 0, 1 if cmap_length else 0, image_type, 0,
                       cmap_length, entry_size, 0, 0, width, height, depth, descriptor)


def rle(values):
    """Run-length packets over a list of byte strings (packets ignore rows)."""
    out = bytearray()
    i = 0
    while i < len(values):
        run = 1
        while i + run < len(values) and run < 128 and values[i + run] == values[i]:
            run += 1
        if run > 1:
            out.append(0x80 | (run - 1))
            out += values[i]
            i += run
            continue
        n = 1
        while i + n < len(values) and n < 128 and not (
                i + n + 1 < len(values) and values[i + n] == values[i + n + 1]):
            n += 1
        out.append(n - 1)
        for v in values[i:i + n]:
            out += v
        i += n
    return bytes(out)


def sunset(w, h):
    """Banded sky over a dark hill with a sun: 24-bit, bottom row first, RLE."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            band = y * 8 // h
            r, g, b = 255 - band * 12, 80 + band * 20, 60 + band * 24
            if (x - w * 2 // 3) ** 2 + (y - h // 3) ** 2 < (h // 6) ** 2:
                r, g, b = 255, 220, 90
            if y > h * 3 // 4 - (x * (w - x)) * h // (w * w * 3):
                r, g, b = 30, 60 + (x // 8) % 2 * 10, 40
            row.append(bytes((b, g, r)))
        rows.append(row)
    values = [v for row in reversed(rows) for v in row]
    return header(10, w, h, 24, 0x00) + rle(values)


def tiles(w, h):
    """Coloured tiles and a ring through a colour map of 32-bit entries."""
    palette = [(40, 40, 40, 255), (220, 60, 60, 255), (60, 180, 80, 255), (60, 90, 220, 255),
               (240, 210, 70, 255), (250, 250, 250, 255), (250, 250, 250, 128)]
    cmap = b"".join(bytes((b, g, r, a)) for r, g, b, a in palette)
    data = bytearray()
    for y in range(h):
        for x in range(w):
            d = (x - w // 2) ** 2 + (y - h // 2) ** 2
            if (h // 3) ** 2 <= d < (h // 3 + 3) ** 2:
                i = 5 if x < w // 2 else 6
            else:
                i = 1 + ((x // 8) + (y // 8)) % 4 if (x // 4 + y // 4) % 3 else 0
            data.append(i)
    return header(1, w, h, 8, 0x20, len(palette), 32) + cmap + bytes(data)


def grey_ramp(w, h):
    """A grey ramp whose alpha fades towards the bottom: 16-bit grey, top row first."""
    data = bytearray()
    for y in range(h):
        for x in range(w):
            data += bytes((x * 255 // (w - 1), 255 - y * 200 // (h - 1)))
    return header(3, w, h, 16, 0x20) + bytes(data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "tga")
    os.makedirs(out, exist_ok=True)
    for name, data in (("sunset.tga", sunset(64, 48)), ("tiles.tga", tiles(48, 32)),
                       ("grey-ramp.tga", grey_ramp(32, 24))):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
