/*
 * The PostgreSQL side of the station queue. OpenQueue connects and checks the stored schema
 * version (read by SchemaVersion) against SCHEMA_VERSION. InitSchema applies the SCHEMA_STEPS
 * entries from the found version upward inside one locked transaction. LoadBatch stores a batch,
 * its logos and its rows in one transaction. ClaimRow, RenewLeases, StoreResult and LogoBytes are
 * single statements that a desk sends while it writes devices; each reports failure through `why`,
 * taken from the result's error or else the connection's.
 */
#include "cli/queue/QueueStore.h"

#include "cli/ExitCodes.h"

namespace kestro::cli::queue {

namespace {

// One step of the schema per version: step i brings version i to version i + 1.
const char* const SCHEMA_STEPS[] = {
    R"SQL(
CREATE TABLE kestro_logo (
    id bigserial PRIMARY KEY,
    digest bytea NOT NULL UNIQUE,
    bytes bytea NOT NULL);
CREATE TABLE kestro_batch (
    id bigserial PRIMARY KEY,
    name text NOT NULL UNIQUE,
    list text NOT NULL,
    attempts integer NOT NULL CHECK (attempts > 0),
    loaded timestamptz NOT NULL DEFAULT now());
CREATE TABLE kestro_row (
    id bigserial PRIMARY KEY,
    batch bigint NOT NULL REFERENCES kestro_batch,
    line integer NOT NULL,
    text text,
    font text,
    big_logo bigint REFERENCES kestro_logo,
    small_logo bigint REFERENCES kestro_logo,
    fields jsonb NOT NULL,
    state text NOT NULL DEFAULT 'pending'
        CHECK (state IN ('pending', 'claimed', 'done', 'failed')),
    failures integer NOT NULL DEFAULT 0,
    attempt bigint,
    lease_until timestamptz);
CREATE INDEX kestro_row_open ON kestro_row (id) WHERE state IN ('pending', 'claimed');
CREATE TABLE kestro_attempt (
    id bigserial PRIMARY KEY,
    row_id bigint NOT NULL REFERENCES kestro_row,
    number integer NOT NULL,
    desk text NOT NULL,
    port text NOT NULL,
    node text NOT NULL,
    started timestamptz NOT NULL DEFAULT now(),
    ended timestamptz,
    result text CHECK (result IN ('done', 'failed', 'interrupted')),
    reason text,
    address bigint,
    seconds double precision);
CREATE INDEX kestro_attempt_row ON kestro_attempt (row_id);
)SQL",
};
// Adding a version without its step, or a step without raising SCHEMA_VERSION, stops the build
// here, so InitSchema's loop can index SCHEMA_STEPS[v] for every v below SCHEMA_VERSION.
static_assert(std::size(SCHEMA_STEPS) == SCHEMA_VERSION);

// Always false, so that callers can write `return Fail(...)`.
bool Fail(QueueError& error, int code, std::string message) {
    error = QueueError{code, std::move(message)};
    return false;
}

// The schema's version: 0 when there is none. False when the server could not be asked.
bool SchemaVersion(PgConnection& db, int& version, std::string& why) {
    // Set first, so a database without the version table reports 0 and true.
    version = 0;
    // to_regclass yields NULL for a missing table instead of raising an error, so a fresh database
    // is asked without a failed statement; "t" is PostgreSQL's text form of true.
    PgResult r = db.Exec("SELECT to_regclass('kestro_queue_schema') IS NOT NULL");
    if (r.Ok() && r.Text(0, 0) == "t") {
        r = db.Exec("SELECT COALESCE(max(version), 0) FROM kestro_queue_schema");
        if (r.Ok()) {
            version = static_cast<int>(r.Int(0, 0));
        }
    }
    // `r` holds the last statement that ran. When the table is absent, that is the first query,
    // which succeeded, so the result is true with version 0.
    if (!r.Ok()) {
        why = r.Error().empty() ? db.Error() : r.Error();
        return false;
    }
    return true;
}

}  // namespace

