#pragma once
// Bitmaps of 16-bit pixels with their colour masks inside a 52- or 56-byte information header
// (the "V2"/"V3" headers image editors write for R5G6B5, and the layout of the converted
// logos), which neither Qt's BMP reader nor every system decoder takes. Decoded here, without
// a toolkit, for both picture readers.

#include <cstdint>
#include <span>

#include "picture/RgbaImage.h"

namespace kestro::picture {

// Widened to 8 bits per channel (255 for the largest level of each mask); a null image when
// `bytes` is no such bitmap, has more than MAX_PICTURE_PIXELS pixels or does not hold its rows.
RgbaImage DecodeMasked16Bitmap(std::span<const std::uint8_t> bytes);

// Whether such a bitmap has an alpha mask (a 56-byte header with a non-zero fourth mask).
bool Masked16BitmapHasAlpha(std::span<const std::uint8_t> bytes);

}  // namespace kestro::picture
