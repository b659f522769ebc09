// The queue commands in a build without libpq (the Windows build): each says so plainly.

#include <cstdio>

#include "cli/ExitCodes.h"
#include "cli/commands/Commands.h"
#include "cli/queue/QueueOpen.h"

namespace kestro::cli {

namespace {

// Said as every error is said; written here, so that this stand-in needs nothing else of
// kestro-cli's library.
int NoQueue(const char* what) {
    std::fprintf(stderr,
                 "kestro-cli: %s: this build of kestro-cli has no queue (it was built without "
                 "PostgreSQL's libpq); run the desks that share a queue with the Linux "
                 "kestro-cli\n",
                 what);
    return EXIT_NO_QUEUE_BUILD;
}

}  // namespace

bool HaveQueue() {
    return false;
}

std::unique_ptr<StationSource> OpenQueueSource(const Globals&, const StationArgs&, int& exitCode) {
    exitCode = NoQueue("station --queue");
    return nullptr;
}

int CmdQueueInit(const Globals&, const QueueArgs&) {
    return NoQueue("queue init");
}
int CmdQueueLoad(const Globals&, const QueueArgs&) {
    return NoQueue("queue load");
}
int CmdQueueStatus(const Globals&, const QueueArgs&) {
    return NoQueue("queue status");
}
int CmdQueueExport(const Globals&, const QueueArgs&) {
    return NoQueue("queue export");
}
int CmdQueueRequeue(const Globals&, const QueueArgs&) {
    return NoQueue("queue requeue");
}

}  // namespace kestro::cli
