// queue init: the queue's tables made, or brought up to this program's version.

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/commands/Commands.h"
#include "cli/queue/QueueStore.h"

namespace kestro::cli {

int CmdQueueInit(const Globals& g, const QueueArgs& a) {
    queue::PgConnection db;
    queue::QueueError error;
    // Init passes true as the third argument, where load, status, export and requeue pass false.
    if (!queue::OpenQueue(db, a.db, true, error)) {
        PrintError("queue init", error.message);
        return error.code;
    }
    // InitSchema sets from to the schema version it found. A value of 0 is reported below as a
    // queue made from nothing.
    int from = 0;
    if (!queue::InitSchema(db, from, error)) {
        PrintError("queue init", queue::DescribeAddress(a.db) + ": " + error.message);
        return error.code;
    }
    if (g.json) {
        PrintJson(Json{{"from", from}, {"version", queue::SCHEMA_VERSION}});
    } else if (!g.quiet) {
        const std::string where = queue::DescribeAddress(a.db);
        // There are three outcomes: already current, newly made, or upgraded. For example, from 2
        // with SCHEMA_VERSION 3 prints "from version 2 to 3".
        if (from == queue::SCHEMA_VERSION) {
            std::printf("queue init: %s holds the queue already (schema version %d)\n",
                        where.c_str(), from);
        } else if (from == 0) {
            std::printf("queue init: %s now holds an empty queue (schema version %d)\n",
                        where.c_str(), queue::SCHEMA_VERSION);
        } else {
            std::printf("queue init: %s: the queue's schema brought from version %d to %d\n",
                        where.c_str(), from, queue::SCHEMA_VERSION);
        }
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
