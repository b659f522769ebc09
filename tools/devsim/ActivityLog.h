#pragma once
// What kestro-devsim prints: one line per connection, per bad frame and per phase of the
// host's work (identify, leave boot, erase, write, read, finish); with `verbose` one line per
// packet as well. Status reads and address settings belong to the phase around them.

#include <mutex>
#include <ostream>
#include <string>

#include "devsim/DeviceModel.h"

namespace kestro::devsim {

// "type 3, hardware code 2, application 1.2.3" or "..., boot loader 1.5".
std::string DescribeIdentity(const DeviceOptions& options, bool inBootLoader);

// Microseconds as milliseconds with one decimal: "2.9 ms".
std::string MsText(std::int64_t microseconds);

class ActivityLog {
public:
    ActivityLog(const DeviceModel& model, std::ostream& out, bool verbose);

    // Thread-safe; each line is flushed at once.
    void OnEvent(const DeviceEvent& event);
    // A plain line of the program's own.
    void Line(const std::string& text);

private:
    enum class Phase { None, Identify, LeaveBoot, Erase, Write, Read, Finish, Refused };
    static Phase PhaseOf(const DeviceEvent& event);
    std::string PhaseLine(Phase phase, const DeviceEvent& event) const;
    std::string PacketLine(const DeviceEvent& event) const;
    std::string IdentityText() const;
    void Write(const std::string& line);

    const DeviceModel& m_model;
    std::ostream& m_out;
    const bool m_verbose;
    std::mutex m_mutex;
    Phase m_phase = Phase::None;
};

}  // namespace kestro::devsim
