/*
 * Turns bitmaps that carry their masks in a 52- or 56-byte information header into a QImage.
 * 16-bit pixels go through DecodeMasked16Bitmap; other depths go through Qt's BMP reader after the
 * header is relabelled. Anything else yields a null image.
 */
#include "picture/MaskedBitmap.h"

#include <QByteArray>

#include "common/ByteOrder.h"
#include "picture/Masked16Bitmap.h"

namespace kestro::picture {

namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::uint32_t kInfoHeader = 40;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

}  // namespace

QImage DecodeMaskedBitmap(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kFileHeader + 56 || bytes[0] != 'B' || bytes[1] != 'M') {
        return QImage();
    }
    const std::uint32_t headerSize = GetLe32(bytes.data() + kFileHeader);
    const std::uint32_t compression = GetLe32(bytes.data() + kFileHeader + 16);
    if ((headerSize != 52 && headerSize != 56) ||
        (compression != kBiBitfields && compression != kBiAlphaBitfields)) {
        return QImage();
    }
    if (GetLe16(bytes.data() + kFileHeader + 14) == 16) {
        // The 16-bit bitmaps are read by hand, so the levels widen to the full 0..255 range.
        const RgbaImage rgba = DecodeMasked16Bitmap(bytes);
        if (rgba.IsNull()) {
            return QImage();
        }
        // The view wraps rgba's buffer without copying. convertToFormat returns an image with its
        // own pixels, so the result outlives rgba. ARGB32 is chosen only when the fourth mask is
        // non-zero.
        const QImage view(rgba.pixels.data(), static_cast<int>(rgba.width),
                          static_cast<int>(rgba.height), static_cast<qsizetype>(rgba.width) * 4,
                          QImage::Format_RGBA8888);
        return view.convertToFormat(Masked16BitmapHasAlpha(bytes) ? QImage::Format_ARGB32
                                                                  : QImage::Format_RGB32);
    }
    // Other depths: Qt reads them as the 40-byte header followed by the masks.
    QByteArray copy(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
    auto* p = reinterpret_cast<std::uint8_t*>(copy.data());
    PutLe32(p + kFileHeader, kInfoHeader);
    PutLe32(p + kFileHeader + 16, kBiBitfields);
    QImage image;
    if (image.loadFromData(copy, "BMP")) {
        return image;
    }
    return QImage();
}

}  // namespace kestro::picture
