// info: the link, model, hardware code, version and storage status of the device.

#include "cli/commands/Commands.h"

#include <cstdio>
#include <mutex>

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "device/DeviceProtocol.h"

namespace kestro::cli {

// Returns EXIT_OK once the device is present, even when it does not answer the storage status
// packet; in that case the identity is still reported and only the storage part is marked as
// missing.
int CmdInfo(const Globals& g, double waitS) {
    const LinkOptions o = LinksOf(g);
    DeviceSession session(o, false);
    const auto wait = session.WaitForDevice(waitS);
    // Any wait result other than Present goes to Unavailable, which writes the message and picks
    // the exit code.
    if (wait != DeviceSession::Wait::Present) {
        return Unavailable(session, wait, o, waitS);
    }
    CDeviceBase& d = session.Device();
    // The buffer is filled only by ReadPacket, and the Status* accessors read it only when
    // statusRead is true.
    std::uint8_t status[STORAGE_STATUS_BYTES] = {};
    bool statusRead;
    {
        // The lock is held only for this one packet exchange, so no other command sent under
        // m_hCommandLock can fall between the request and its answer. The inner block releases the
        // lock before IdentityOf runs.
        std::lock_guard command(d.m_hCommandLock);
        statusRead = d.ReadPacket(CMDCODE_STORAGE, status, sizeof status);
    }
    const Identity id = IdentityOf(d);
    const std::string link = session.LinkName();
    const std::string path = session.LinkPath();
    if (g.json) {
        Json j;
        j["link"] = link;
        j["path"] = path;
        j["model"] = id.model;
        j["deviceType"] = id.type;
        j["hardwareCode"] = id.hwCode;
        j["boot"] = id.boot;
        j["version"] = id.version;
        // When the status was not answered, "storage" is present as JSON null rather than left
        // out, so a reader always finds the key.
        if (statusRead) {
            Json s;
            s["ready"] = StatusReady(status);
            s["busy"] = StatusBusy(status);
            s["storageSize"] = StatusStorageSize(status);
            s["eraseBlockSize"] = StatusBlockSize(status);
            s["chunkPauseMs"] = StatusChunkPauseMs(status);
            s["eraseTimeMs"] = StatusErasePauseMs(status);
            j["storage"] = s;
        } else {
            j["storage"] = nullptr;
        }
        PrintJson(j);
    } else {
        // The text form leaves out boot, which only the JSON form reports.
        std::printf("link:           %s %s\n", link.c_str(), path.c_str());
        // An empty model prints as "(unknown)", while the JSON form gives the empty string as it
        // is.
        std::printf("model:          %s\n", id.model.empty() ? "(unknown)" : id.model.c_str());
        std::printf("device type:    %u\n", static_cast<unsigned>(id.type));
        std::printf("hardware code:  %u\n", static_cast<unsigned>(id.hwCode));
        std::printf("version:        %s\n", id.version.c_str());
        if (statusRead) {
            std::printf("storage:        %s, %s\n", StatusReady(status) ? "ready" : "not ready",
                        StatusBusy(status) ? "busy" : "not busy");
            std::printf("storage size:   %u bytes\n", StatusStorageSize(status));
            std::printf("erase block:    %u bytes\n", StatusBlockSize(status));
            std::printf("chunk pause:    %u ms\n", StatusChunkPauseMs(status));
            std::printf("erase time:     %u ms\n", StatusErasePauseMs(status));
        } else {
            std::printf("storage:        status not answered\n");
        }
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
