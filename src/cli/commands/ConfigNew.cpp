// config new: a .elg file of the settings given.

#include "cli/commands/Commands.h"

#include <cstdio>
#include <memory>

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/OutputFile.h"

namespace kestro::cli {

int CmdConfigNew(const Globals& g, const SettingsOptions& settings, const std::string& out) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    // Notices from turning the settings into a config are printed only once the settings were
    // accepted, before the file is saved.
    std::vector<std::string> notices;
    if (!ConfigFromSettings(settings, *config, error, &notices)) {
        return Report(error);
    }
    PrintNotices(g, notices);
    // A failed save goes through Report, like settings that were refused.
    if (!SaveConfig(out, *config, error)) {
        return Report(error);
    }
    // No confirmation under --quiet or --json, or when the file went to standard output, where the
    // line would mix with its bytes.
    if (!g.quiet && !g.json && !IsStandardOutput(out)) {
        std::printf("config: %s written (%zu bytes)\n", out.c_str(), CONFIG_SIZE);
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
