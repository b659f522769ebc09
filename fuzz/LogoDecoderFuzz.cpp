// The preview decoder on a logo area's bytes: Qt's image readers, and the decoder's own
// rewrite of 52- and 56-byte bitmap headers. A decoded image must be usable (its pixels
// readable); nothing may crash, hang or allocate without bound. Qt's own allocation limit for
// image readers is left at its default, as in the dialog.

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "picture/LogoDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QImage image =
        kestro::picture::DecodeLogoImage(std::span<const std::uint8_t>(data, size));
    if (!image.isNull()) {
        FUZZ_CHECK(image.width() > 0 && image.height() > 0);
        volatile QRgb corner = image.pixel(image.width() - 1, image.height() - 1);
        (void)corner;
    }
    return 0;
}
