#pragma once
// The shared queue of a station run in PostgreSQL: its schema (versioned), and every statement
// the queue commands and the desks send. All values go out as parameters.
//
// Tables (prefix kestro_): queue_schema (the schema's version), logo (each logo's bytes once
// per content, known by their SHA-256), batch (one per list loaded, with its --attempts),
// row (a list row: text, font, logos, its fields as the list gave them, its state pending,
// claimed, done or failed, the attempt holding it and that attempt's lease), attempt (every
// claim of a row: desk, USB port path, node, start, end, result, reason, address, seconds; an
// attempt without a result whose lease ran out was abandoned).

#include <cstdint>
#include <string>
#include <vector>

#include "cli/queue/PgConnection.h"

namespace kestro::cli::queue {

constexpr int SCHEMA_VERSION = 1;

// A failure of a queue command: its exit code and the message.
struct QueueError {
    int code = 0;
    std::string message;
};

// Connects and checks that the schema is there and not newer than this program's (unless
// `forInit`). False with the error (exit codes in ExitCodes.h: no server, refused, no queue).
bool OpenQueue(PgConnection& db, const std::string& address, bool forInit, QueueError& error);

// Creates the schema, or brings an older one up to SCHEMA_VERSION step by step, in one
// transaction under a lock (two at once wait for each other). `from` is the version found (0:
// none).
bool InitSchema(PgConnection& db, int& from, QueueError& error);

struct LoadRow {
    int line = 0;
    std::string text;  // UTF-8; empty with hasText false: no text column or field
    bool hasText = false;
    std::string font;                   // empty: the default
    std::vector<std::uint8_t> bigLogo;  // the logo as the device takes it; empty: none
    std::vector<std::uint8_t> smallLogo;
    std::string fields;  // JSON object, as the report gives a row's fields
};

// Stores a batch of rows in one transaction: all or none. The logos' bytes are stored once per
// content. False with the error (a batch of that name exists already: EXIT_BAD_FILE).
bool LoadBatch(PgConnection& db, const std::string& name, const std::string& list, int attempts,
               const std::vector<LoadRow>& rows, QueueError& error, int& logosStored);

// A row claimed by a desk.
struct ClaimedRow {
    std::int64_t rowId = 0;
    std::int64_t attemptId = 0;
    int attempt = 0;  // 1 for the row's first claim
    int line = 0;
    std::string batch;
    std::string text;
    bool hasText = false;
    std::string font;
    std::int64_t bigLogo = 0;  // logo ids, 0: none
    std::int64_t smallLogo = 0;
    std::string fields;  // JSON object
};

enum class ClaimResult { Claimed, Empty, Failed };

// Claims the next pending row (or one whose lease ran out) for `desk`'s place `port`/`node`
// with a lease of `leaseSeconds`. Rows held by another transaction are skipped, not waited for.
ClaimResult ClaimRow(PgConnection& db, const std::string& desk, const std::string& port,
                     const std::string& node, double leaseSeconds, ClaimedRow& row,
                     std::string& why);

// A logo's bytes by id.
bool LogoBytes(PgConnection& db, std::int64_t id, std::vector<std::uint8_t>& bytes,
               std::string& why);

// Extends the leases of the attempts given. False when the server could not be asked.
bool RenewLeases(PgConnection& db, const std::vector<std::int64_t>& attempts, double leaseSeconds,
                 std::string& why);

// The outcome of one attempt.
struct AttemptResult {
    std::int64_t attemptId = 0;
    std::string result;  // done, failed or interrupted
    std::string reason;
    std::int64_t address = -1;
    double seconds = 0;
};

// Stores an outcome in one statement (one transaction). "done" is final; "failed" puts the row
// back until it failed its batch's attempts, then it stays failed; "interrupted" puts it back
// uncounted. Storing the same outcome again changes nothing (a journal replayed).
bool StoreResult(PgConnection& db, const AttemptResult& result, std::string& why);

}  // namespace kestro::cli::queue
