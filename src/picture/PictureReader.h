#pragma once
// Picture files for the logos: decoded with Qt's image readers (PNG, JPEG, GIF, BMP and
// whatever the installed image plugins add), the orientation tag applied, and turned into a
// logo file by the core converter. A picture larger than the limits below is refused from its
// declared size before any pixel is decoded, and Qt's allocation limit bounds what a reader
// may allocate for a picture that does not declare its size or lies about it.

#include <QImage>
#include <QString>
#include <cstdint>
#include <vector>

#include "eximage/LogoConvert.h"
#include "picture/IPictureReader.h"

namespace kestro::picture {

// What Qt's readers may allocate for one picture, in megabytes.
constexpr int PICTURE_ALLOCATION_LIMIT_MB = 256;

struct PictureResult {
    QImage image;            // RGBA, 8 bits per channel, upright; null when the file was refused
    QString error;           // "PATH: reason", for the user; empty on success
    QString reason;          // the same without the path
    bool isPicture = false;  // a reader recognised the content, even if decoding failed
};

// Decodes the picture file at `path`. Only regular files are read.
PictureResult ReadPicture(const QString& path);

struct LogoResult {
    std::vector<std::uint8_t> file;  // the logo file; empty when refused
    QString error;                   // "PATH: reason"; empty on success
    QString reason;
};

// A decoded picture as a logo file of `side` × `side` pixels.
std::vector<std::uint8_t> ConvertImageToLogo(const QImage& image, std::uint32_t side,
                                             const LogoConvertOptions& options);

// ReadPicture and ConvertImageToLogo in one.
LogoResult ConvertPictureFile(const QString& path, std::uint32_t side,
                              const LogoConvertOptions& options);

// The name patterns of every picture format Qt can read here, separated by ';'
// ("*.bmp;*.gif;*.jpeg;*.jpg;*.png;..."), for a file dialog's filter.
QString PicturePatterns();

}  // namespace kestro::picture
