// erase: the block at storage address 0, and the finish command.

#include "cli/commands/Commands.h"

#include <cstdio>

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"

namespace kestro::cli {

int CmdErase(const Globals& g, double waitS) {
    const LinkOptions o = LinksOf(g);
    DeviceSession session(o, true);
    const auto wait = session.WaitForDevice(waitS);
    if (wait != DeviceSession::Wait::Present) {
        return Unavailable(session, wait, o, waitS);
    }
    const Identity id = IdentityOf(session.Device());
    if (!IsServedDevice(id, "erase")) {
        return EXIT_JOB_FAILED;
    }
    const bool ok = session.Worker().Erase();
    std::string why;
    if (!ok) {
        why = id.boot ? "the device runs its boot loader; the erase needs its application"
                      : "a packet was refused or not answered (link lost?)";
    }
    if (g.json) {
        Json result;
        result["command"] = "erase";
        result["ok"] = ok;
        result["link"] = session.LinkName();
        if (!ok) {
            result["error"] = why;
        }
        PrintJson(result);
    }
    if (!ok) {
        PrintError("erase failed", why);
        return EXIT_JOB_FAILED;
    }
    if (!g.json && !g.quiet) {
        std::printf("erase: done over %s %s\n", session.LinkName().c_str(),
                    session.LinkPath().c_str());
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
