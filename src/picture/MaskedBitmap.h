#pragma once
// Bitmaps with the colour masks inside a 52- or 56-byte information header (the "V2"/"V3"
// headers image editors write for R5G6B5, and the layout of the converted logos), which Qt's
// BMP reader refuses. Such a header is the 40-byte header followed by its masks, so the file
// is read with the header size and compression rewritten to say exactly that.

#include <QImage>
#include <cstdint>
#include <span>

namespace kestro::picture {

// The decoded bitmap, or a null image when `bytes` is no such bitmap or does not decode.
QImage DecodeMaskedBitmap(std::span<const std::uint8_t> bytes);

}  // namespace kestro::picture
