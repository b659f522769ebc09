#!/usr/bin/env python3
"""The installer's pictures from the program's PNG icon, as 24-bit bitmaps for NSIS:

    make-installer-art.py ICON.png WIZARD.bmp HEADER.bmp

WIZARD.bmp  164 x 314, the left side of the welcome and finish pages: the icon at twice its
            size (each pixel doubled, so its edges stay sharp) on the icon's own blue, darker
            towards the foot, with a line of the icon's red below it.
HEADER.bmp  150 x 57, the header of the other pages: the icon at 48 pixels (box-filtered) at
            the right end, on the header's white.

Only the Python standard library: the PNG is read by the icon maker of the Windows dialog
(src/win32dialog/resources/make-icon.py), which takes 8-bit RGB or RGBA PNGs.
"""
import importlib.util
import os
import struct
import sys

WIZARD_SIZE = (164, 314)
HEADER_SIZE = (150, 57)
# The icon's own colours: the frame's blue and its dark shade, the red of the letter.
BLUE = (43, 74, 122)
DARK = (20, 37, 64)
RED = (208, 58, 42)
WHITE = (255, 255, 255)


def icon_maker():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "..", "src", "win32dialog", "resources", "make-icon.py")
    spec = importlib.util.spec_from_file_location("make_icon", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def canvas(width, height, colour_of_row):
    return [[colour_of_row(y)] * width for y in range(height)]


def lay_over(picture, rows, left, top):
    """Lays the RGBA rows over the RGB picture at left, top (alpha blended)."""
    for y, row in enumerate(rows):
        for x, (r, g, b, a) in enumerate(row):
            under = picture[top + y][left + x]
            picture[top + y][left + x] = tuple(
                (c * a + u * (255 - a) + 127) // 255 for c, u in zip((r, g, b), under))


def doubled(rows):
    out = []
    for row in rows:
        wide = [p for p in row for _ in range(2)]
        out += [wide, list(wide)]
    return out


def write_bmp(path, picture):
    height = len(picture)
    width = len(picture[0])
    stride = (width * 3 + 3) // 4 * 4
    pixels = b"".join(
        bytes(c for (r, g, b) in row for c in (b, g, r)).ljust(stride, b"\0")
        for row in reversed(picture))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: make-installer-art.py ICON.png WIZARD.bmp HEADER.bmp")
    source, wizard_path, header_path = sys.argv[1:]
    maker = icon_maker()
    with open(source, "rb") as f:
        width, height, rows = maker.read_png(f.read())

    w, h = WIZARD_SIZE
    icon = doubled(rows)
    if len(icon[0]) > w - 16:  # a large icon: box-filtered to fit instead
        icon = maker.scaled(width, height, rows, w - 36)
    side = len(icon)
    shade = lambda y: tuple(b + (d - b) * y // (h - 1) for b, d in zip(BLUE, DARK))
    wizard = canvas(w, h, shade)
    top = 44
    lay_over(wizard, icon, (w - side) // 2, top)
    line = top + side + 24
    for y in range(line, line + 4):
        wizard[y][(w - side) // 2:(w + side) // 2] = [RED] * side
    write_bmp(wizard_path, wizard)

    w, h = HEADER_SIZE
    header = canvas(w, h, lambda y: WHITE)
    small = maker.scaled(width, height, rows, 48)
    lay_over(header, small, w - 48 - 6, (h - 48) // 2)
    write_bmp(header_path, header)


if __name__ == "__main__":
    main()
