#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the vectors the
tests use. Run from anywhere; the files are committed, so this is needed only when a vector
changes. Report descriptors and command lines are read out of the test sources themselves."""

import os
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def source(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def hex_list(text):
    text = re.sub(r"//[^\n]*", "", text)
    return [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]+", text)]


def request_frame(command, write_, length, payload=b"", address=0x1F):
    b3 = ((address & 0x1F) << 3) | (0x02 if write_ else 0) | ((command >> 3) & 1)
    b4 = ((command & 7) << 5) | ((length - 1) & 0x1F)
    check = b3 ^ b4
    body = bytes(payload[:length]) if write_ else b""
    for b in body:
        check ^= b
    return bytes([0xFF, 0xFE, 0xFD, b3, b4]) + body + bytes([~check & 0xFF])


def rgb565_bmp(side, height, header_size):
    """The tests' R5G6B5 logo (tests/app/AppTestSupport.h, MakeRgb565Bmp): 72 header bytes."""
    rows = abs(height)
    pixels = side * rows * 2
    b = bytearray(72 + pixels)
    b[0:2] = b"BM"
    struct.pack_into("<I", b, 2, len(b))
    struct.pack_into("<I", b, 10, 70 if header_size == 56 else 72)
    struct.pack_into("<IiiHHII", b, 14, header_size, side, height, 1, 16, 3, pixels)
    struct.pack_into("<III", b, 54, 0xF800, 0x07E0, 0x001F)
    off = struct.unpack_from("<I", b, 10)[0]
    for row in range(rows):
        for x in range(side):
            colour = 0xF800 if x < side // 2 else 0x001F
            struct.pack_into("<H", b, off + (row * side + x) * 2, colour)
    return bytes(b[: 72 + pixels])


