#pragma once
// Turns a picture of any size into a logo file of the device's format: a square of 120 or 80
// pixels, 16-bit R5G6B5, in a bitmap file of exactly 72 + side × side × 2 bytes. No decoding
// of picture files happens here; the caller hands over the pixels as 8-bit RGBA.
//
// The steps: the picture is placed into the square (fit mode), downscaled by area averaging
// in linear light (sRGB decoded, averaged with alpha as weight, encoded again), laid over the
// background colour by its coverage, and quantised to 5-6-5 with Floyd–Steinberg error
// diffusion or by plain rounding. A pixel whose colour 5-6-5 holds exactly comes out exactly
// that colour and passes no error on.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

enum class LogoFit {
    Contain,  // the whole picture, centred, the rest of the square in the background colour
    Cover,    // fills the square; the centre of the picture is kept, the rest cropped
    Stretch,  // fills the square; the aspect ratio is not kept
};

enum class LogoDither {
    FloydSteinberg,
    None,
};

struct LogoConvertOptions {
    LogoFit fit = LogoFit::Contain;
    std::uint32_t background = 0xFFFFFF;  // 0xRRGGBB
    LogoDither dither = LogoDither::FloydSteinberg;
};

// 8-bit RGBA pixels, not premultiplied, rows from the top, `stride` bytes from row to row.
struct RgbaPicture {
    std::span<const std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
};

// The length of the logo file of a square of `side` pixels: 72 + side × side × 2.
std::size_t LogoFileLength(std::uint32_t side);

// Writes the 70 header bytes of a logo file of `side` × `side` pixels at `file`. This is the
// only place that knows the layout of the headers.
void WriteLogoHeaders(std::uint8_t* file, std::uint32_t side);

// The whole logo file from `side` × `side` R5G6B5 values, rows from the top.
std::vector<std::uint8_t> BuildLogoFile(std::span<const std::uint16_t> pixels, std::uint32_t side);

// The picture scaled into the square and quantised: `side` × `side` R5G6B5 values, rows from
// the top. Empty when the picture is empty or its bytes do not hold its rows.
std::vector<std::uint16_t> ConvertPictureTo565(const RgbaPicture& picture, std::uint32_t side,
                                               const LogoConvertOptions& options);

// ConvertPictureTo565 and BuildLogoFile in one: the logo file, or empty as above.
std::vector<std::uint8_t> ConvertPictureToLogo(const RgbaPicture& picture, std::uint32_t side,
                                               const LogoConvertOptions& options);

// The option words of the command line: "contain", "cover", "stretch"; "fs", "none"; a colour
// as "#RRGGBB", "RRGGBB" or one of the names white, black, red, green, blue. False for any
// other text, and the value is left alone.
bool ParseLogoFit(std::string_view text, LogoFit& fit);
bool ParseLogoDither(std::string_view text, LogoDither& dither);
bool ParseLogoColour(std::string_view text, std::uint32_t& rgb);

}  // namespace kestro
