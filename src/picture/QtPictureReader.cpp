/*
 * Adapts ReadPicture, DecodeLogoImage and PicturePatterns to the IPictureReader interface. QImages
 * are copied into RgbaImage, and QStrings into UTF-8 strings.
 */
#include "picture/QtPictureReader.h"

#include <QFile>
#include <QImage>
#include <cstring>

#include "picture/LogoDecoder.h"
#include "picture/PictureReader.h"

namespace kestro::picture {

namespace {

RgbaImage FromQImage(const QImage& image) {
    RgbaImage out;
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) {
        return out;
    }
    out.width = static_cast<std::uint32_t>(rgba.width());
    out.height = static_cast<std::uint32_t>(rgba.height());
    // Rows are copied one at a time from constScanLine because a QImage's bytesPerLine need not
    // equal width × 4, while RgbaImage has no padding between rows.
    const std::size_t row = std::size_t{out.width} * 4;
    out.pixels.resize(row * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        std::memcpy(out.pixels.data() + y * row, rgba.constScanLine(static_cast<int>(y)), row);
    }
    return out;
}

}  // namespace

PictureRead QtPictureReader::ReadFile(const std::filesystem::path& path) {
    const PictureResult result = ReadPicture(QFile::decodeName(path.native().c_str()));
    PictureRead read;
    read.isPicture = result.isPicture;
    read.error = result.error.toStdString();
    read.reason = result.reason.toStdString();
    // A refused result keeps the default null RgbaImage next to its error and reason.
    if (!result.image.isNull()) {
        read.image = FromQImage(result.image);
    }
    return read;
}

RgbaImage QtPictureReader::DecodeLogo(std::span<const std::uint8_t> bytes) {
    const QImage image = DecodeLogoImage(bytes);
    // An undecodable logo gives a null RgbaImage instead of converting a null QImage.
    return image.isNull() ? RgbaImage{} : FromQImage(image);
}

std::string QtPictureReader::Patterns() {
    return PicturePatterns().toStdString();
}

}  // namespace kestro::picture
