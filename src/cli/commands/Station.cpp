// station: many devices at one desk (Station.h).

#include "cli/commands/Commands.h"

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/Station.h"

namespace kestro::cli {

int CmdStation(const Globals& g, const StationArgs& a) {
    if (a.config.empty() && a.list.empty() && !a.settings.Any()) {
        PrintError("station",
                   "needs --config FILE, --list FILE.csv, or --text, --font, "
                   "--big-logo or --small-logo");
        return EXIT_USAGE;
    }
    Station station(g, a);
    return station.Run();
}

}  // namespace kestro::cli
