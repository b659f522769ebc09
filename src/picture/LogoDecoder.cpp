#include "picture/LogoDecoder.h"

#include <QByteArray>

#include "picture/MaskedBitmap.h"

namespace kestro::picture {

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
    return DecodeMaskedBitmap(bytes);
}

}  // namespace kestro::picture
