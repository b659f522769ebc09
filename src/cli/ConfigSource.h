#pragma once
// Where an ExImage's settings come from on the command line: a ".elg" file, or the owner text,
// font size and logo files given as options (the same record "Save Config" writes).

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eximage/ExImage.h"

namespace kestro::cli {

// A failure to tell the user: the exit code, what it is about (a file or a device) and why.
struct CliError {
    int code = 0;
    std::string subject;
    std::string reason;
};

// Sets error and returns false, for the checks that end at their first failure.
inline bool Fail(CliError& error, int code, std::string subject, std::string reason) {
    error = CliError{code, std::move(subject), std::move(reason)};
    return false;
}

struct SettingsOptions {
    std::optional<std::string> text;  // UTF-8
    std::optional<std::string> font;  // "13", "20", "24" or "32"
    std::string bigLogo;              // empty: none
    std::string smallLogo;
    bool Any() const { return text || font || !bigLogo.empty() || !smallLogo.empty(); }
};

// The font sizes in the order of their index.
constexpr const char* FONT_SIZES[] = {"13", "20", "24", "32"};

// Fills `config` from the options: a fresh record, the logos read in (LoadLogo), then the
// text and font captured with the magic. Usage errors (a text that does not fit, characters
// the device cannot store) give EXIT_USAGE, file errors EXIT_BAD_FILE. A logo converted from a
// picture adds a line to `notices` ("PATH: converted to ...").
bool ConfigFromSettings(const SettingsOptions& settings, ExImageConfig& config, CliError& error,
                        std::vector<std::string>* notices = nullptr);

// Loads a ".elg" file; the reasons of a failure name the size or magic found.
bool LoadConfig(const std::string& name, ExImageConfig& config, CliError& error);

// Saves the record, replacing the file safely.
bool SaveConfig(const std::string& name, const ExImageConfig& config, CliError& error);

// The font size of an index ("13" ...), or empty for an index without a size.
std::string FontSizeOf(std::uint8_t index);

// The width and height fields of a logo area (little-endian at offsets 18 and 22; the height
// signed), and whether the area is all zero (no logo chosen).
struct LogoFields {
    bool empty = true;
    std::uint32_t width = 0;
    std::int32_t height = 0;
};
LogoFields ReadLogoFields(const std::uint8_t* area, std::size_t length);

}  // namespace kestro::cli
