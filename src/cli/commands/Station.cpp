// station: many devices at one desk (Station.h).

#include "cli/commands/Commands.h"

#include <algorithm>
#include <string>

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/Station.h"
#include "cli/queue/QueueOpen.h"

namespace kestro::cli {

int CmdStation(const Globals& g, const StationArgs& a) {
    // At least one source of settings is required: a config file, a list, a queue, or one of the
    // settings flags.
    if (a.config.empty() && a.list.empty() && a.queue.empty() && !a.settings.Any()) {
        PrintError("station",
                   "needs --config FILE, --list FILE.csv, --queue URL, or --text, --font, "
                   "--big-logo or --small-logo");
        return EXIT_USAGE;
    }
    // Each port is compared with the ones before it. For example, ports 3, 5, 3 fail at the third,
    // with "3 is named twice".
    for (std::size_t i = 0; i < a.ports.size(); ++i) {
        if (std::find(a.ports.begin(), a.ports.begin() + static_cast<std::ptrdiff_t>(i),
                      a.ports[i]) != a.ports.begin() + static_cast<std::ptrdiff_t>(i)) {
            PrintError("station", "--port: " + std::to_string(a.ports[i]) +
                                      " is named twice; each bridge is named once");
            return EXIT_USAGE;
        }
    }
    std::unique_ptr<StationSource> source;
    // Without --queue the source stays null and Station gets none.
    if (!a.queue.empty()) {
        int failed = EXIT_OK;
        // In a build without the queue this returns null with its own exit code set, and that code
        // is returned as it is.
        source = OpenQueueSource(g, a, failed);
        if (!source) {
            return failed;
        }
    }
    // Station takes ownership of the source, and its Run result is the command's exit code.
    Station station(g, a, SystemHidPlatform(), std::move(source));
    return station.Run();
}

}  // namespace kestro::cli
