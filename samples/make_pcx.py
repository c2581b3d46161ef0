#!/usr/bin/env python3
"""Writes the pcx sample images (samples/pcx/) and, on request, the seed
files of the pcx fuzz target and the pcx regression files. Python 3
standard library only.

    python3 samples/make_pcx.py                 # samples/pcx/*.pcx
    python3 samples/make_pcx.py --seeds fuzz/corpus/pcx
    python3 samples/make_pcx.py --regress tests/regress/pcx
"""
import math
import os
import struct
import sys


def header(width, height, bits, planes, bytes_per_line, palette=b"", version=5, xmin=0, ymin=0):
    """The 128-byte file header; `palette` fills the 16 header colours."""
    h = struct.pack("<BBBBhhhhHH", 10, version, 1, bits, xmin, ymin,
                    xmin + width - 1, ymin + height - 1, 72, 72)
    h += palette[:48].ljust(48, b"\0")
    h += struct.pack("<BBHH", 0, planes, bytes_per_line, 1)
    return h.ljust(128, b"\0")


def encode(line):
    """Run-length encodes one scanline (all of its planes)."""
    out = bytearray()
    i = 0
    while i < len(line):
        n = 1
        while i + n < len(line) and n < 63 and line[i + n] == line[i]:
            n += 1
        if n > 1 or line[i] >= 0xC0:
            out.append(0xC0 | n)
        out.append(line[i])
        i += n
    return bytes(out)


