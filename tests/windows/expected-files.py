#!/usr/bin/env python3
"""Files for the tests of the Windows dialog under Wine, made here from their layouts and not by
the product's own code: pictures and logos in four flat quarters, and the ExImage block a device
must hold after a write of given logos, font choice and owner text.

  expected-files.py picture OUT SIDE TL TR BL BR   24-bit bitmap, quarters as RRGGBB
  expected-files.py logo OUT SIDE TL TR BL BR      stored logo (5-6-5), quarters as RRGGBB
  expected-files.py block OUT BIG.bmp SMALL.bmp FONT-INDEX TEXT
  expected-files.py compare EXPECTED ACTUAL        exit 1 naming each field that differs

A stored logo: a 14-byte file header ("BM", the file size, the pixels at 70), a 56-byte
information header (width, positive height so the rows run bottom-up, 1 plane, 16 bits,
compression 3, the image size, 2835 pixels per metre both ways, the masks F800, 07E0, 001F, 0),
the rows, 2 zero bytes.

The block (41800 bytes, little-endian words): magic 0xAA551122, version 1, size 41800, the
checksum (the complement of the XOR of every other word of the block), the small logo's offset
56 and the big logo's 12928; at 24 the font byte (the position of the choice in the combo box)
and at 25 the owner text (the low byte of each character, at most 31, zeros after it); the
small logo at 56, the big one at 12928.
"""
import struct
import sys

BLOCK_SIZE = 41800
FIELDS = [  # (first byte, name) of the block, in order
    (0, "magic"), (4, "version"), (8, "size"), (12, "checksum"), (16, "small logo offset"),
    (20, "big logo offset"), (24, "font byte"), (25, "owner text"), (56, "small logo"),
    (12928, "big logo"), (BLOCK_SIZE, "bytes after the block")]


def quarters(side, colours):
    """The colour of each pixel, rows from the top."""
    tl, tr, bl, br = colours
    half = side // 2
    return [[(tl if x < half else tr) if y < half else (bl if x < half else br)
             for x in range(side)] for y in range(side)]


def rgb565(rgb):
    r, g, b = rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF
    return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3


def picture(side, colours):
    stride = (side * 3 + 3) // 4 * 4
    rows = quarters(side, colours)
    data = bytearray()
    for row in reversed(rows):
        line = b"".join(bytes((c & 0xFF, (c >> 8) & 0xFF, c >> 16)) for c in row)
        data += line + bytes(stride - len(line))
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return header + info + data


def logo(side, colours):
    rows = quarters(side, colours)
    data = b"".join(struct.pack("<H", rgb565(c)) for row in reversed(rows) for c in row)
    size = 70 + len(data) + 2
    header = b"BM" + struct.pack("<IHHI", size, 0, 0, 70)
    info = struct.pack("<IiiHHIIiiIIIIII", 56, side, side, 1, 16, 3, len(data), 2835, 2835, 0, 0,
                       0xF800, 0x07E0, 0x001F, 0)
    return header + info + data + bytes(2)


def block(big, small, font, text):
    if len(big) != 28872 or len(small) != 12872:
        sys.exit("the logos must be 28872 and 12872 bytes")
    owner = bytes(ord(c) & 0xFF for c in text[:31])
    out = bytearray(BLOCK_SIZE)
    struct.pack_into("<IIIIII", out, 0, 0xAA551122, 1, BLOCK_SIZE, 0, 56, 12928)
    out[24] = font & 0xFF
    out[25:25 + len(owner)] = owner
    out[56:56 + len(small)] = small
    out[12928:12928 + len(big)] = big
    x = 0
    for at in range(0, BLOCK_SIZE, 4):
        if at != 12:
            x ^= struct.unpack_from("<I", out, at)[0]
    struct.pack_into("<I", out, 12, ~x & 0xFFFFFFFF)
    return bytes(out)


def compare(expected, actual):
    """0 when ACTUAL begins with EXPECTED; else 1, naming every field that differs."""
    if len(actual) < len(expected):
        print(f"only {len(actual)} bytes, not {len(expected)}")
        return 1
    differing = []
    for at, (e, a) in enumerate(zip(expected, actual)):
        if e != a:
            name = [n for start, n in FIELDS if start <= at][-1]
            if not differing or differing[-1][0] != name:
                differing.append((name, at, a, e))
    if not differing:
        return 0
    print("; ".join(f"{name} differs from byte {at} ({a:#04x}, not {e:#04x})"
                    for name, at, a, e in differing))
    return 1


def main(argv):
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    if len(argv) == 8 and argv[1] in ("picture", "logo"):
        colours = [int(c, 16) for c in argv[4:8]]
        write(argv[2], (picture if argv[1] == "picture" else logo)(int(argv[3]), colours))
        return 0
    if len(argv) == 7 and argv[1] == "block":
        write(argv[2], block(read(argv[3]), read(argv[4]), int(argv[5]), argv[6]))
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        return compare(read(argv[2]), read(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
