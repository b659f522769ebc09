// queue requeue: failed rows (or one row) put back to be written.

#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/commands/Commands.h"
#include "cli/queue/QueueStore.h"

namespace kestro::cli {

int CmdQueueRequeue(const Globals& g, const QueueArgs& a) {
    queue::PgConnection db;
    queue::QueueError error;
    if (!queue::OpenQueue(db, a.db, false, error)) {
        PrintError("queue requeue", error.message);
        return error.code;
    }
    queue::PgResult r;
    // --failed resets every failed row in every batch. The row and batch arguments are not used on
    // this path.
    if (a.failed) {
        // Failures, the current attempt and the lease are all cleared, so the row is picked up
        // like a fresh pending row. This statement deletes nothing from kestro_attempt.
        r = db.Exec(
            "UPDATE kestro_row SET state = 'pending', failures = 0, attempt = NULL, "
            "lease_until = NULL WHERE state = 'failed'");
    } else {
        // A row by its list line; with several batches loaded the batch says which.
        queue::PgResult found = db.Exec(
            "SELECT r.id, r.state FROM kestro_row r JOIN kestro_batch b ON b.id = r.batch "
            "WHERE r.line = $1 AND ($2::text IS NULL OR b.name = $2)",
            {a.row, a.batch.empty() ? queue::PgParam::Null() : queue::PgParam(a.batch)});
        // A failed lookup returns EXIT_DB_UNREACHABLE, the same exit code as a failed UPDATE.
        if (!found.Ok()) {
            PrintError("queue requeue", found.Error());
            return EXIT_DB_UNREACHABLE;
        }
        if (found.Rows() == 0) {
            PrintError("queue requeue", "no row of line " + std::to_string(a.row) +
                                            (a.batch.empty() ? "" : " in batch " + a.batch));
            return EXIT_USAGE;
        }
        // More than one match is refused rather than requeuing them all; the user must name the
        // batch.
        if (found.Rows() > 1) {
            PrintError("queue requeue", "line " + std::to_string(a.row) +
                                            " is in several batches; name one with --batch");
            return EXIT_USAGE;
        }
        // Claimed rows are refused whether or not their lease has run out, and so are pending
        // rows. A done row is accepted, so it can be written again.
        if (found.Text(0, 1) == "claimed" || found.Text(0, 1) == "pending") {
            PrintError("queue requeue",
                       "row " + std::to_string(a.row) + " is " +
                           (found.Text(0, 1) == "claimed" ? "being written" : "pending already"));
            return EXIT_USAGE;
        }
        // The state test is repeated in the UPDATE. If the row became claimed or pending after the
        // SELECT, no row is affected and the report says 0 rows.
        r = db.Exec(
            "UPDATE kestro_row SET state = 'pending', failures = 0, attempt = NULL, "
            "lease_until = NULL WHERE id = $1 AND state IN ('failed', 'done')",
            {found.Int(0, 0)});
    }
    // When the result carries no error text, the connection's error is shown instead.
    if (!r.Ok()) {
        PrintError("queue requeue", r.Error().empty() ? db.Error() : r.Error());
        return EXIT_DB_UNREACHABLE;
    }
    // The count comes from the rows the UPDATE changed, so it is 0 or 1 for a single row.
    if (g.json) {
        PrintJson(Json{{"requeued", r.Affected()}});
    } else if (!g.quiet) {
        std::printf("queue requeue: %d row%s pending again\n", r.Affected(),
                    r.Affected() == 1 ? "" : "s");
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