def pack(indices, bits, bytes_per_line):
    """Packs indices of `bits` bits, the left-most pixel in the top bits."""
    line = bytearray(bytes_per_line)
    for x, v in enumerate(indices):
        bit = x * bits
        line[bit // 8] |= v << (8 - bits - bit % 8)
    return bytes(line)


def planar(rows, planes, bytes_per_line):
    """1-bit planes: bit k of each index goes to plane k."""
    data = b""
    for row in rows:
        line = b""
        for k in range(planes):
            line += pack([(v >> k) & 1 for v in row], 1, bytes_per_line)
        data += encode(line)
    return data


def even(n):
    return n + (n & 1)


def gradient24(width=48, height=32):
    """Red across, green down, a blue disc in the middle."""
    bpl = even(width)
    data = b""
    for y in range(height):
        r = bytearray(bpl)
        g = bytearray(bpl)
        b = bytearray(bpl)
        for x in range(width):
            r[x] = x * 255 // (width - 1)
            g[x] = y * 255 // (height - 1)
            d = math.hypot(x - width / 2, y - height / 2)
            b[x] = 255 if d < height / 3 else 40
        data += encode(bytes(r + g + b))
    return header(width, height, 8, 3, bpl) + data


def shapes8(width=40, height=30):
    """Bands of a 256-colour ramp with a square and a ring over them."""
    bpl = even(width)
    palette = bytearray()
    for i in range(256):
        palette += bytes((i, (i * 3) % 256, 255 - i))
    palette[0:3] = b"\0\0\0"
    palette[255 * 3:] = b"\xff\xff\xff"
    data = b""
    for y in range(height):
        line = bytearray(bpl)
        for x in range(width):
            v = (x * 6) % 250 + 1
            if 8 <= x < 18 and 8 <= y < 18:
                v = 0
            if abs(math.hypot(x - 28, y - 15) - 7) < 1.5:
                v = 255
            line[x] = v
        data += encode(bytes(line))
    return header(width, height, 8, 1, bpl) + data + b"\x0c" + bytes(palette)


EGA = bytes((0, 0, 0, 0, 0, 170, 0, 170, 0, 0, 170, 170, 170, 0, 0, 170, 0, 170,
             170, 85, 0, 170, 170, 170, 85, 85, 85, 85, 85, 255, 85, 255, 85, 85, 255, 255,
             255, 85, 85, 255, 85, 255, 255, 255, 85, 255, 255, 255))


def planes16(width=33, height=24):
    """16 colours in four 1-bit planes: diagonal stripes, a white frame."""
    bpl = even((width + 7) // 8)
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            v = ((x + y) // 3) % 16
            if x in (0, width - 1) or y in (0, height - 1):
                v = 15
            row.append(v)
        rows.append(row)
    return header(width, height, 1, 4, bpl, EGA) + planar(rows, 4, bpl)


def mono(width=37, height=20):
    """Black on white: a checkerboard with a disc."""
    bpl = even((width + 7) // 8)
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            v = ((x // 4) + (y // 4)) % 2
            if math.hypot(x - 18, y - 10) < 6:
                v = 1
            row.append(1 - v)
        rows.append(row)
    return header(width, height, 1, 1, bpl, b"\0\0\0\xff\xff\xff") + planar(rows, 1, bpl)


def samples():
    return {
        "gradient24.pcx": gradient24(),
        "shapes8.pcx": shapes8(),
        "planes16.pcx": planes16(),
        "mono.pcx": mono(),
    }


def seeds():
    """Small valid files of every layout, and broken ones."""
    out = dict(samples())
    out["gradient24.pcx"] = gradient24(9, 5)
    out["shapes8.pcx"] = shapes8(9, 4)
    out["planes16.pcx"] = planes16(9, 3)
    out["mono.pcx"] = mono(10, 3)
    pal = EGA
    rows = [[(x * 3 + y) % 4 for x in range(9)] for y in range(3)]
    out["bits2.pcx"] = header(9, 3, 2, 1, 3, pal, version=2) + b"".join(encode(pack(r, 2, 3)) for r in rows)
    rows = [[(x * 5 + y) % 16 for x in range(9)] for y in range(3)]
    out["bits4.pcx"] = header(9, 3, 4, 1, 5, pal) + b"".join(encode(pack(r, 4, 5)) for r in rows)
    for planes in (2, 3):
        rows = [[(x + y) % (1 << planes) for x in range(9)] for y in range(3)]
        out["planes%d.pcx" % planes] = header(9, 3, 1, planes, 2, pal) + planar(rows, planes, 2)
    out["direct24.pcx"] = header(2, 2, 24, 3, 2, version=3) + bytes(range(1, 13))
    out["truncated-header.pcx"] = gradient24(4, 2)[:100]
    out["truncated-data.pcx"] = gradient24(9, 5)[:160]
    out["run-zero.pcx"] = header(2, 2, 8, 3, 2) + b"\x01\x02\xc0\x05"
    out["no-palette.pcx"] = shapes8(9, 4)[:-769]
    out["short-palette.pcx"] = shapes8(9, 4)[:-100]
    return out


def regressions():
    """Files that attack the decoder's bounds; (bytes, status, message)."""
    pal8 = b"\x0c" + bytes(range(256)) * 3
    invalid = "Sanity check of the header failed (invalid size)\\n"
    return {
        # 8 bits, width 6 and 2 bytes per line: the indices must not run past their buffer.
        "width-beyond-bytes-per-line-8bit.pcx":
            (header(6, 3, 8, 1, 2) + b"\x01\x02\x03\x04\x05\x06" + pal8, 0, ""),
        "width-beyond-bytes-per-line-1bit.pcx":
            (header(40, 2, 1, 4, 1, EGA) + encode(b"\xff\x0f\xf0\x55") * 2, 0, ""),
        # 24 bits stated directly in one and in five planes.
        "24bit-one-plane.pcx": (header(3, 2, 24, 1, 3, version=2) + bytes(range(10, 16)), 0, ""),
        "24bit-five-planes.pcx": (header(2, 2, 24, 5, 2) + bytes(range(1, 21)), 0, ""),
        # A scanline of no bytes would make a 128-byte file an image of any size.
        "bytes-per-line-zero.pcx": (header(30000, 30000, 8, 1, 0), -1, invalid),
        "negative-width.pcx": (header(-20, 4, 8, 3, 2), -1, invalid),
        # The largest image the stream can describe, declared by a header alone.
        "huge-image-no-data.pcx":
            (header(23170, 23170, 8, 3, 65535, xmin=-11585, ymin=-11585), 0, "Unable to read image data\\n"),
        # A run longer than what is left of the scanline, then the next row.
        "run-past-last-plane.pcx": (header(2, 2, 8, 3, 2) + b"\xff\x11\xc6\x22", 0, ""),
    }


def write_all(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in sorted(files.items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    if len(argv) == 3 and argv[1] == "--seeds":
        write_all(argv[2], seeds())
    elif len(argv) == 3 and argv[1] == "--regress":
        cases = regressions()
        write_all(argv[2], {name: c[0] for name, c in cases.items()})
        with open(os.path.join(argv[2], "expected.tsv"), "w") as f:
            for name, (_, status, message) in sorted(cases.items()):
                f.write("%s\t%d\t%s\n" % (name, status, message))
    elif len(argv) == 1:
        write_all(os.path.join(here, "pcx"), samples())
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
