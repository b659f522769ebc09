#include "app/LogoDecoder.h"

#include <QByteArray>

#include "picture/MaskedBitmap.h"

namespace kestro::app {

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
    return picture::DecodeMaskedBitmap(bytes);
}

}  // namespace kestro::app
