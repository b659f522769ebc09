#pragma once
// Logo files for the ExImage: the one place that turns a path into the bytes of a logo area.
// Today a file is taken as it is when it passes the dialog's check (exact length, width
// field); a later picture conversion plugs in here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::cli {

enum class LogoKind { Big, Small };

// The area's length and the required width of a kind, and its name ("big", "small").
std::size_t LogoLength(LogoKind kind);
std::uint32_t LogoSide(LogoKind kind);
const char* LogoName(LogoKind kind);

// Reads the logo at `path` into `bytes` (exactly LogoLength(kind) bytes). False with the
// reason in `error` when the file cannot be read or fails the check.
bool LoadLogo(const std::filesystem::path& path, LogoKind kind, std::vector<std::uint8_t>& bytes,
              std::string& error);

}  // namespace kestro::cli
