/*
 * Decodes the picture with Qt's image readers and converts it to a side × side logo file. When no
 * image decodes, the reader's reason is passed on; an empty conversion result becomes "could not
 * be converted".
 */
#include "cli/LogoPictures.h"

#include <QFile>
#include <QString>

#include "picture/PictureReader.h"

namespace kestro::cli {

bool PictureConversionAvailable() {
    return true;
}

PictureLogo ConvertPictureForLogo(const std::filesystem::path& path, std::uint32_t side,
                                  const LogoConvertOptions& options) {
    PictureLogo result;
    const picture::PictureResult picture =
        picture::ReadPicture(QFile::decodeName(QByteArray::fromStdString(path.string())));
    result.isPicture = picture.isPicture;
    if (picture.image.isNull()) {
        result.reason = picture.reason.toStdString();
        return result;
    }
    result.file = picture::ConvertImageToLogo(picture.image, side, options);
    if (result.file.empty()) {
        result.reason = "could not be converted";
    }
    return result;
}

}  // namespace kestro::cli
