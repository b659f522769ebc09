#!/usr/bin/env python3
"""A 24- or 32-bit uncompressed bitmap file as a PNG file (only the Python standard library).

    bmp-to-png.py INPUT.bmp OUTPUT.png
"""
import struct
import sys
import zlib


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        sys.exit("not a bitmap file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    if bits not in (24, 32) or compression != 0:
        sys.exit("only uncompressed 24- or 32-bit bitmaps are read")
    step = bits // 8
    stride = (width * step + 3) // 4 * 4
    rows = abs(height)
    raw = bytearray()
    for y in range(rows):
        source = rows - 1 - y if height > 0 else y
        line = data[offset + source * stride:offset + source * stride + width * step]
        raw.append(0)
        for x in range(0, width * step, step):
            raw += bytes((line[x + 2], line[x + 1], line[x]))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", width, rows, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))
    with open(sys.argv[2], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
