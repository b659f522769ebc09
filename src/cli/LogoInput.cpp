#include "cli/LogoInput.h"

#include "cli/CliText.h"
#include "common/FileAccess.h"
#include "eximage/ExImage.h"
#include "eximage/LogoFile.h"

namespace kestro::cli {

namespace {

constexpr std::size_t WIDTH_OFFSET = 18;

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Why a file failed the check, for the message (the check itself is CheckLogoFile's).
std::string WhyRejected(const std::filesystem::path& path, LogoKind kind) {
    ReadOnlyFile file;
    if (!file.Open(path)) {
        const std::string problem = FileProblem(path);
        return problem.empty() ? "cannot be opened" : problem;
    }
    if (file.Size() != LogoLength(kind)) {
        return std::to_string(file.Size()) + " bytes, a " + LogoName(kind) + " logo has exactly " +
               std::to_string(LogoLength(kind));
    }
    std::uint8_t head[WIDTH_OFFSET + 4] = {};
    if (file.Read(head, sizeof head) != sizeof head) {
        return "cannot be read";
    }
    return "width " + std::to_string(Le32(head + WIDTH_OFFSET)) + ", a " + LogoName(kind) +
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

bool LoadLogo(const std::filesystem::path& path, LogoKind kind, std::vector<std::uint8_t>& bytes,
              std::string& error) {
    const std::size_t length = LogoLength(kind);
    const std::string format = std::string("file format error for ") + LogoName(kind) + " logo";
    const std::string side = std::to_string(LogoSide(kind));
    if (!CheckLogoFile(path, length, LogoSide(kind))) {
        error = format + ": " + WhyRejected(path, kind) + " (a BMP " + side + "*" + side +
                " RGB565 file is needed)";
        return false;
    }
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
