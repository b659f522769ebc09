#pragma once
// Picture decoding on Windows with the Windows Imaging Component (no Qt): BMP, GIF, JPEG, PNG,
// TIFF, ICO and whatever codecs the system adds. A picture larger than MAX_PICTURE_PIXELS is
// refused from the size its decoder declares, before any pixel is decoded. The 16-bit bitmaps
// with their colour masks inside a 52- or 56-byte information header (the layout of the
// converted logos) are decoded here by hand when the system's decoder does not take them.
//
// The thread that uses a reader must have initialised COM (CoInitializeEx).

#include <cstdint>
#include <span>

#include "picture/IPictureReader.h"

namespace kestro::picture {

class WicPictureReader : public IPictureReader {
public:
    PictureRead ReadFile(const std::filesystem::path& path) override;
    RgbaImage DecodeLogo(std::span<const std::uint8_t> bytes) override;
    std::string Patterns() override;
};

}  // namespace kestro::picture
