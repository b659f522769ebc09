#!/usr/bin/env python3
"""A logo file (SIDE × SIDE pixels, R5G6B5, the 56-byte information header with the colour
masks, rows bottom-up, two zero bytes after them) from an 8-bit RGB or RGBA PNG, scaled into
the square and laid over white.

    make-logo.py INPUT.png SIDE OUTPUT.bmp
"""
import importlib.util
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "make_icon", os.path.join(here, "..", "resources", "make-icon.py"))
make_icon = importlib.util.module_from_spec(spec)
spec.loader.exec_module(make_icon)


def main():
    source, side, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(source, "rb") as f:
        width, height, rows = make_icon.read_png(f.read())
    square = make_icon.scaled(width, height, rows, side)
    pixels = bytearray()
    for row in reversed(square):
        for r, g, b, a in row:
            r, g, b = ((c * a + 255 * (255 - a)) // 255 for c in (r, g, b))
            pixels += struct.pack("<H", ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3))
    size = 70 + len(pixels) + 2
    header = (b"BM" + struct.pack("<IIII", size, 0, 70, 56) +
              struct.pack("<iiHHIIiiII", side, side, 1, 16, 3, len(pixels), 2835, 2835, 0, 0) +
              struct.pack("<IIII", 0xF800, 0x07E0, 0x001F, 0))
    with open(target, "wb") as f:
        f.write(header + pixels + b"\0\0")


if __name__ == "__main__":
    main()
