#!/usr/bin/env python3
"""Writes the bmp sample images (samples/bmp/) and, with --seeds DIR, the
small seed files of the bmp fuzz target. Python 3 standard library only.

    python3 samples/make_bmp.py                 # samples/bmp/*.bmp
    python3 samples/make_bmp.py --seeds fuzz/corpus/bmp
    python3 samples/make_bmp.py --regress tests/regress/bmp
"""
import math
import os
import struct
import sys


def row_bytes(width, bits):
    data = (width * bits + 7) // 8
    return (data + 3) // 4 * 4


def store_rows(rows, width, bits):
    """rows: top row first; indices (<= 8 bits) or (r, g, b) tuples."""
    out = bytearray()
    for row in reversed(rows):
        line = bytearray(row_bytes(width, bits))
        for x, v in enumerate(row):
            if bits >= 24:
                r, g, b = v
                line[x * (bits // 8):x * (bits // 8) + 3] = bytes((b, g, r))
                if bits == 32:
                    line[x * 4 + 3] = 0xFF
            else:
                bit = x * bits
                line[bit // 8] |= v << (8 - bits - bit % 8)
        out += line
    return bytes(out)


def rle8(rows):
    """RLE8: runs of equal indices, absolute runs for the rest, end of line
    after every row, end of bitmap at the end."""
    out = bytearray()
    for row in reversed(rows):
        x = 0
        while x < len(row):
            n = 1
            while x + n < len(row) and n < 255 and row[x + n] == row[x]:
                n += 1
            if n >= 3 or len(row) - x < 3:
                out += bytes((n, row[x]))
                x += n
                continue
            n = 3
            while x + n < len(row) and n < 255 and row[x + n] != row[x + n - 1]:
                n += 1
            out += bytes((0, n)) + bytes(row[x:x + n])
            if n % 2:
                out.append(0)
            x += n
        out += b"\0\0"
    return bytes(out + b"\0\1")


def bmp(width, height, bits, pixels, palette=(), compression=0, os2=False, gap=b""):
    entry = 3 if os2 else 4
    table = bytearray()
    for r, g, b in palette:
        table += bytes((b, g, r)) if os2 else bytes((b, g, r, 0))
    header_size = 12 if os2 else 40
    offset = 14 + header_size + len(table) + len(gap)
    file_header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    if os2:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression,
                           len(pixels) if compression else 0, 2835, 2835,
                           len(palette) if bits <= 8 else 0, 0)
    assert len(table) == entry * len(palette)
    return file_header + info + bytes(table) + gap + pixels


def gradient(width, height):
    """A colour wheel over a soft diagonal gradient."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            a = math.atan2(y - height / 2, x - width / 2)
            d = math.hypot(x - width / 2, y - height / 2) / (min(width, height) / 2)
            base = (x + y) * 255 // (width + height)
            if d < 1:
                r = int(127 + 127 * math.cos(a))
                g = int(127 + 127 * math.cos(a - 2.094))
                b = int(127 + 127 * math.cos(a + 2.094))
            else:
                r, g, b = base, base // 2, 255 - base
            row.append((r, g, b))
        rows.append(row)
    return rows


def shapes(width, height):
    """Indices 0..5: a background, a frame, a disc and a band of stripes."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            v = 0
            if x < 2 or y < 2 or x >= width - 2 or y >= height - 2:
                v = 1
            elif (x - width * 0.35) ** 2 + (y - height * 0.5) ** 2 < (height * 0.3) ** 2:
                v = 2
            elif x > width * 0.6 and x < width * 0.9:
                v = 3 + (y // 4) % 3
            row.append(v)
        rows.append(row)
    return rows


SHAPE_COLOURS = [(20, 30, 60), (240, 240, 240), (230, 80, 40), (40, 160, 90), (250, 200, 40), (60, 120, 220)]


def samples():
    w, h = 40, 30
    yield "gradient24.bmp", bmp(w, h, 24, store_rows(gradient(w, h), w, 24))
    s = shapes(64, 48)
    yield "shapes_rle8.bmp", bmp(64, 48, 8, rle8(s), SHAPE_COLOURS, compression=1)
    mono = [[1 if (x // 8 + y // 8) % 2 else 0 for x in range(61)] for y in range(45)]
    yield "checker_os2_1bit.bmp", bmp(61, 45, 1, store_rows(mono, 61, 1),
                                      [(0, 0, 0), (255, 255, 255)], os2=True)


def seeds():
    pal16 = [(i * 16, 255 - i * 16, (i * 40) % 256) for i in range(16)]
    idx = [[(x * 3 + y) % 16 for x in range(5)] for y in range(3)]
    rgb = [[(x * 50, y * 80, 200) for x in range(5)] for y in range(3)]
    yield "pal1.bmp", bmp(9, 3, 1, store_rows([[v % 2 for v in r] + [1] * 4 for r in idx], 9, 1), pal16[:2])
    yield "pal4.bmp", bmp(5, 3, 4, store_rows(idx, 5, 4), pal16)
    yield "pal8.bmp", bmp(5, 3, 8, store_rows(idx, 5, 8), pal16)
    yield "rgb24.bmp", bmp(5, 3, 24, store_rows(rgb, 5, 24))
    yield "rgb32.bmp", bmp(5, 3, 32, store_rows(rgb, 5, 32))
    yield "rgb24gap.bmp", bmp(5, 3, 24, store_rows(rgb, 5, 24), gap=b"\xAA" * 6)
    top = bmp(5, 3, 24, store_rows(list(reversed(rgb)), 5, 24))
    yield "topdown24.bmp", top[:22] + struct.pack("<i", -3) + top[26:]
    yield "os2pal8.bmp", bmp(5, 3, 8, store_rows(idx, 5, 8), pal16 + [(0, 0, 0)] * 240, os2=True)
    yield "os2rgb24.bmp", bmp(5, 3, 24, store_rows(rgb, 5, 24), os2=True)
    yield "rle8.bmp", bmp(17, 3, 8, rle8([[0] * 9 + [1, 2, 3, 4, 5, 6, 6, 6]] * 3), pal16, compression=1)
    rle4 = bytes((5, 0x12, 0, 3, 0x34, 0x50, 0, 2, 2, 1, 3, 0x77, 0, 0, 0, 1))
    yield "rle4.bmp", bmp(12, 4, 4, rle4, pal16, compression=2)
    yield "rle8delta.bmp", bmp(8, 4, 8, bytes((2, 1, 0, 2, 3, 1, 4, 2, 0, 0, 8, 3)), pal16, compression=1)
    yield "truncated.bmp", bmp(5, 3, 24, store_rows(rgb, 5, 24))[:70]
    yield "short_header.bmp", bmp(5, 3, 8, b"", pal16)[:30]


def with_field(data, offset, fmt, value):
    return data[:offset] + struct.pack(fmt, value) + data[offset + struct.calcsize(fmt):]


def regressions():
    """Small files that attack the decoder's bounds; tests/regress/bmp/expected.tsv
    holds the outcome each must have."""
    pal16 = [(i * 16, 0, 255 - i * 16) for i in range(16)]
    pal8 = bmp(3, 2, 8, store_rows([[1, 2, 3], [4, 5, 6]], 3, 8), pal16)
    rgb = bmp(3, 2, 24, store_rows([[(1, 2, 3)] * 3] * 2, 3, 24))
    yield "clr-used-huge.bmp", with_field(pal8, 46, "<I", 0xFFFFFFFF)
    yield "clr-used-over-256.bmp", bmp(3, 1, 8, store_rows([[255, 256 % 256, 7]], 3, 8), pal16 * 19)
    yield "index-beyond-table.bmp", bmp(3, 1, 8, store_rows([[15, 16, 255]], 3, 8), pal16)
    yield "size-overflow.bmp", with_field(with_field(rgb, 18, "<I", 23171), 22, "<I", 23171)
    yield "top-down-int-min.bmp", with_field(rgb, 22, "<I", 0x80000000)
    yield "negative-width.bmp", with_field(rgb, 18, "<i", -3)
    yield "os2-size-overflow.bmp", with_field(with_field(bmp(3, 2, 24, b"", os2=True), 18, "<H", 65535), 20, "<H", 65535)
    yield "gap-huge.bmp", with_field(rgb, 10, "<I", 0xFFFFFFF0)
    yield "os2-gap-huge.bmp", with_field(bmp(3, 2, 24, b"\0" * 24, os2=True), 10, "<I", 0xFFFFFFFF)
    yield "rows-missing.bmp", rgb[:-13]
    yield "rle-lines-past-height.bmp", bmp(4, 2, 8, bytes((4, 1, 0, 0, 4, 2, 0, 0, 0, 0, 0, 0, 4, 3, 0, 2, 9, 9, 0, 1)),
                                           pal16, compression=1)
    yield "rle-delta-past-height.bmp", bmp(4, 2, 8, bytes((0, 2, 1, 2, 0, 1)), pal16, compression=1)
    yield "rle-run-at-row-end.bmp", bmp(4, 2, 4, bytes((4, 0x12, 3, 0x34, 0, 1)), pal16, compression=2)
    yield "rle-absolute-past-row.bmp", bmp(4, 1, 8, bytes((0, 255)) + bytes(range(1, 5)) + b"\0\1", pal16, compression=1)
    yield "rle-truncated-absolute.bmp", bmp(4, 1, 4, bytes((0, 4, 0x12)), pal16, compression=2)
    yield "rle-tall-image-no-eob.bmp", with_field(bmp(8, 1, 8, bytes((2, 1)), pal16, compression=1), 22, "<I", 3000)


def main(argv):
    if len(argv) == 3 and argv[1] == "--seeds":
        folder, made = argv[2], seeds()
    elif len(argv) == 3 and argv[1] == "--regress":
        folder, made = argv[2], regressions()
    elif len(argv) == 1:
        folder, made = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bmp"), samples()
    else:
        sys.exit(__doc__)
    os.makedirs(folder, exist_ok=True)
    for name, data in made:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv)