// Turns each connect failure into its own exit code, then checks the version. `forInit` lets a
// missing or older schema through so that InitSchema can build it.
bool OpenQueue(PgConnection& db, const std::string& address, bool forInit, QueueError& error) {
    ConnectFailure failure = ConnectFailure::None;
    std::string why;
    const std::string where = DescribeAddress(address);
    if (!db.Connect(address, failure, why)) {
        switch (failure) {
            case ConnectFailure::BadAddress:
                return Fail(error, EXIT_USAGE, "--db: " + why);
            case ConnectFailure::Refused:
                return Fail(error, EXIT_DB_REFUSED,
                            where + ": the server refused the login: " + why);
            case ConnectFailure::NoDatabase:
                return Fail(error, EXIT_NO_QUEUE,
                            where +
                                ": no such database on the server; create it first "
                                "(createdb)");
            default:
                return Fail(error, EXIT_DB_UNREACHABLE, where + ": no server answers: " + why);
        }
    }
    int version = 0;
    if (!SchemaVersion(db, version, why)) {
        return Fail(error, EXIT_DB_UNREACHABLE, where + ": " + why);
    }
    // A newer schema is refused even for init, since its steps are unknown here.
    if (version > SCHEMA_VERSION) {
        return Fail(error, EXIT_NO_QUEUE,
                    where + ": the queue's schema is version " + std::to_string(version) +
                        ", newer than this kestro-cli knows (" + std::to_string(SCHEMA_VERSION) +
                        "); use a newer kestro-cli");
    }
    if (!forInit && version == 0) {
        return Fail(error, EXIT_NO_QUEUE,
                    where + ": holds no queue; run 'kestro-cli queue init --db ...' first");
    }
    // With SCHEMA_VERSION 1, the only lower version is 0, which the check above already catches.
    // This branch matters once further steps exist: for example, version 1 under SCHEMA_VERSION 2.
    if (!forInit && version < SCHEMA_VERSION) {
        return Fail(error, EXIT_NO_QUEUE,
                    where + ": the queue's schema is version " + std::to_string(version) +
                        "; run 'kestro-cli queue init --db ...' to bring it up to " +
                        std::to_string(SCHEMA_VERSION));
    }
    return true;
}

bool InitSchema(PgConnection& db, int& from, QueueError& error) {
    // The error text is captured before the ROLLBACK, whose own execution could replace the
    // connection's last error.
    const auto failed = [&](const std::string& what, const PgResult& r) {
        const std::string why = r.Error().empty() ? db.Error() : r.Error();
        db.Exec("ROLLBACK");
        return Fail(error, EXIT_DB_UNREACHABLE, what + ": " + why);
    };
    PgResult r = db.Exec("BEGIN");
    if (!r.Ok()) {
        return failed("cannot begin", r);
    }
    // Two inits at once: the second waits here and then finds the schema made.
    r = db.Exec("SELECT pg_advisory_xact_lock(4823019)");
    if (!r.Ok()) {
        return failed("cannot lock", r);
    }
    r = db.Exec("CREATE TABLE IF NOT EXISTS kestro_queue_schema (version integer NOT NULL)");
    if (!r.Ok()) {
        return failed("cannot create the schema", r);
    }
    r = db.Exec("SELECT COALESCE(max(version), 0) FROM kestro_queue_schema");
    if (!r.Ok()) {
        return failed("cannot read the schema's version", r);
    }
    // `from` is set before any step runs, so the caller learns the version that was found.
    from = static_cast<int>(r.Int(0, 0));
    if (from > SCHEMA_VERSION) {
        db.Exec("ROLLBACK");
        return Fail(error, EXIT_NO_QUEUE,
                    "the queue's schema is version " + std::to_string(from) +
                        ", newer than this kestro-cli knows; use a newer kestro-cli");
    }
    // From 0 with SCHEMA_VERSION 1, only SCHEMA_STEPS[0] runs; from 1, nothing runs and only the
    // version row is rewritten.
    for (int v = from; v < SCHEMA_VERSION; ++v) {
        r = db.ExecScript(SCHEMA_STEPS[v]);
        if (!r.Ok()) {
            return failed("cannot bring the schema to version " + std::to_string(v + 1), r);
        }
    }
    // Delete then insert, so the table holds a single row carrying the new version.
    r = db.Exec("DELETE FROM kestro_queue_schema");
    if (r.Ok()) {
        r = db.Exec("INSERT INTO kestro_queue_schema (version) VALUES ($1)", {SCHEMA_VERSION});
    }
    if (!r.Ok()) {
        return failed("cannot record the schema's version", r);
    }
    r = db.Exec("COMMIT");
    if (!r.Ok()) {
        return failed("cannot commit", r);
    }
    return true;
}

