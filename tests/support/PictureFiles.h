#pragma once
// Picture files made by the tests: a JPEG with an orientation tag, a PNG that declares a
// size it does not hold.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <cstdint>

namespace kestro::test {

inline std::uint32_t Crc32(const QByteArray& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : data) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

inline void AppendBe32(QByteArray& out, std::uint32_t v) {
    out.append(static_cast<char>(v >> 24));
    out.append(static_cast<char>(v >> 16));
    out.append(static_cast<char>(v >> 8));
    out.append(static_cast<char>(v));
}

inline void AppendPngChunk(QByteArray& out, const char* type, const QByteArray& data) {
    AppendBe32(out, static_cast<std::uint32_t>(data.size()));
    const QByteArray body = QByteArray(type) + data;
    out.append(body);
    AppendBe32(out, Crc32(body));
}

// A PNG whose header says `width` × `height` RGBA pixels of `bitDepth` bits per channel, with one
// tiny data chunk that holds nowhere near that many.
inline QByteArray PngDeclaring(std::uint32_t width, std::uint32_t height, int bitDepth = 8) {
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray ihdr;
    AppendBe32(ihdr, width);
    AppendBe32(ihdr, height);
    ihdr.append(static_cast<char>(bitDepth));
    ihdr.append(char(6));  // RGBA
    ihdr.append(char(0));  // compression
    ihdr.append(char(0));  // filter
    ihdr.append(char(0));  // no interlace
    AppendPngChunk(png, "IHDR", ihdr);
    AppendPngChunk(png, "IDAT", QByteArray("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    AppendPngChunk(png, "IEND", QByteArray());
    return png;
}

// `image` as a JPEG with an EXIF block whose orientation tag is `orientation`, inserted after
// the JFIF segment that the writer puts first.
inline QByteArray JpegWithOrientation(const QImage& image, std::uint16_t orientation) {
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(95);
        writer.write(image);
    }
    // TIFF header (little-endian), one IFD with one entry: 0x0112 orientation, SHORT, 1 value.
    const char tiff[] = {'I',
                         'I',
                         0x2A,
                         0,
                         8,
                         0,
                         0,
                         0,  // header, IFD at 8
                         1,
                         0,  // one entry
                         0x12,
                         0x01,
                         3,
                         0,
                         1,
                         0,
                         0,
                         0,  // tag, type, count
                         static_cast<char>(orientation),
                         static_cast<char>(orientation >> 8),
                         0,
                         0,  // value
                         0,
                         0,
                         0,
                         0};  // no next IFD
    QByteArray app1 = QByteArray("Exif\0\0", 6) + QByteArray(tiff, sizeof tiff);
    const int length = app1.size() + 2;
    app1.prepend(static_cast<char>(length & 0xFF));
    app1.prepend(static_cast<char>(length >> 8));
    app1.prepend(static_cast<char>(0xE1));
    app1.prepend(static_cast<char>(0xFF));
    // After SOI (2 bytes) and, when present, the APP0 segment.
    int at = 2;
    if (static_cast<std::uint8_t>(jpeg[2]) == 0xFF && static_cast<std::uint8_t>(jpeg[3]) == 0xE0) {
        at = 4 + ((static_cast<std::uint8_t>(jpeg[4]) << 8) | static_cast<std::uint8_t>(jpeg[5]));
    }
    jpeg.insert(at, app1);
    return jpeg;
}

}  // namespace kestro::test
