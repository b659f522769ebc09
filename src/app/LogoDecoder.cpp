#include "app/LogoDecoder.h"

#include <QByteArray>

#include "common/ByteOrder.h"

namespace kestro::app {

namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::uint32_t kInfoHeader = 40;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

}  // namespace

QImage DecodeLogoImage(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return QImage();
    }
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qsizetype>(bytes.size()));
    QImage image;
    if (image.loadFromData(data)) {
        return image;
    }
    // A bitmap with a 52- or 56-byte information header and colour masks.
    if (bytes.size() < kFileHeader + 56 || bytes[0] != 'B' || bytes[1] != 'M') {
        return QImage();
    }
    const std::uint32_t headerSize = GetLe32(bytes.data() + kFileHeader);
    const std::uint32_t compression = GetLe32(bytes.data() + kFileHeader + 16);
    if ((headerSize != 52 && headerSize != 56) ||
        (compression != kBiBitfields && compression != kBiAlphaBitfields)) {
        return QImage();
    }
    QByteArray copy(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
    auto* p = reinterpret_cast<std::uint8_t*>(copy.data());
    PutLe32(p + kFileHeader, kInfoHeader);
    PutLe32(p + kFileHeader + 16, kBiBitfields);
    if (image.loadFromData(copy)) {
        return image;
    }
    return QImage();
}

}  // namespace kestro::app
