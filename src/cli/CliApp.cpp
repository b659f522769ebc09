/*
 * Dispatches a parsed kestro-cli command line to its command function and returns that function's
 * exit code. CliCommandLine parses first; on an error, --help or --version, the exit code it sets
 * is returned unchanged. After that, one branch runs, chosen by a fixed order of checks. Before
 * calling its command, a branch merges --text and --font into that subcommand's settings and
 * checks the rules between options that the parser leaves open. Interrupt handlers are installed
 * only for the commands that talk to a device, and for queue status with --watch.
 */
#include "cli/CliApp.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "cli/CliCommandLine.h"
#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/Interrupt.h"
#include "cli/commands/Commands.h"

namespace kestro::cli {

int RunCli(int argc, char** argv) {
    CliCommandLine cl;
    int exitCode = EXIT_USAGE;
    if (!cl.Parse(argc, argv, std::cout, std::cerr, exitCode)) {
        return exitCode;
    }
    const Globals& g = cl.g;
    const double waitS = cl.waitS;
    // Copies s and overrides the text and the font only when that subcommand saw the option. An
    // option that was not given therefore leaves the value s already holds, because text and font
    // are parsed into separate strings, apart from the settings struct.
    auto settingsOf = [](SettingsOptions s, CLI::App* sub, const std::string& text,
                         const std::string& font) {
        if (sub->count("--text") > 0) {
            s.text = text;
        }
        if (sub->count("--font") > 0) {
            s.font = font;
        }
        return s;
    };

    // The device commands stop in order on Ctrl+C and its kin; the file commands keep the
    // signals' defaults, so Ctrl+C ends them at once.
    if (*cl.devices || *cl.info || *cl.write || *cl.erase || *cl.read || *cl.verify ||
        *cl.station) {
        InstallInterruptHandlers();
    }
    if (*cl.devices) {
        return CmdDevices(g);
    }
    if (*cl.info) {
        return CmdInfo(g, waitS);
    }
    if (*cl.write) {
        const SettingsOptions s =
            settingsOf(cl.writeSettings, cl.write, cl.writeText, cl.writeFont);
        // The parser already rejects --config together with any setting, so the only case left
        // here is that neither was given.
        if (cl.writeConfig.empty() && !s.Any()) {
            PrintError("write",
                       "needs --config FILE, or --text, --font, --big-logo or --small-logo");
            return EXIT_USAGE;
        }
        return CmdWrite(g, waitS, cl.writeConfig, s);
    }
    if (*cl.erase) {
        return CmdErase(g, waitS);
    }
    if (*cl.read) {
        if (cl.readOut.empty() && cl.readConfig.empty()) {
            PrintError("read", "needs -o FILE, --config FILE.elg or both");
            return EXIT_USAGE;
        }
        return CmdRead(g, waitS, cl.readOut, cl.readConfig);
    }
    if (*cl.verify) {
        const SettingsOptions s =
            settingsOf(cl.verifySettings, cl.verify, cl.verifyText, cl.verifyFont);
        if (cl.verifyConfig.empty() && !s.Any()) {
            PrintError("verify",
                       "needs --config FILE, or --text, --font, --big-logo or --small-logo");
            return EXIT_USAGE;
        }
        return CmdVerify(g, waitS, cl.verifyConfig, s);
    }
    if (*cl.station) {
        StationArgs a = cl.stationArgs;
        // Station keeps its text and font strings inside StationArgs, so the merge reads them from
        // the copy a rather than from fields of cl.
        a.settings = settingsOf(a.settings, cl.station, a.text, a.font);
        return CmdStation(g, a);
    }
    if (*cl.configNew) {
        return CmdConfigNew(g, settingsOf(cl.newSettings, cl.configNew, cl.newText, cl.newFont),
                            cl.newOut);
    }
    if (*cl.configShow) {
        return CmdConfigShow(g, cl.showFile);
    }
    if (*cl.configCheck) {
        return CmdConfigCheck(g, cl.checkFile);
    }
    if (*cl.configBlock) {
        return CmdConfigBlock(g, cl.blockFile, cl.blockOut);
    }
    if (*cl.queueInit) {
        return CmdQueueInit(g, cl.queueArgs);
    }
    if (*cl.queueLoad) {
        return CmdQueueLoad(g, cl.queueArgs);
    }
    if (*cl.queueStatus) {
        // Only a watching status loops until Ctrl+C, so only that case needs the handlers that
        // stop it in order.
        if (cl.queueArgs.watch) {
            InstallInterruptHandlers();
        }
        return CmdQueueStatus(g, cl.queueArgs);
    }
    if (*cl.queueExport) {
        return CmdQueueExport(g, cl.queueArgs);
    }
    if (*cl.queueRequeue) {
        // A row of 0 is taken as no --row given, since the parser's range for --row starts at 1.
        if (!cl.queueArgs.failed && cl.queueArgs.row == 0) {
            PrintError("queue requeue", "needs --failed or --row N");
            return EXIT_USAGE;
        }
        return CmdQueueRequeue(g, cl.queueArgs);
    }
    if (*cl.logoConvert) {
        return CmdLogoConvert(g, cl.convertArgs);
    }
    // Reached only when no branch above matched, and reported as a usage error.
    return EXIT_USAGE;
}

}  // namespace kestro::cli