def main():
    # Report descriptors: every `const Bytes kName = {...};` of the parser's test, and the
    # emulated hand-held's own descriptor.
    text = source("tests/link/ReportDescriptorTest.cpp")
    for name, body in re.findall(r"const Bytes (k\w+) = \{(.*?)\};", text, re.S):
        write("fuzz_report_descriptor", name, hex_list(body))
    uhid = source("tools/devsim-uhid/UhidDescriptor.h")
    body = re.search(r"UHID_REPORT_DESCRIPTOR = std::to_array<std::uint8_t>\(\{(.*?)\}\)", uhid, re.S)
    write("fuzz_report_descriptor", "uhid", hex_list(body.group(1)))

    # Socket replies: byte 0 = write bit | (length - 1), then length-prefixed chunks.
    def reply(name, write_, length, *chunks):
        data = [(0x80 if write_ else 0) | (length - 1)]
        for c in chunks:
            data += [len(c)] + list(c)
        write("fuzz_socket_reply", name, data)

    reply("read-two", False, 2, [0xFF, 0xFE, 0xFD, 0x12, 0x34])
    reply("write-ack", True, 2, [0xFF, 0xFE, 0xFD, 0xFF, 0, 0])
    reply("write-nak", True, 2, [0xFF, 0xFE, 0xFD, 0x00])
    reply("wrong-mark", False, 7, [0xFF, 0xFE, 0xFC, 0, 3, 4, 0, 0x81, 2, 3])
    reply("identity", False, 7, [0xFF, 0xFE, 0xFD, 0, 3, 4, 0, 0x81, 2, 3])
    reply("chunk", False, 32, [0xFF, 0xFE, 0xFD] + list(range(32)))
    reply("two-chunks", False, 11, [0xFF, 0xFE, 0xFD] + [0] * 40, [0xFF, 0xFE, 0xFD, 2])

    # Identity (7 bytes) and storage status (11 bytes) as the emulated device sends them.
    status = [0x02, 0, 0, 0, 0, 0, 0x00, 0x10, 1, 5, 0]
    write("fuzz_device_replies", "application", [0, 3, 0x04, 0x00, 0x81, 2, 3] + status)
    write("fuzz_device_replies", "boot-loader", [0, 3, 0x00, 0x00, 0x9F, 1, 5] + [0x03] + status[1:])
    write("fuzz_device_replies", "class-one", [1, 2, 0x00, 0xFF, 0xDE, 7, 9] + [0] * 11)

    # .elg files: a good record (magic, font, text, logos), a short one, one without magic.
    elg = bytearray(41780)
    struct.pack_into("<I", elg, 0, 0xAABBCCDD)
    elg[4] = 1
    elg[5:5 + 17] = b"owner@example.com"
    big = rgb565_bmp(120, 120, 40)
    small = rgb565_bmp(80, 80, 40)
    elg[36:36 + len(big)] = big
    elg[28908:28908 + len(small)] = small
    write("fuzz_config_file", "good.elg", elg)
    write("fuzz_config_file", "no-magic.elg", bytes(4) + elg[4:])
    write("fuzz_config_file", "short.elg", elg[:100])

    # Logo files: both sizes, a wrong width, a file shorter than the 71 bytes read.
    write("fuzz_logo_file", "big.bmp", big)
    write("fuzz_logo_file", "small.bmp", small)
    write("fuzz_logo_file", "wrong-width.bmp", small[:18] + struct.pack("<I", 81) + small[22:])
    write("fuzz_logo_file", "short.bmp", big[:70])

    # The preview decoder: the decoding test's bitmaps (40-, 52- and 56-byte headers).
    write("fuzz_logo_decoder", "big-40.bmp", big)
    write("fuzz_logo_decoder", "big-top-down.bmp", rgb565_bmp(120, -120, 40))
    write("fuzz_logo_decoder", "big-56.bmp", rgb565_bmp(120, 120, 56))
    write("fuzz_logo_decoder", "small-52.bmp", rgb565_bmp(80, 80, 52))
    write("fuzz_logo_decoder", "tiny-56.bmp", rgb565_bmp(4, 4, 56))

    # Frames to the emulated device: byte 0 seeds the piece sizes, then the stream.
    frames = [
        request_frame(0, True, 2, [0x04, 0xFB]),   # identity request
        request_frame(0, False, 7),                # identity read
        request_frame(1, False, 11),               # status read
        request_frame(3, True, 32, list(range(32))),
        request_frame(9, False, 1),
    ]
    write("fuzz_devsim_frame", "requests", [7] + list(b"".join(frames)))
    write("fuzz_devsim_frame", "garbage-first", [3, 0x00, 0xFF, 0xFE, 0x11, 0xFF, 0x22] + list(frames[0]))
    write("fuzz_devsim_frame", "wrong-check", [1, 0xFF, 0xFE, 0xFD, 0xFA, 0x01, 0x04, 0xFB, 0xFC])
    write("fuzz_devsim_frame", "wrong-address", [1, 0xFF, 0xFE, 0xFD, 0xF2, 0x01, 0x04, 0xFB, 0xF3])

    # Command lines of the emulated device: the argument lists of its test, zero-separated.
    text = source("tests/devsim/CommandLineTest.cpp")
    for i, body in enumerate(re.findall(r"\{((?:\s*\"-[^\"]*\"\s*,?)(?:\s*\"[^\"]*\"\s*,?)*)\}", text)):
        args = re.findall(r"\"([^\"]*)\"", body)
        write("fuzz_devsim_args", "case%02d" % i, b"\0".join(a.encode() for a in args))
    # kestro-cli's command lines, zero-separated.
    for name, args in [
        ("write-config", ["write", "--config", "kestro.elg"]),
        ("info", ["--link", "socket", "--port", "8987", "info", "--wait", "2.5"]),
        ("config-new", ["config", "new", "-o", "k.elg", "--text", "owner@example.org", "--font", "24"]),
        ("logo-convert", ["logo", "convert", "p.png", "--size", "big", "-o", "b.bmp", "--fit",
                          "cover", "--background", "#202020", "--dither", "none"]),
        ("quiet-verbose", ["-q", "-v", "erase"]),
        ("help", ["--help"]),
    ]:
        write("fuzz_cli_args", name, b"\0".join(a.encode() for a in args))

    # Pictures for the converter: byte 0 picks fit, dither and background, then the file.
    write("fuzz_picture", "tiny-56.bmp", b"\x01" + rgb565_bmp(4, 4, 56))
    write("fuzz_picture", "small-52.bmp", b"\x01" + rgb565_bmp(80, 80, 52))
    write("fuzz_picture", "rgba-6x5.png", b"\x05" + png(6, 5))
    return 0


def png(w, h):
    """A small RGBA PNG with a gradient and some transparency."""
    import zlib

    raw = b"".join(b"\x00" + b"".join(bytes([x * 40 % 256, y * 60 % 256, 128, 200]) for x in range(w))
                   for y in range(h))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    sys.exit(main())
