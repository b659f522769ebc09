// The queue commands in a build without libpq (the Windows build): each says so plainly.

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/commands/Commands.h"
#include "cli/queue/QueueOpen.h"

namespace kestro::cli {

namespace {

int NoQueue(const std::string& what) {
    PrintError(what,
               "this build of kestro-cli has no queue (it was built without PostgreSQL's "
               "libpq); run the desks that share a queue with the Linux kestro-cli");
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
