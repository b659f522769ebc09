#pragma once
// The list of a station run: one row per device, read from a CSV file whose header row names
// the columns (text, font, big_logo, small_logo; in any order, each at most once, matched
// without regard to case and surrounding spaces; a byte-order mark before it is allowed).
// Blank lines and rows of empty fields are skipped. Paths of logos are relative to the list's
// folder. Every row is checked (its text, font and logo files, as a write checks them) before
// any device is touched.

#include <string>
#include <vector>

#include "cli/ConfigSource.h"

namespace kestro::cli {

struct StationRow {
    int line = 0;  // the row's line in the file (1 is the header)
    SettingsOptions settings;
    // The row's content as written: text, font, big_logo, small_logo (empty when the list has
    // no such column or the field is empty). A report names a row by it.
    std::vector<std::string> fields;
};

// Reads and checks the list. False with `error` (its subject the file and line) for a file
// that cannot be read, a header with a column that is unknown, unnamed or named twice, a row
// with more fields than the header,
// a quote left open, or a row whose settings do not make an ExImage (EXIT_USAGE or
// EXIT_BAD_FILE as for write).
bool ReadStationList(const std::string& name, std::vector<StationRow>& rows, CliError& error);

// The fields of one CSV line (RFC 4180: fields in double quotes may hold commas, and "" is a
// quote). False when a quote is left open.
bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields);

}  // namespace kestro::cli
