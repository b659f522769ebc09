#pragma once
// The exit codes of kestro-cli, as --help lists them.

namespace kestro::cli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_JOB_FAILED = 1;  // the job or the erase failed (refused, mismatch, link lost)
constexpr int EXIT_USAGE = 2;       // bad command line
constexpr int EXIT_NO_DEVICE = 3;   // no device within the wait
constexpr int EXIT_BLOCKED = 4;     // a device is there but cannot be opened
constexpr int EXIT_BAD_FILE = 5;    // a file cannot be read or written, or is not valid
// The shared queue (kestro-cli queue, station --queue):
constexpr int EXIT_DB_UNREACHABLE = 6;  // no database server answers at the address
constexpr int EXIT_DB_REFUSED = 7;      // the server refused the login (password, user)
constexpr int EXIT_NO_QUEUE = 8;  // the database holds no queue (run queue init) or a newer one
constexpr int EXIT_NO_QUEUE_BUILD = 9;  // this build of kestro-cli has no queue (no libpq)
constexpr int EXIT_INTERRUPTED = 130;

}  // namespace kestro::cli
