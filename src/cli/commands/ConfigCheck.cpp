// config check: a .elg file's size, magic and both logos.

#include "cli/commands/Commands.h"

#include <cstdio>
#include <memory>

#include "cli/CliText.h"
#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"

namespace kestro::cli {

int CmdConfigCheck(const Globals& g, const std::string& path) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    if (!LoadConfig(path, *config, error)) {
        // With --json, a file that fails to load still gives a JSON object with ok false before
        // Report prints the error.
        if (g.json) {
            PrintJson(Json{{"file", path}, {"ok", false}, {"error", error.reason}});
        }
        return Report(error);
    }
    const auto logos = Logos(*config);
    bool ok = true;
    Json j;
    j["file"] = path;
    j["size"] = CONFIG_SIZE;
    j["magic"] = Hex(config->Magic(), 8);
    for (const LogoReport& l : logos) {
        // `ok` stays true only while every logo passes. The loop still goes on, so every failing
        // logo gets its own error line.
        ok = ok && l.passes;
        // JSON gives "none" for an empty logo area; otherwise "ok" or "fails".
        j[l.name] = l.fields.empty ? "none" : (l.passes ? "ok" : "fails");
        if (!g.json) {
            // Text output names only the passing logos. A failing one gets the error below
            // instead.
            if (l.passes) {
                std::printf("%s logo: %s\n", LogoName(l.kind), l.fields.empty ? "none" : "ok");
            }
        }
        if (!l.passes) {
            // The error gives the width found and the width that a logo of that kind must have.
            PrintError(path, std::string("file format error for ") + LogoName(l.kind) +
                                 " logo: width " + std::to_string(l.fields.width) + ", a " +
                                 LogoName(l.kind) + " logo has width " +
                                 std::to_string(LogoSide(l.kind)));
        }
    }
    j["ok"] = ok;
    if (g.json) {
        PrintJson(j);
    } else if (ok) {
        std::printf("%s: ok (%zu bytes, magic %s)\n", path.c_str(), CONFIG_SIZE,
                    Hex(config->Magic(), 8).c_str());
    }
    return ok ? EXIT_OK : EXIT_BAD_FILE;
}

}  // namespace kestro::cli
