#!/usr/bin/env python3
"""Writes the xbm sample images into samples/xbm/ (standard library only).

rings.xbm     64 x 64, X11 form (8-bit bytes): concentric rings and a cross
dither.xbm    72 x 40, X10 form (16-bit words, with the spare byte): a
              horizontal grey ramp as an ordered dither, with a frame
"""
import math
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xbm")


def rings(x, y, w, h):
    cx, cy = (w - 1) / 2, (h - 1) / 2
    r = math.hypot(x - cx, y - cy)
    on_ring = int(r) % 8 < 3 and r < w / 2
    on_cross = abs(x - cx) < 1 or abs(y - cy) < 1
    return on_ring != on_cross


BAYER = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]


def dither(x, y, w, h):
    if x in (0, w - 1) or y in (0, h - 1):
        return True
    level = 16 * x / (w - 1)  # 0 white ... 16 black
    return BAYER[y % 4][x % 4] < level


def encode(name, w, h, pixel, word_bits):
    per_row = (w + word_bits - 1) // word_bits
    words = []
    for y in range(h):
        for i in range(per_row):
            v = 0
            for k in range(word_bits):
                x = i * word_bits + k
                if x < w and pixel(x, y, w, h):
                    v |= 1 << k
            words.append(v)
    kind = "short" if word_bits == 16 else "unsigned char"
    digits = word_bits // 4
    lines = [f"#define {name}_width {w}", f"#define {name}_height {h}",
             f"static {kind} {name}_bits[] = {{"]
    per_line = 8 if word_bits == 16 else 12
    for i in range(0, len(words), per_line):
        chunk = ", ".join(f"0x{v:0{digits}x}" for v in words[i:i + per_line])
        lines.append("   " + chunk + ("," if i + per_line < len(words) else " };"))
    with open(os.path.join(HERE, name + ".xbm"), "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    encode("rings", 64, 64, rings, 8)
    encode("dither", 72, 40, dither, 16)
