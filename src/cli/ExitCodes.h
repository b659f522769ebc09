#pragma once
// The exit codes of kestro-cli, as --help lists them.

namespace kestro::cli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_JOB_FAILED = 1;  // the job or the erase failed (refused, mismatch, link lost)
constexpr int EXIT_USAGE = 2;       // bad command line
constexpr int EXIT_NO_DEVICE = 3;   // no device within the wait
constexpr int EXIT_BLOCKED = 4;     // a device is there but cannot be opened
constexpr int EXIT_BAD_FILE = 5;    // a file cannot be read or written, or is not valid
constexpr int EXIT_INTERRUPTED = 130;

}  // namespace kestro::cli
