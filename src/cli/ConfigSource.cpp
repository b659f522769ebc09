/*
 * Builds or stores an ExImageConfig record for the CLI: from settings options (font index, owner
 * text, logo files), from a .elg file, or back to a .elg file. Every failure goes through Fail
 * into a CliError with an exit code: EXIT_USAGE for option values, EXIT_BAD_FILE for files.
 * LoadConfig re-inspects the file after a failed load so that the message can name the size or
 * magic it found. ReadLogoFields serves the logo checks in CommandSupport.
 */
#include "cli/ConfigSource.h"

#include <vector>

#include "cli/CliText.h"
#include "cli/ExitCodes.h"
#include "cli/LogoInput.h"
#include "cli/OutputFile.h"
#include "common/ByteOrder.h"
#include "common/FileAccess.h"
#include "common/ProgramArguments.h"
#include "common/Utf16.h"
#include "eximage/ConfigFile.h"

namespace kestro::cli {

// Indexes 0 to 3 map to FONT_SIZES, so 2 gives "24"; any higher index gives "".
std::string FontSizeOf(std::uint8_t index) {
    return index < 4 ? FONT_SIZES[index] : "";
}

bool ConfigFromSettings(const SettingsOptions& settings, ExImageConfig& config, CliError& error,
                        std::vector<std::string>* notices) {
    // With no --font the index stays 0, which is "13".
    int fontIndex = 0;
    if (settings.font) {
        fontIndex = -1;
        // Matches the string exactly, so "013" or "20.0" are refused.
        for (int i = 0; i < 4; ++i) {
            if (*settings.font == FONT_SIZES[i]) {
                fontIndex = i;
            }
        }
        if (fontIndex < 0) {
            return Fail(error, EXIT_USAGE, "--font", "must be 13, 20, 24 or 32");
        }
    }
    // The font and text checks run before config.Clear(), so their usage errors leave `config`
    // untouched. A logo failure comes after the clear.
    std::u16string text;
    if (settings.text) {
        if (!Utf8ToUtf16(*settings.text, text)) {
            return Fail(error, EXIT_USAGE, "--text", "is not valid UTF-8");
        }
        // The limit counts UTF-16 units of the converted text, not bytes of the UTF-8 option.
        if (text.size() > OWNER_TEXT_MAX) {
            return Fail(error, EXIT_USAGE, "--text",
                        std::to_string(text.size()) + " characters, at most " +
                            std::to_string(OWNER_TEXT_MAX) + " fit");
        }
        const std::string problem = OwnerTextProblem(text);
        if (!problem.empty()) {
            return Fail(error, EXIT_USAGE, "--text", problem);
        }
    }
    config.Clear();
    // Each entry binds an option's path to its area in the cleared record. An empty path leaves
    // that area cleared.
    const struct {
        const std::string& path;
        LogoKind kind;
        std::uint8_t* area;
    } logos[] = {{settings.bigLogo, LogoKind::Big, config.BigLogo().data()},
                 {settings.smallLogo, LogoKind::Small, config.SmallLogo().data()}};
    for (const auto& logo : logos) {
        if (logo.path.empty()) {
            continue;
        }
        std::vector<std::uint8_t> bytes;
        std::string why;
        std::string converted;
        if (!LoadLogo(logo.path, logo.kind, bytes, why, &converted)) {
            return Fail(error, EXIT_BAD_FILE, logo.path, why);
        }
        std::copy(bytes.begin(), bytes.end(), logo.area);
        // A notice is recorded only when the caller passed a list and LoadLogo reported a
        // conversion.
        if (!converted.empty() && notices != nullptr) {
            notices->push_back(logo.path + ": " + converted);
        }
    }
    // Without --text, an empty text is captured with the chosen font index.
    CaptureSettings(config, text, fontIndex);
    return true;
}

bool LoadConfig(const std::string& name, ExImageConfig& config, CliError& error) {
    const std::filesystem::path path = PathFromUtf8(name);
    switch (LoadConfigFile(path, config)) {
        case LoadResult::LoadOk:
            return true;
        case LoadResult::LoadCannotOpen: {
            // The system's reason goes in parentheses, as in "cannot be opened (no such file or
            // directory)", and is left out when FileProblem finds none.
            const std::string problem = FileProblem(path);
            return Fail(error, EXIT_BAD_FILE, name,
                        "cannot be opened" + (problem.empty() ? "" : " (" + problem + ")"));
        }
        case LoadResult::LoadSizeMismatch: {
            std::error_code ec;
            // The error_code form does not throw; a size that cannot be read prints as "?".
            const auto size = std::filesystem::file_size(path, ec);
            return Fail(error, EXIT_BAD_FILE, name,
                        "file size mismatch: " + (ec ? std::string("?") : std::to_string(size)) +
                            " bytes, a .elg file has exactly " + std::to_string(CONFIG_SIZE));
        }
        case LoadResult::LoadFormatMismatch: {
            ReadOnlyFile file;
            std::uint8_t head[4] = {};
            // Shows the file's first four bytes as a little-endian 32-bit number, or "unreadable"
            // when four bytes cannot be read.
            const bool read = file.Open(path) && file.Read(head, sizeof head) == sizeof head;
            return Fail(error, EXIT_BAD_FILE, name,
                        "file format mismatch: magic " +
                            (read ? Hex(GetLe32(head), 8) : std::string("unreadable")) +
                            ", a .elg file has " + Hex(CONFIG_MAGIC, 8));
        }
    }
    // Reached only for a LoadResult value outside the cases above.
    return Fail(error, EXIT_BAD_FILE, name, "cannot be loaded");
}

bool SaveConfig(const std::string& name, const ExImageConfig& config, CliError& error) {
    // A failure reason from WriteOutput is appended after "cannot be written: ".
    const WriteResult result = WriteOutput(name, config.bytes, CONFIG_SIZE);
    if (!result.ok) {
        return Fail(error, EXIT_BAD_FILE, name, "cannot be written: " + result.reason);
    }
    return true;
}

LogoFields ReadLogoFields(const std::uint8_t* area, std::size_t length) {
    LogoFields fields;
    // `empty` stays true only if every byte is zero; the scan stops at the first nonzero byte.
    for (std::size_t i = 0; i < length; ++i) {
        if (area[i] != 0) {
            fields.empty = false;
            break;
        }
    }
    // The fields are read even for an empty area, so `length` must be at least 26 bytes, which
    // covers both four-byte fields.
    fields.width = GetLe32(area + 18);
    fields.height = static_cast<std::int32_t>(GetLe32(area + 22));
    return fields;
}

}  // namespace kestro::cli
