/*
 * Reads picture files into RGBA QImages through Qt's image readers and turns them into logo files.
 * ReadPicture refuses paths that are not regular files and pictures whose declared size is too
 * large, and falls back to the hand decoder of masked bitmaps when Qt cannot recognise or decode a
 * file. Every outcome passes through Refused or Accepted. ConvertPictureFile chains ReadPicture
 * and ConvertImageToLogo.
 */
#include "picture/PictureReader.h"

#include <QFile>
#include <QImageReader>
#include <QStringList>
#include <filesystem>
#include <system_error>

#include "picture/MaskedBitmap.h"

namespace kestro::picture {

namespace {

// A bitmap with its masks in a 52- or 56-byte header is read by hand (Qt's BMP reader
// refuses those headers); such files are small, a logo is 28872 bytes.
constexpr qint64 kMaxMaskedBitmapBytes = 16 * 1024 * 1024;

// A refusal carries a null image. isPicture tells the caller whether the content was recognised
// before the refusal.
PictureResult Refused(const QString& path, const QString& reason, bool isPicture = false) {
    PictureResult r;
    r.reason = reason;
    r.error = path + QStringLiteral(": ") + reason;
    r.isPicture = isPicture;
    return r;
}

PictureResult Accepted(QImage image) {
    PictureResult r;
    image.convertTo(QImage::Format_RGBA8888);  // in place where the depth allows
    r.image = std::move(image);
    r.isPicture = true;
    // A failed conversion leaves a null image, reported as lack of memory while isPicture stays
    // true.
    if (r.image.isNull()) {
        r.reason = QStringLiteral("not enough memory to convert the picture");
        r.error = r.reason;
    }
    return r;
}

QImage ReadMaskedBitmap(const QString& path) {
    QFile file(path);
    // A file that cannot be opened, or one larger than 16 MiB, gives a null image without being
    // read.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxMaskedBitmapBytes) {
        return QImage();
    }
    const QByteArray bytes = file.readAll();
    return DecodeMaskedBitmap(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                        static_cast<std::size_t>(bytes.size())));
}

}  // namespace

PictureResult ReadPicture(const QString& path) {
    std::error_code ec;
    const std::filesystem::path fsPath(QFile::encodeName(path).toStdString());
    const std::filesystem::file_status status = std::filesystem::status(fsPath, ec);
    // std::filesystem refuses a missing file, a directory or a device with the system's message
    // before Qt touches the path.
    if (ec) {
        return Refused(path, QStringLiteral("cannot be opened: %1")
                                 .arg(QString::fromLocal8Bit(ec.message().c_str())));
    }
    if (!std::filesystem::is_regular_file(status)) {
        return Refused(path, QStringLiteral("cannot be opened: not a regular file"));
    }

    // The limit is static in Qt, so it applies to every reader created afterwards in the process.
    QImageReader::setAllocationLimit(PICTURE_ALLOCATION_LIMIT_MB);
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    // When Qt recognises no format, the masked-bitmap decoder gets its turn first. Only a missing
    // file keeps Qt's own error text.
    if (!reader.canRead()) {
        const QImage masked = ReadMaskedBitmap(path);
        if (!masked.isNull()) {
            return Accepted(masked);
        }
        if (reader.error() == QImageReader::FileNotFoundError) {
            return Refused(path, QStringLiteral("cannot be opened: %1").arg(reader.errorString()));
        }
        return Refused(path, QStringLiteral("not a picture in a format this program reads"));
    }
    const QSize declared = reader.size();
    // An invalid size means the reader could not tell; decoding then goes ahead, bounded by the
    // allocation limit. A declared 9000 × 8000 is 72 million pixels and is refused with "64
    // million" in the message.
    if (declared.isValid()) {
        const std::int64_t pixels = std::int64_t(declared.width()) * declared.height();
        if (declared.isEmpty()) {
            return Refused(path,
                           QStringLiteral("declares an empty picture (%1 × %2 pixels)")
                               .arg(declared.width())
                               .arg(declared.height()),
                           true);
        }
        if (pixels > MAX_PICTURE_PIXELS) {
            return Refused(path,
                           QStringLiteral("declares %1 × %2 pixels; pictures of more than "
                                          "%3 million pixels are not read")
                               .arg(declared.width())
                               .arg(declared.height())
                               .arg(MAX_PICTURE_PIXELS / 1'000'000),
                           true);
        }
    }
    QImage image;
    // Qt's BMP reader may recognise a masked bitmap yet fail on its header, so the hand decoder is
    // tried again before refusing.
    if (!reader.read(&image) || image.isNull()) {
        const QImage masked = ReadMaskedBitmap(path);
        if (!masked.isNull()) {
            return Accepted(masked);
        }
        return Refused(path, QStringLiteral("could not be decoded: %1").arg(reader.errorString()),
                       true);
    }
    return Accepted(image);
}

std::vector<std::uint8_t> ConvertImageToLogo(const QImage& image, std::uint32_t side,
                                             const LogoConvertOptions& options) {
    // An image already in RGBA8888 is used as it is. A failed conversion gives a null image and
    // therefore an empty file.
    const QImage rgba = image.format() == QImage::Format_RGBA8888
                            ? image
                            : image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) {
        return {};
    }
    const RgbaPicture picture{
        std::span(rgba.constBits(), static_cast<std::size_t>(rgba.sizeInBytes())),
        static_cast<std::uint32_t>(rgba.width()), static_cast<std::uint32_t>(rgba.height()),
        static_cast<std::size_t>(rgba.bytesPerLine())};
    return ConvertPictureToLogo(picture, side, options);
}

LogoResult ConvertPictureFile(const QString& path, std::uint32_t side,
                              const LogoConvertOptions& options) {
    LogoResult result;
    const PictureResult picture = ReadPicture(path);
    if (picture.image.isNull()) {
        result.error = picture.error;
        result.reason = picture.reason;
        return result;
    }
    result.file = ConvertImageToLogo(picture.image, side, options);
    // The converter signals refusal only by an empty file, so the user gets a generic reason.
    if (result.file.empty()) {
        result.reason = QStringLiteral("could not be converted");
        result.error = path + QStringLiteral(": ") + result.reason;
    }
    return result;
}

QString PicturePatterns() {
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        // Names are lower-cased before removeDuplicates, so formats that differ only in case give
        // one pattern.
        patterns.append(QStringLiteral("*.") + QString::fromLatin1(format).toLower());
    }
    patterns.removeDuplicates();
    return patterns.join(QLatin1Char(';'));
}

}  // namespace kestro::picture
