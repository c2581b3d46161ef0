#!/usr/bin/env python3
"""Writes the xpm fuzz seeds (fuzz/corpus/xpm/) and the regression files
(tests/regress/xpm/ with expected.tsv). Run from the repository root."""
import os

SIZE = "Sanity check of the XPM image failed (invalid size)\\n"
CPP = "Sanity check of the XPM image failed (invalid number of characters per pixel)\\n"
INVALID = "Invalid XPM header\\n"
COLOURMAP = "Unable to read XPM colourmap\\n"
HEADER = "Unable to read XPM header\\n"


def xpm(header, colours, rows, name="image", tail="};\n"):
    lines = ["/* XPM */", "static char *%s[] = {" % name, '"%s",' % header]
    lines += ['"%s",' % c for c in colours]
    lines += ['"%s",' % r for r in rows]
    return ("\n".join(lines) + "\n" + tail).encode("latin-1")


def gradient_rows(width, height, codes):
    return ["".join(codes[(x + y) % len(codes)] for x in range(width)) for y in range(height)]


SEEDS = {
    "named-1cpp.xpm": xpm("8 6 4 1", ["  c None", ". c Black", "X c alice blue", "o c SteelBlue1"],
                          gradient_rows(8, 6, [" ", ".", "X", "o"])),
    "hex-2cpp.xpm": xpm("6 4 3 2 0 0", ["aa c #FF0000", "bb c #00ff00 m white", "cc s sym c #00F"],
                        gradient_rows(6, 4, ["aa", "bb", "cc"])),
    "hex-widths-3cpp.xpm": xpm("4 3 4 3", ["a.. c #F00", "b.. c #800800800", "c.. c #FFFF00008000",
                                          "d.. g4 gray c #12345"],
                               gradient_rows(4, 3, ["a..", "b..", "c..", "d.."])),
    "comments-extension.xpm": (
        b"/* XPM */\r\nstatic const char *e[] = {\r\n/* w h n cpp */ \"3 2 2 1 1 1 XPMEXT\",\r\n"
        b"/* \"colours\" /*/ \"x c red\", /* */ \"y c #0000FF\",\r\n/* pixels */\r\n\"xyx\",\r\n\"yxy\",\r\n"
        b"\"XPMEXT ext data\",\r\n\"XPMENDEXT\"\r\n};\r\n"),
    "short-rows.xpm": xpm("5 4 2 1", ["a c red", "b c blue"], ["ababa", "abab", "bbbbbextra"]),
    "duplicates-fallback.xpm": xpm("4 2 3 1", ["a c red", "a c blue", "b"], ["abza", "zzzz"]),
    "unclosed-comment.xpm": b"/* XPM */\n{ \"2 2 1 1\", \"a c red\", \"aa\", /* \"aa\"\n",
    "unclosed-string.xpm": b"/* XPM */\n{ \"2 2 1 1\", \"a c red\", \"aa\", \"a",
    "ff-bytes.xpm": b"/* XPM */\n{ \"2 2 2 1\", \"a c red\", \"b\xffc blue\", \"ab\", \xff \"ba\" }",
    "slash-hides-quote.xpm": b"/* XPM */\n{ \"2 1 1 1\", \"a c red\", /\"aa\" // \"aa\" }",
    "huge-height.xpm": xpm("2 100000000 1 1", ["a c red"], ["aa"]),
    "no-marker.xpm": b"static char *x[] = { \"1 1 1 1\", \"a c red\", \"a\" };\n",
    "cpp-32.xpm": xpm("1 1 1 32", ["a" * 32 + " c red"], ["a" * 32]),
    "header-5-numbers.xpm": xpm("1 1 1 1 0", ["a c red"], ["a"]),
    "long-value.xpm": xpm("1 1 1 1", ["a c " + "light goldenrod yellow " * 8], ["a"]),
}

# name: (bytes, status, last message)
REGRESS = {
    "huge-height-tiny-file.xpm": (xpm("1 500000000 1 1", ["a c red"], ["a"]), 0, ""),
    "size-overflow.xpm": (xpm("23171 23171 1 1", ["a c red"], ["a"]), -1, SIZE),
    "width-beyond-32-bits.xpm": (xpm("4294967297 1 1 1", ["a c red"], ["a"]), -1, SIZE),
    "row-length-beyond-32-bits.xpm": (xpm("536870911 1 1 31", ["a" * 31 + " c red"], ["a" * 62]), 0, ""),
    "colours-zero.xpm": (xpm("2 2 0 1", [], ["aa", "aa"]), -1, INVALID),
    "colours-huge.xpm": (xpm("1 1 2147483647 1", ["a c red"], ["a"]), -1, COLOURMAP),
    "cpp-negative.xpm": (xpm("1 1 1 -2147483648", ["a c red"], ["a"]), -1, CPP),
    "hex-five-digits.xpm": (xpm("1 1 1 1", ["a c #FFFFF0000000000"], ["a"]), 0, ""),
    "hex-signed-digits.xpm": (xpm("2 1 2 1", ["a c #-FF-FF-FF", "b c #0x10x10x1"], ["ab"]), 0, ""),
    "comment-never-closed.xpm": (b"/* XPM */ { \"1 3 1 1\", \"a c red\", \"a\", /* \"a\", \"a\"", 0, ""),
    "marker-across-blocks.xpm": (b" " * 1022 + b"XPM { \"1 1 1 1\", \"a c red\", \"a\" }", -1, HEADER),
}


def main():
    seeds = "fuzz/corpus/xpm"
    regress = "tests/regress/xpm"
    os.makedirs(seeds, exist_ok=True)
    os.makedirs(regress, exist_ok=True)
    for name, data in SEEDS.items():
        assert len(data) < 4096, name
        with open(os.path.join(seeds, name), "wb") as f:
            f.write(data)
    table = []
    for name, (data, status, message) in REGRESS.items():
        with open(os.path.join(regress, name), "wb") as f:
            f.write(data)
        table.append("%s\t%d\t%s" % (name, status, message))
    with open(os.path.join(regress, "expected.tsv"), "w") as f:
        f.write("\n".join(table) + "\n")


if __name__ == "__main__":
    main()
