#pragma once
// A decoded picture as the toolkits hand it over: 8-bit RGBA pixels, rows top to bottom, no
// padding between rows.

#include <cstdint>
#include <vector>

namespace kestro::picture {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

    bool IsNull() const { return width == 0 || height == 0 || pixels.empty(); }
    bool operator==(const RgbaImage&) const = default;
};

}  // namespace kestro::picture
