// The picture converter's input path: any file through the picture reader (Qt's readers with
// the reader's pixel and allocation limits, the orientation tag), and a decoded picture on to
// both logo sizes. Byte 0 picks the fit, the dither and the background; the rest is the file.
// A picture is either refused with a reason or becomes a logo file of exactly the right length.

#include <QString>
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "MemoryFile.h"
#include "eximage/LogoConvert.h"
#include "picture/PictureReader.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static MemoryFile file;
    if (!file.Fill(data + 1, size - 1)) {
        return 0;
    }
    LogoConvertOptions options;
    static constexpr LogoFit FITS[] = {LogoFit::Contain, LogoFit::Cover, LogoFit::Stretch};
    options.fit = FITS[(data[0] & 3) % 3];
    options.dither = (data[0] & 4) != 0 ? LogoDither::None : LogoDither::FloydSteinberg;
    options.background = (data[0] & 8) != 0 ? 0x202020 : 0xFFFFFF;

    const picture::PictureResult read = picture::ReadPicture(QString::fromStdString(file.Path()));
    if (read.image.isNull()) {
        FUZZ_CHECK(!read.error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(read.image.width() > 0 && read.image.height() > 0);
    FUZZ_CHECK(static_cast<std::int64_t>(read.image.width()) * read.image.height() <=
               picture::MAX_PICTURE_PIXELS);
    for (const std::uint32_t side : {120u, 80u}) {
        const auto logo = picture::ConvertImageToLogo(read.image, side, options);
        FUZZ_CHECK(logo.size() == LogoFileLength(side));
    }
    return 0;
}