// Everything runs in one transaction, so any failure rolls back the batch, its logos and the rows
// already inserted.
bool LoadBatch(PgConnection& db, const std::string& name, const std::string& list, int attempts,
               const std::vector<LoadRow>& rows, QueueError& error, int& logosStored) {
    const auto failed = [&](const std::string& what, const PgResult& r) {
        const std::string why = r.Error().empty() ? db.Error() : r.Error();
        // SQLSTATE 23505 is a unique violation. The one conflict not absorbed by ON CONFLICT is
        // kestro_batch.name, so it is reported as a batch name already in use.
        const bool duplicate = r.State() == "23505";
        db.Exec("ROLLBACK");
        if (duplicate) {
            return Fail(error, EXIT_BAD_FILE,
                        "a batch named \"" + name +
                            "\" is loaded already; name this one with --batch NAME");
        }
        return Fail(error, EXIT_DB_UNREACHABLE, what + ": " + why + "; nothing was stored");
    };
    PgResult r = db.Exec("BEGIN");
    if (!r.Ok()) {
        return failed("cannot begin", r);
    }
    r = db.Exec("INSERT INTO kestro_batch (name, list, attempts) VALUES ($1, $2, $3) RETURNING id",
                {name, list, attempts});
    if (!r.Ok()) {
        return failed("cannot store the batch", r);
    }
    const std::int64_t batch = r.Int(0, 0);
    // Each logo's content once: the same bytes in many rows are sent and stored once.
    std::vector<std::pair<std::vector<std::uint8_t>, std::int64_t>> logos;
    logosStored = 0;
    const auto logoId = [&](const std::vector<std::uint8_t>& bytes, std::int64_t& id) {
        for (const auto& [content, known] : logos) {
            if (content == bytes) {
                id = known;
                return true;
            }
        }
        // DO UPDATE sets nothing new, but unlike DO NOTHING it makes RETURNING give the id of a
        // logo already stored, possibly by an earlier batch.
        r = db.Exec(
            "INSERT INTO kestro_logo (digest, bytes) VALUES (sha256($1), $1) "
            "ON CONFLICT (digest) DO UPDATE SET digest = EXCLUDED.digest RETURNING id",
            {PgParam::Bytes(bytes.data(), bytes.size())});
        // The lambda assigns the outer `r`, so the failed(...) call at the caller sees this
        // statement's error.
        if (!r.Ok()) {
            return false;
        }
        id = r.Int(0, 0);
        logos.emplace_back(bytes, id);
        // Counts distinct contents sent in this batch, including contents the server already had.
        ++logosStored;
        return true;
    };
    for (const LoadRow& row : rows) {
        PgParam big = PgParam::Null();
        PgParam small = PgParam::Null();
        // One variable serves both logos; big is read into its parameter before the small lookup
        // overwrites it.
        std::int64_t id = 0;
        if (!row.bigLogo.empty()) {
            if (!logoId(row.bigLogo, id)) {
                return failed("cannot store a logo", r);
            }
            big = PgParam(id);
        }
        if (!row.smallLogo.empty()) {
            if (!logoId(row.smallLogo, id)) {
                return failed("cannot store a logo", r);
            }
            small = PgParam(id);
        }
        // A row without text stores NULL rather than an empty string, which keeps hasText
        // recoverable at claim time. An empty font stores NULL, meaning the default.
        r = db.Exec(
            "INSERT INTO kestro_row (batch, line, text, font, big_logo, small_logo, fields) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb)",
            {batch, row.line, row.hasText ? PgParam(row.text) : PgParam::Null(),
             row.font.empty() ? PgParam::Null() : PgParam(row.font), big, small, row.fields});
        if (!r.Ok()) {
            return failed("cannot store row " + std::to_string(row.line), r);
        }
    }
    r = db.Exec("COMMIT");
    if (!r.Ok()) {
        return failed("cannot commit", r);
    }
    return true;
}

// The lowest pending id is taken first. A claimed row whose lease has passed is taken again, as
// the abandoned attempt never stored a result. The attempt number counts earlier attempts plus
// one: after two earlier claims it is 3.
ClaimResult ClaimRow(PgConnection& db, const std::string& desk, const std::string& port,
                     const std::string& node, double leaseSeconds, ClaimedRow& row,
                     std::string& why) {
    // One statement: the row is locked (rows locked by another desk's claim are skipped), its
    // attempt recorded and its lease set together.
    PgResult r = db.Exec(
        "WITH next AS ("
        "  SELECT id FROM kestro_row"
        "  WHERE state = 'pending' OR (state = 'claimed' AND lease_until < now())"
        "  ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED),"
        " a AS ("
        "  INSERT INTO kestro_attempt (row_id, number, desk, port, node)"
        "  SELECT next.id, (SELECT count(*) + 1 FROM kestro_attempt WHERE row_id = next.id),"
        "         $1, $2, $3 FROM next"
        "  RETURNING id, row_id, number)"
        " UPDATE kestro_row r SET state = 'claimed', attempt = a.id,"
        "   lease_until = now() + make_interval(secs => $4)"
        " FROM a WHERE r.id = a.row_id"
        " RETURNING r.id, a.id, a.number, r.line, r.text, r.font, r.big_logo, r.small_logo,"
        "   r.fields::text, (SELECT name FROM kestro_batch b WHERE b.id = r.batch)",
        {desk, port, node, leaseSeconds});
    if (!r.Ok()) {
        why = r.Error().empty() ? db.Error() : r.Error();
        return ClaimResult::Failed;
    }
    // Empty covers both no pending or expired row and every candidate being locked by another
    // desk's claim at that moment.
    if (r.Rows() == 0) {
        return ClaimResult::Empty;
    }
    row.rowId = r.Int(0, 0);
    row.attemptId = r.Int(0, 1);
    row.attempt = static_cast<int>(r.Int(0, 2));
    row.line = static_cast<int>(r.Int(0, 3));
    // Distinguishes a NULL text column, stored when the row had none, from stored empty text.
    row.hasText = !r.IsNull(0, 4);
    row.text = r.Text(0, 4);
    row.font = r.Text(0, 5);
    row.bigLogo = r.Int(0, 6);
    row.smallLogo = r.Int(0, 7);
    row.fields = r.Text(0, 8);
    row.batch = r.Text(0, 9);
    return ClaimResult::Claimed;
}

