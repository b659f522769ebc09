#pragma once
// Picture decoding as the dialog needs it, whatever decodes: Qt's image readers on Linux, the
// Windows Imaging Component on Windows. A picture larger than MAX_PICTURE_PIXELS is refused
// from its declared size before any pixel is decoded.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "picture/RgbaImage.h"

namespace kestro::picture {

// At most this many pixels: 8000 × 8000, for instance, 256 MB as 8-bit RGBA.
constexpr std::int64_t MAX_PICTURE_PIXELS = 64'000'000;

struct PictureRead {
    RgbaImage image;         // upright; null when the file was refused
    std::string error;       // "PATH: reason" (UTF-8), for the user; empty on success
    std::string reason;      // the same without the path
    bool isPicture = false;  // a reader recognised the content, even if decoding failed
};

class IPictureReader {
public:
    virtual ~IPictureReader() = default;
    // Decodes the picture file at `path`. Only regular files are read.
    virtual PictureRead ReadFile(const std::filesystem::path& path) = 0;
    // Decodes the bytes of a stored logo (a bitmap) for its preview; a null image when nothing
    // decodes (an all-zero area, for instance). The bytes are never changed.
    virtual RgbaImage DecodeLogo(std::span<const std::uint8_t> bytes) = 0;
    // The name patterns of every format this reader decodes, separated by ';'
    // ("*.bmp;*.gif;*.jpeg;*.jpg;*.png;..."), for a file dialog's filter.
    virtual std::string Patterns() = 0;
};

}  // namespace kestro::picture
