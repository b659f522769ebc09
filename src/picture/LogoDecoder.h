#pragma once
// Decodes a stored logo file for its preview, from memory. The stored bytes are never changed.

#include <QImage>
#include <cstdint>
#include <span>

namespace kestro::picture {

// Any format Qt recognises from the content (here BMP, among them 16-bit 5-6-5 bitmaps with
// colour masks). Qt's BMP reader refuses the 52- and 56-byte information headers (the
// "V2"/"V3" headers that carry the masks inside, as image editors write R5G6B5 files); such a
// header is read as the 40-byte header followed by its masks, which is the same layout. A null
// image when nothing decodes (an all-zero area, for instance).
QImage DecodeLogoImage(std::span<const std::uint8_t> bytes);

}  // namespace kestro::picture
