// verify: whether the device holds exactly the ExImage of some settings, read back and
// compared without writing anything.

#include "cli/commands/Commands.h"

#include <cstdio>
#include <memory>

#include "cli/CliText.h"
#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"

namespace kestro::cli {

int CmdVerify(const Globals& g, double waitS, const std::string& configPath,
              const SettingsOptions& settings) {
    // BlockOfSettings returns null on bad settings and sets `failed` to the exit code, which is
    // passed back unchanged. Nothing touches the device before this succeeds.
    int failed = EXIT_OK;
    const std::unique_ptr<ExImageBlock> expected = BlockOfSettings(g, configPath, settings, failed);
    if (!expected) {
        return failed;
    }
    Identity id;
    const std::unique_ptr<DeviceSession> opened = ServedDevice(g, waitS, "verify", id, failed);
    if (!opened) {
        return failed;
    }
    DeviceSession& session = *opened;
    auto image = std::make_unique<ExImageBlock>();
    const DeviceRead read = ReadDeviceImage(session.Worker(), id, *image);
    Json result;
    result["command"] = "verify";
    result["link"] = session.LinkName();
    // An interrupted read prints with an empty heading and exits EXIT_INTERRUPTED. Any other read
    // failure prints the worker's reason under "verify failed" and exits EXIT_JOB_FAILED.
    if (!read.ok) {
        const std::string why = read.interrupted
                                    ? "interrupted: nothing was compared; the device is unchanged"
                                    : read.failure;
        PrintError(read.interrupted ? "" : "verify failed", why);
        if (g.json) {
            result["ok"] = false;
            result["error"] = why;
            PrintJson(result);
        }
        return read.interrupted ? EXIT_INTERRUPTED : EXIT_JOB_FAILED;
    }
    // differs ends as the first unequal index, or -1 when all EXIMAGE_SIZE bytes match. With
    // mismatches at 16 and 32, only 16 is reported.
    std::int64_t differs = -1;
    for (std::size_t i = 0; i < EXIMAGE_SIZE; ++i) {
        if (image->bytes[i] != expected->bytes[i]) {
            differs = static_cast<std::int64_t>(i);
            break;
        }
    }
    result["ok"] = differs < 0;
    result["same"] = differs < 0;
    // The address is JSON null when the images match, so the key is always present.
    result["address"] = differs < 0 ? Json(nullptr) : Json(differs);
    if (g.json) {
        PrintJson(result);
    }
    // In JSON mode the JSON result is printed first and the error line still follows it, so both
    // appear.
    if (differs >= 0) {
        PrintError("verify", "the device's ExImage differs at address " +
                                 Hex(static_cast<std::uint64_t>(differs), 6) + " (device " +
                                 Hex(image->bytes[differs], 2) + ", expected " +
                                 Hex(expected->bytes[differs], 2) + ")");
        return EXIT_JOB_FAILED;
    }
    // The success line is plain-text output only, suppressed by --json and --quiet.
    if (!g.json && !g.quiet) {
        std::printf("verify: the device holds exactly this ExImage (%zu bytes over %s %s)\n",
                    EXIMAGE_SIZE, session.LinkName().c_str(), session.LinkPath().c_str());
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
