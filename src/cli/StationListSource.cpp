/*
 * Hands out the rows of a checked list to the station's devices. Open reads the list and marks the
 * rows a resume report shows done as used. Next gives each caller the lowest-indexed unused row
 * and marks it, under m_lock, as do the counting queries. Row numbers are indices into m_rows;
 * Line maps them back to file lines.
 */
#include "cli/StationListSource.h"

#include <algorithm>
#include <filesystem>

#include "cli/StationReport.h"

namespace kestro::cli {

bool StationListSource::Open(const std::string& list, const std::string& resumeReport,
                             CliError& error) {
    if (!ReadStationList(list, m_rows, error)) {
        return false;
    }
    // Only the file name is kept, not its folder.
    m_name = std::filesystem::path(list).filename().string();
    // All rows start free; ReadDone then marks those the report shows done.
    m_used.assign(m_rows.size(), false);
    // Without a resume report every row stays free.
    return resumeReport.empty() || StationReport::ReadDone(resumeReport, m_rows, m_used, error);
}

StationSource::Take StationListSource::Next(const std::string&, const std::string&, int& row,
                                            std::string&) {
    std::lock_guard lock(m_lock);
    // Rows go out in list order, and a taken row is never made free again here; port, node and why
    // are unused.
    const auto free = std::find(m_used.begin(), m_used.end(), false);
    if (free == m_used.end()) {
        return Take::NoRows;
    }
    *free = true;
    row = static_cast<int>(free - m_used.begin());
    return Take::Row;
}

bool StationListSource::ConfigOf(int row, ExImageConfig& config, std::string& why) {
    CliError error;
    if (!ConfigFromSettings(m_rows[static_cast<std::size_t>(row)].settings, config, error)) {
        why = error.reason;
        return false;
    }
    return true;
}

std::string StationListSource::RowName(int row) const {
    return "row " + std::to_string(Line(row));
}

int StationListSource::Line(int row) const {
    return m_rows[static_cast<std::size_t>(row)].line;
}

Json StationListSource::Fields(int row) const {
    return StationReport::FieldsOf(m_rows[static_cast<std::size_t>(row)]);
}

bool StationListSource::NoneLeft() {
    std::lock_guard lock(m_lock);
    return std::find(m_used.begin(), m_used.end(), false) == m_used.end();
}

long StationListSource::RowsLeft(int writingHere) {
    std::lock_guard lock(m_lock);
    // Untaken rows plus the writes the caller reports as running: 3 free rows and 2 writes give 5.
    return static_cast<long>(std::count(m_used.begin(), m_used.end(), false)) + writingHere;
}

std::string StationListSource::Left() {
    std::lock_guard lock(m_lock);
    // An empty list adds nothing to the line.
    if (m_rows.empty()) {
        return "";
    }
    const auto left = std::count(m_used.begin(), m_used.end(), false);
    return ", " + std::to_string(left) + " of " + std::to_string(m_rows.size()) + " list rows left";
}

}  // namespace kestro::cli
