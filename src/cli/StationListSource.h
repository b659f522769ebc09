#pragma once
// The rows of a CSV list at one desk: each device takes the next row not yet taken (nor shown
// done by the report with --resume).

#include <mutex>
#include <string>
#include <vector>

#include "cli/StationList.h"
#include "cli/StationSource.h"

namespace kestro::cli {

class StationListSource : public StationSource {
public:
    // Reads and checks the list, and with `resumeReport` marks the rows that report shows done.
    // False with `error`.
    bool Open(const std::string& list, const std::string& resumeReport, CliError& error);

    Take Next(const std::string& port, const std::string& node, int& row,
              std::string& why) override;
    bool ConfigOf(int row, ExImageConfig& config, std::string& why) override;
    std::string RowName(int row) const override;
    int Line(int row) const override;
    Json Fields(int row) const override;
    void Finish(int, const StationOutcome&) override {}
    std::string Left() override;
    std::string Name() const override { return m_name; }
    long RowsLeft(int writingHere) override;
    bool NoneLeft() override;

private:
    std::string m_name;  // the list's file name
    std::vector<StationRow> m_rows;
    std::mutex m_lock;
    std::vector<bool> m_used;
};

}  // namespace kestro::cli
