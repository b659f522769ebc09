/*
 * Reads a device list from a CSV file into StationRows. The whole file is read at once under a
 * size cap, and a leading byte-order mark is dropped. The text is then split on newlines, with a
 * trailing carriage return removed from each line. The first line that is not blank becomes the
 * header and fixes the column order. Each later line is split by SplitCsvLine, its fields are
 * placed by column into the row, logo paths are resolved against the list's folder, and the
 * settings are converted once, so one bad row fails the whole read.
 */
#include "cli/StationList.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>

#include "cli/ExitCodes.h"
#include "common/FileAccess.h"
#include "common/ProgramArguments.h"

namespace kestro::cli {

namespace {

// A list is text of a few lines per device; anything far larger is no list.
constexpr std::uint64_t MAX_LIST_BYTES = 16 * 1024 * 1024;

// Strips only spaces and tabs from both ends, so " a b\t" gives "a b" and a string of only blanks
// becomes empty.
std::string Trimmed(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return {};
    }
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

// A quote anywhere in an unquoted field opens quoting, and text after a closing quote joins the
// same field. A quoted field is not trimmed, so `a, "b" ,c` gives "a", " b ", "c". An empty line
// yields one empty field, so `fields` is never empty.
bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    std::string field;
    bool quoted = false;
    bool wasQuoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes "" stands for one quote, and the index skips the second of the pair.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
            wasQuoted = true;
        } else if (c == ',') {
            fields.push_back(wasQuoted ? field : Trimmed(field));
            field.clear();
            wasQuoted = false;
        } else {
            field += c;
        }
    }
    // The last field is always pushed, so "a," gives two fields, the second empty.
    fields.push_back(wasQuoted ? field : Trimmed(field));
    return !quoted;
}

bool ReadStationList(const std::string& name, std::vector<StationRow>& rows, CliError& error) {
    rows.clear();
    const std::filesystem::path path = PathFromUtf8(name);
    ReadOnlyFile file;
    if (!file.Open(path)) {
        return Fail(error, EXIT_BAD_FILE, name, "cannot be opened: " + file.Failure());
    }
    // Checked before the buffer is allocated, so the text never exceeds MAX_LIST_BYTES.
    if (file.Size() > MAX_LIST_BYTES) {
        return Fail(error, EXIT_BAD_FILE, name, "is too large for a list of devices");
    }
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    // A short read fails the whole list rather than parsing part of it.
    if (file.Read(text.data(), text.size()) != text.size()) {
        return Fail(error, EXIT_BAD_FILE, name, "cannot be read");
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);  // a byte-order mark, as spreadsheet programs write it
    }
    const std::filesystem::path folder = path.parent_path();
    // The enum values index both NAMES and row.fields, so their order must match NAMES.
    enum Column { Text, Font, BigLogo, SmallLogo };
    static const char* const NAMES[] = {"text", "font", "big_logo", "small_logo"};
    std::vector<Column> columns;
    int lineNumber = 0;
    std::size_t at = 0;
    // Setting `at` to end + 1 stops the loop after the last line, so a final newline adds no empty
    // line.
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // lineNumber counts every line, blank lines and the header included, so row.line matches
        // the file; a quoted field cannot span lines.
        const std::string where = name + ":" + std::to_string(lineNumber);
        if (Trimmed(line).empty()) {
            continue;
        }
        std::vector<std::string> fields;
        if (!SplitCsvLine(line, fields)) {
            return Fail(error, EXIT_BAD_FILE, where, "a quote is left open");
        }
        // A row of empty fields (spreadsheets export them) is a blank line.
        if (std::all_of(fields.begin(), fields.end(),
                        [](const std::string& f) { return Trimmed(f).empty(); })) {
            continue;
        }
        // The first line with a non-empty field is the header, even after blank lines.
        if (columns.empty()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const std::string f = Trimmed(fields[i]);
                if (f.empty()) {
                    return Fail(error, EXIT_BAD_FILE, where,
                                "column " + std::to_string(i + 1) +
                                    " has no name; the columns are text, font, big_logo, "
                                    "small_logo");
                }
                std::string lower = f;
                // Names are compared in lower case after trimming, so " Big_Logo " matches
                // big_logo.
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                const auto known = std::find(std::begin(NAMES), std::end(NAMES), lower);
                if (known == std::end(NAMES)) {
                    return Fail(error, EXIT_BAD_FILE, where,
                                "unknown column \"" + f +
                                    "\"; the columns are text, font, big_logo, small_logo");
                }
                const auto c = static_cast<Column>(known - std::begin(NAMES));
                if (std::find(columns.begin(), columns.end(), c) != columns.end()) {
                    return Fail(error, EXIT_BAD_FILE, where, "column \"" + f + "\" is named twice");
                }
                columns.push_back(c);
            }
            continue;
        }
        // A row may have fewer fields than the header names, and the missing ones stay empty; only
        // more fields is an error.
        if (fields.size() > columns.size()) {
            return Fail(error, EXIT_BAD_FILE, where,
                        "has " + std::to_string(fields.size()) + " fields; the header names " +
                            std::to_string(columns.size()));
        }
        StationRow row;
        row.line = lineNumber;
        // fields always has four entries in NAMES order, whatever the header's order: with header
        // "font,text", the row "Arial,Hi" sets fields[1] to "Arial" and fields[0] to "Hi".
        row.fields.assign(std::size(NAMES), std::string());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string& f = fields[i];
            // An empty field leaves that setting unset, just as a missing column does.
            if (f.empty()) {
                continue;
            }
            row.fields[static_cast<std::size_t>(columns[i])] = f;
            // A relative logo path is joined to the list's folder, and an absolute one is kept as
            // written: for the list "jobs/a.csv", "logo.png" becomes "jobs/logo.png".
            const auto logoPath = [&folder, &f] {
                const std::filesystem::path p = PathFromUtf8(f);
                return p.is_absolute() ? f : PathToUtf8(folder / p);
            };
            switch (columns[i]) {
                case Text:
                    row.settings.text = f;
                    break;
                case Font:
                    row.settings.font = f;
                    break;
                case BigLogo:
                    row.settings.bigLogo = logoPath();
                    break;
                case SmallLogo:
                    row.settings.smallLogo = logoPath();
                    break;
            }
        }
        // The row's settings as a write makes them: a text that does not fit, a logo that
        // cannot be read or converted, is found now.
        auto config = std::make_unique<ExImageConfig>();
        CliError rowError;
        // The converted config only proves the row is usable and is then dropped; the row keeps
        // its settings, and a config is built again when the row is written.
        if (!ConfigFromSettings(row.settings, *config, rowError)) {
            return Fail(
                error, EXIT_BAD_FILE, where,
                (rowError.subject.empty() ? "" : rowError.subject + ": ") + rowError.reason);
        }
        rows.push_back(std::move(row));
    }
    // Only a file without a header fails here; a header with no rows returns true with `rows`
    // empty.
    if (columns.empty()) {
        return Fail(error, EXIT_BAD_FILE, name, "is empty: a header row and a row per device");
    }
    return true;
}

}  // namespace kestro::cli
