#pragma once
// Picture conversion for kestro-cli's logos. Two implementations, one linked into each
// program: LogoPictures.cpp decodes with Qt GUI's image readers (kestro-cli built with
// KESTRO_CLI_PICTURES), LogoNoPictures.cpp stands in for builds without Qt (the static
// kestro-cli, the ThreadSanitizer build), where conversion is not available.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "eximage/LogoConvert.h"

namespace kestro::cli {

// False in a build without picture conversion.
bool PictureConversionAvailable();

// What the user is told when conversion is asked for in such a build.
constexpr const char* PICTURES_NOT_AVAILABLE =
    "picture conversion is not available in this build of kestro-cli (built without Qt); "
    "only logo files already in the device's format are taken";

struct PictureLogo {
    std::vector<std::uint8_t> file;  // the logo file; empty when refused
    std::string reason;              // why it was refused
    bool isPicture = false;          // the content is a picture format, even if it did not decode
};

// The picture at `path` as a logo file of `side` × `side` pixels.
PictureLogo ConvertPictureForLogo(const std::filesystem::path& path, std::uint32_t side,
                                  const LogoConvertOptions& options);

}  // namespace kestro::cli
