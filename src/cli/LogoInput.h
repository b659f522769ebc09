#pragma once
// Logo files for the ExImage: the one place that turns a path into the bytes of a logo area.
// A file is taken as it is when it passes the dialog's check (exact length, width field);
// any other picture is converted with the default options (LogoPictures.h), where the build
// has picture conversion.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "eximage/LogoConvert.h"

namespace kestro::cli {

enum class LogoKind { Big, Small };

// The area's length and the required width of a kind, and its name ("big", "small").
std::size_t LogoLength(LogoKind kind);
std::uint32_t LogoSide(LogoKind kind);
const char* LogoName(LogoKind kind);

// Reads the logo at `path` into `bytes` (exactly LogoLength(kind) bytes). A picture that fails
// the check is converted, and `converted` (when given) is set to say so; otherwise it is
// cleared. False with the reason in `error` when the file cannot be read, fails the check and
// is no picture that converts, or conversion is not available.
bool LoadLogo(const std::string& name, LogoKind kind, std::vector<std::uint8_t>& bytes,
              std::string& error, std::string* converted = nullptr);

// "converted to a 120×120 RGB565 logo (...)": what a conversion with `options` made.
std::string ConversionNote(LogoKind kind, const LogoConvertOptions& options);

}  // namespace kestro::cli
