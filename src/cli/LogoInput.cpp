/*
 * Turns a path into the exact bytes of a logo area. A file that passes CheckLogoFile is read as it
 * is; any other file is handed to picture conversion with default options, where the build has it.
 * WhyRejected opens the file again only to say why the check failed, so the check and its message
 * stay in separate places.
 */
#include "cli/LogoInput.h"

#include "cli/CliText.h"
#include "cli/LogoPictures.h"
#include "common/ByteOrder.h"
#include "common/FileAccess.h"
#include "common/ProgramArguments.h"
#include "eximage/ExImage.h"
#include "eximage/LogoFile.h"

namespace kestro::cli {

namespace {

// The width field is the 4 bytes starting at byte 18 of the file, read as little-endian.
constexpr std::size_t WIDTH_OFFSET = 18;

// Why a file failed the check, for the message (the check itself is CheckLogoFile's).
std::string WhyRejected(const std::filesystem::path& path, LogoKind kind) {
    ReadOnlyFile file;
    if (!file.Open(path)) {
        const std::string problem = FileProblem(path);
        return problem.empty() ? "cannot be opened" : problem;
    }
    // A wrong length is reported before the width is looked at; for example, a big logo file 10
    // bytes short reports its size and the exact size needed.
    if (file.Size() != LogoLength(kind)) {
        return std::to_string(file.Size()) + " bytes, a " + LogoName(kind) + " logo has exactly " +
               std::to_string(LogoLength(kind));
    }
    // 22 bytes, so the whole width field at bytes 18 to 21 is read.
    std::uint8_t head[WIDTH_OFFSET + 4] = {};
    if (file.Read(head, sizeof head) != sizeof head) {
        return "cannot be read";
    }
    // With the length right and the head readable, the message gives the width field as read, next
    // to the side the kind needs.
    return "width " + std::to_string(GetLe32(head + WIDTH_OFFSET)) + ", a " + LogoName(kind) +
           " logo has width " + std::to_string(LogoSide(kind));
}

}  // namespace

std::size_t LogoLength(LogoKind kind) {
    return kind == LogoKind::Big ? BIG_LOGO_SIZE : SMALL_LOGO_SIZE;
}

std::uint32_t LogoSide(LogoKind kind) {
    return kind == LogoKind::Big ? BIG_LOGO_SIDE : SMALL_LOGO_SIDE;
}

const char* LogoName(LogoKind kind) {
    return kind == LogoKind::Big ? "big" : "small";
}

std::string ConversionNote(LogoKind kind, const LogoConvertOptions& options) {
    const std::string side = std::to_string(LogoSide(kind));
    const char* fit = options.fit == LogoFit::Contain ? "contain"
                      : options.fit == LogoFit::Cover ? "cover"
                                                      : "stretch";
    return "converted to a " + side + "×" + side + " RGB565 logo (fit " + fit + ", background " +
           "#" + Hex(options.background, 6).substr(2) + ", dither " +
           (options.dither == LogoDither::FloydSteinberg ? "fs" : "none") + ")";
}

bool LoadLogo(const std::string& name, LogoKind kind, std::vector<std::uint8_t>& bytes,
              std::string& error, std::string* converted) {
    const std::filesystem::path path = PathFromUtf8(name);
    if (converted != nullptr) {
        converted->clear();
    }
    const std::size_t length = LogoLength(kind);
    const std::string format = std::string("file format error for ") + LogoName(kind) + " logo";
    const std::string side = std::to_string(LogoSide(kind));
    // The check's reason is always put in `error` first; a failed conversion only appends to it.
    if (!CheckLogoFile(path, length, LogoSide(kind))) {
        error = format + ": " + WhyRejected(path, kind) + " (a BMP " + side + "*" + side +
                " RGB565 file is needed)";
        if (!PictureConversionAvailable()) {
            error += "; " + std::string(PICTURES_NOT_AVAILABLE);
            return false;
        }
        // Not a logo file: a picture is converted with the defaults.
        const LogoConvertOptions options;
        PictureLogo picture = ConvertPictureForLogo(path, LogoSide(kind), options);
        // A result of any length other than the area's counts as refused. The picture's own reason
        // is added only when the content was recognised as a picture, so a file that is no picture
        // reports just the check.
        if (picture.file.size() != length) {
            if (picture.isPicture) {
                error += "; as a picture it " + picture.reason;
            }
            return false;
        }
        bytes = std::move(picture.file);
        if (converted != nullptr) {
            *converted = ConversionNote(kind, options);
        }
        return true;
    }
    // The file is read again after the check; if its size changed in between, the result is
    // "cannot be read".
    ReadOnlyFile file;
    std::vector<std::uint8_t> read(length);
    if (!file.Open(path) || file.Size() != length || file.Read(read.data(), length) != length) {
        error = "cannot be read";
        return false;
    }
    bytes = std::move(read);
    return true;
}

}  // namespace kestro::cli
