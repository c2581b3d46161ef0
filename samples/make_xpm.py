#!/usr/bin/env python3
"""Writes the xpm samples: small X pixmaps of gradients and shapes.

    python3 samples/make_xpm.py [OUTDIR]      (default: samples/xpm beside this script)

Standard library only. The files are deterministic.
"""
import math
import os
import sys

# Printable characters that need no escaping inside a C string.
CODES = [chr(c) for c in range(0x21, 0x7F) if chr(c) not in '"\\']


def write_xpm(path, name, width, height, pixels, cpp, colour_text):
    """pixels: rows of palette keys; colour_text: key -> colour value ("#RRGGBB", a name or None)."""
    keys = sorted(colour_text, key=str)
    codes = {}
    for i, key in enumerate(keys):
        code = ""
        for _ in range(cpp):
            code = CODES[i % len(CODES)] + code
            i //= len(CODES)
        codes[key] = code
    lines = ["/* XPM */", "static char *%s[] = {" % name,
             "/* columns rows colours chars-per-pixel */",
             '"%d %d %d %d",' % (width, height, len(keys), cpp), "/* colours */"]
    for key in keys:
        value = colour_text[key]
        lines.append('"%s c %s",' % (codes[key], "None" if value is None else value))
    lines.append("/* pixels */")
    rows = ['"%s"' % "".join(codes[k] for k in row) for row in pixels]
    lines.append(",\n".join(rows))
    lines.append("};")
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def sunset(outdir):
    """A sky gradient with a sun and hills, 2 characters per pixel, "#" colours."""
    w, h = 48, 32
    pixels, colours = [], {}
    for y in range(h):
        row = []
        for x in range(w):
            if y > 22 + 3 * math.sin(x / 6.0):
                rgb = (30, 90 + (y - 22) * 6, 40)
            elif (x - 34) ** 2 + (y - 12) ** 2 < 36:
                rgb = (255, 220, 60)
            else:
                t = y / float(h)
                rgb = (int(40 + 200 * t), int(60 + 80 * t), int(160 - 80 * t))
            rgb = tuple(c // 8 * 8 for c in rgb)
            row.append(rgb)
            colours[rgb] = "#%02X%02X%02X" % rgb
        pixels.append(row)
    write_xpm(os.path.join(outdir, "sunset.xpm"), "sunset", w, h, pixels, 2, colours)


def icon(outdir):
    """A round icon on a transparent background, X11 colour names, 1 character per pixel."""
    w = h = 24
    names = {"bg": None, "ring": "navy", "face": "Gold", "eye": "black", "mouth": "Firebrick"}
    pixels = []
    for y in range(h):
        row = []
        for x in range(w):
            d = math.hypot(x - 11.5, y - 11.5)
            if d > 11:
                key = "bg"
            elif d > 9.5:
                key = "ring"
            elif (abs(x - 8) <= 1 or abs(x - 15) <= 1) and 6 <= y <= 9:
                key = "eye"
            elif 14 <= y <= 16 and 7 <= x <= 16 and abs(math.hypot(x - 11.5, y - 9) - 6.5) < 1.2:
                key = "mouth"
            else:
                key = "face"
            row.append(key)
        pixels.append(row)
    write_xpm(os.path.join(outdir, "icon.xpm"), "icon", w, h, pixels, 1, names)


def checker(outdir):
    """Grey checks under a colour bar, named and "#" colours mixed."""
    w, h = 40, 20
    bar = ["red", "orange", "yellow", "green", "blue", "purple", "white", "gray50"]
    colours = {"dark": "#404040", "light": "#C0C0C0"}
    colours.update({b: b for b in bar})
    pixels = []
    for y in range(h):
        row = []
        for x in range(w):
            if y < 5:
                row.append(bar[x * len(bar) // w])
            else:
                row.append("dark" if (x // 5 + y // 5) % 2 else "light")
        pixels.append(row)
    write_xpm(os.path.join(outdir, "checker.xpm"), "checker", w, h, pixels, 1, colours)


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "xpm")
    os.makedirs(outdir, exist_ok=True)
    sunset(outdir)
    icon(outdir)
    checker(outdir)


if __name__ == "__main__":
    main()