// Exactly one row is expected; zero rows means the id points at no logo.
bool LogoBytes(PgConnection& db, std::int64_t id, std::vector<std::uint8_t>& bytes,
               std::string& why) {
    PgResult r = db.Exec("SELECT bytes FROM kestro_logo WHERE id = $1", {id}, true);
    if (!r.Ok() || r.Rows() != 1) {
        why = r.Ok() ? "logo " + std::to_string(id) + " is missing"
                     : (r.Error().empty() ? db.Error() : r.Error());
        return false;
    }
    bytes = r.Bytes(0, 0);
    return true;
}

// The ids are sent as one text parameter in array literal form, for example {12,15}, and cast to
// bigint[]. An empty list gives {} and updates nothing.
bool RenewLeases(PgConnection& db, const std::vector<std::int64_t>& attempts, double leaseSeconds,
                 std::string& why) {
    std::string list = "{";
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (i > 0) {
            list += ',';
        }
        list += std::to_string(attempts[i]);
    }
    list += "}";
    // Only rows still claimed by one of these attempts are extended; a row that another desk
    // reclaimed carries a different attempt and is left alone.
    PgResult r = db.Exec(
        "UPDATE kestro_row SET lease_until = now() + make_interval(secs => $2) "
        "WHERE state = 'claimed' AND attempt = ANY($1::bigint[])",
        {list, leaseSeconds});
    if (!r.Ok()) {
        why = r.Error().empty() ? db.Error() : r.Error();
        return false;
    }
    return true;
}

// The `result IS NULL` guard makes a replay change nothing: the CTE returns no row, so the row
// update finds nothing to join. With a batch of 3 attempts, a "failed" at 2 failures makes 3 >= 3
// and the row stays failed; at 1 failure it goes back to pending with 2. "interrupted" goes back
// to pending without counting.
bool StoreResult(PgConnection& db, const AttemptResult& result, std::string& why) {
    // The attempt gets its outcome once; the row follows only when this attempt still holds
    // it, or when the outcome is done (final, even after the lease ran out and another desk
    // took the row: then the row was written twice, and the export shows both).
    PgResult r = db.Exec(
        "WITH a AS ("
        "  UPDATE kestro_attempt SET ended = now(), result = $2, reason = $3, address = $4,"
        "    seconds = $5"
        "  WHERE id = $1 AND result IS NULL RETURNING row_id)"
        " UPDATE kestro_row r SET"
        "   state = CASE WHEN r.state = 'done' OR $2 = 'done' THEN 'done'"
        "     WHEN $2 = 'failed' AND r.failures + 1 >= b.attempts THEN 'failed'"
        "     ELSE 'pending' END,"
        "   failures = r.failures + CASE WHEN $2 = 'failed' THEN 1 ELSE 0 END,"
        "   attempt = NULL, lease_until = NULL"
        " FROM a, kestro_batch b"
        " WHERE r.id = a.row_id AND b.id = r.batch AND (r.attempt = $1 OR $2 = 'done')",
        {result.attemptId, result.result,
         result.reason.empty() ? PgParam::Null() : PgParam(result.reason),
         result.address >= 0 ? PgParam(result.address) : PgParam::Null(), result.seconds});
    // A statement error leaves the outcome unstored, so the caller can keep it and send it again.
    if (!r.Ok()) {
        why = r.Error().empty() ? db.Error() : r.Error();
        return false;
    }
    return true;
}

}  // namespace kestro::cli::queue
