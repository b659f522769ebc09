#pragma once
// The picture reader over Qt's image readers (ReadPicture), for the dialog on Linux.

#include "picture/IPictureReader.h"

namespace kestro::picture {

class QtPictureReader : public IPictureReader {
public:
    PictureRead ReadFile(const std::filesystem::path& path) override;
    RgbaImage DecodeLogo(std::span<const std::uint8_t> bytes) override;
    std::string Patterns() override;
};

}  // namespace kestro::picture
