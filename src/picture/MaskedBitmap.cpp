#include "picture/MaskedBitmap.h"

#include <QByteArray>

#include "common/ByteOrder.h"

namespace kestro::picture {

namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::uint32_t kInfoHeader = 40;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

}  // namespace

namespace {

// One colour channel of a 16-bit pixel: where its mask sits and its largest value.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    explicit Channel(std::uint32_t m) : mask(m & 0xFFFF) {
        if (mask == 0) {
            return;
        }
        while (((mask >> shift) & 1) == 0) {
            ++shift;
        }
        max = mask >> shift;
    }
    bool Contiguous() const { return mask == 0 || (max & (max + 1)) == 0; }
    // Widened to 8 bits, rounded: the largest value is 255.
    int Value(std::uint32_t pixel) const {
        if (max == 0) {
            return 0;
        }
        return static_cast<int>((((pixel & mask) >> shift) * 255 + max / 2) / max);
    }
};

// The 16-bit bitmaps are read here, so the levels widen to the full 0..255 range.
QImage Decode16(std::span<const std::uint8_t> bytes, std::uint32_t headerSize) {
    const std::uint8_t* info = bytes.data() + kFileHeader;
    const auto width = static_cast<std::int32_t>(GetLe32(info + 4));
    const auto height = static_cast<std::int32_t>(GetLe32(info + 8));
    const std::uint32_t offset = GetLe32(bytes.data() + 10);
    const Channel red(GetLe32(info + 40));
    const Channel green(GetLe32(info + 44));
    const Channel blue(GetLe32(info + 48));
    const Channel alpha(headerSize >= 56 ? GetLe32(info + 52) : 0);
    if (width <= 0 || height == 0 || height == INT32_MIN || !red.Contiguous() ||
        !green.Contiguous() || !blue.Contiguous() || !alpha.Contiguous()) {
        return QImage();
    }
    const std::size_t rows = static_cast<std::size_t>(height < 0 ? -std::int64_t(height) : height);
    const std::size_t stride = (static_cast<std::size_t>(width) * 2 + 3) / 4 * 4;
    if (offset > bytes.size() || rows > (bytes.size() - offset) / stride) {
        return QImage();  // the rows are not all there
    }
    QImage image(width, static_cast<int>(rows),
                 alpha.max ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull()) {
        return QImage();
    }
    for (std::size_t r = 0; r < rows; ++r) {
        // A positive height stores the bottom row first.
        const std::size_t y = height > 0 ? rows - 1 - r : r;
        const std::uint8_t* src = bytes.data() + offset + r * stride;
        auto* dst = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint32_t px = GetLe16(src + static_cast<std::size_t>(x) * 2);
            dst[x] = qRgba(red.Value(px), green.Value(px), blue.Value(px),
                           alpha.max ? alpha.Value(px) : 255);
        }
    }
    return image;
}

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
        return Decode16(bytes, headerSize);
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
