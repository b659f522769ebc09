/*
 * Picture conversion for builds without it: every request is refused, with PICTURES_NOT_AVAILABLE
 * as the reason and an empty file.
 */
#include "cli/LogoPictures.h"

namespace kestro::cli {

bool PictureConversionAvailable() {
    return false;
}

PictureLogo ConvertPictureForLogo(const std::filesystem::path&, std::uint32_t,
                                  const LogoConvertOptions&) {
    PictureLogo result;
    result.reason = PICTURES_NOT_AVAILABLE;
    return result;
}

}  // namespace kestro::cli
