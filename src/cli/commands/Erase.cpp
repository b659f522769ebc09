// erase: the block at storage address 0, and the finish command.

#include "cli/commands/Commands.h"

#include <cstdio>

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"

namespace kestro::cli {

int CmdErase(const Globals& g, double waitS) {
    Identity id;
    int failed = EXIT_OK;
    const std::unique_ptr<DeviceSession> opened = ServedDevice(g, waitS, "erase", id, failed);
    if (!opened) {
        return failed;
    }
    DeviceSession& session = *opened;
    // A stop reaches the erase at its next packet or pause; the finish command goes out
    // either way.
    TransferWorker& worker = session.Worker();
    bool stopped = false;
    const bool ok = RunStoppable(
        worker, [&worker] { return worker.Erase(); }, stopped);
    // An erase that completed before the stop took effect is done.
    const bool interrupted = stopped && !ok;
    std::string why;
    if (interrupted) {
        why = worker.StorageChanged()
                  ? "interrupted: the erase command was sent, so the device's ExImage is erased or "
                    "is being erased; the finish command was sent"
                  : "interrupted: nothing was erased; the device's ExImage is unchanged";
    } else if (!ok) {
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
        if (interrupted) {
            result["interrupted"] = true;
        }
        PrintJson(result);
    }
    if (interrupted) {
        PrintError("", why);
        return EXIT_INTERRUPTED;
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
