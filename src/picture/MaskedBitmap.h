#pragma once
// Bitmaps with the colour masks inside a 52- or 56-byte information header (the "V2"/"V3"
// headers image editors write for R5G6B5, and the layout of the converted logos), which Qt's
// BMP reader refuses. 16-bit pixels are widened here to the full 0..255 range (255 for the
// largest level of each mask); for other depths such a header is read by Qt as the 40-byte
// header followed by its masks, which is the same layout.

#include <QImage>
#include <cstdint>
#include <span>

namespace kestro::picture {

// The decoded bitmap, or a null image when `bytes` is no such bitmap or does not decode.
QImage DecodeMaskedBitmap(std::span<const std::uint8_t> bytes);

}  // namespace kestro::picture
