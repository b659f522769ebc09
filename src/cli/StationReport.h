#pragma once
// The report of a station run: one JSON object per finished device, a line each, appended,
// flushed and synced at once, so that a crash loses nothing already done. A line left torn by
// a crash or a full disk is ended before the next one is appended. --resume reads the report
// back: a row shown done or holding its ExImage already is known by its content (the row's
// fields as the list gives them), so rows may be taken out of the list between runs.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/CommandSupport.h"
#include "cli/StationList.h"

namespace kestro::cli {

class StationReport {
public:
    StationReport() = default;
    ~StationReport();
    StationReport(const StationReport&) = delete;
    StationReport& operator=(const StationReport&) = delete;

    // Opens `name` for appending. False with the reason in `why`.
    bool Open(const std::string& name, std::string& why);
    const std::string& Name() const { return m_name; }

    // Appends one line, flushed and synced. False with the reason in `why` when it could not
    // be written whole; every later call fails the same way.
    bool Append(const Json& line, std::string& why);

    // The report's fields of a row: its content as the list gives it.
    static Json FieldsOf(const StationRow& row);

    // Marks in `done` the rows of `rows` that the report `name` shows done (or holding their
    // row already). A report that does not exist shows nothing done. False with `error`
    // (EXIT_BAD_FILE) for a report that cannot be read, and for a line that names a row by its
    // line only (an older report) when the list's row there is not the one the report names.
    static bool ReadDone(const std::string& name, const std::vector<StationRow>& rows,
                         std::vector<bool>& done, CliError& error);

private:
    std::string m_name;
    std::FILE* m_file = nullptr;
    std::string m_failed;  // why the report cannot be written, once it failed
    std::mutex m_lock;
};

}  // namespace kestro::cli
