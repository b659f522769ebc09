#pragma once
// What the station's terminal view shows, as plain text: a head line (the list's name, rows
// done, failed and left, devices per minute, time left) and one line per device, cut to the
// terminal's width and chosen to fit its height. Knows nothing of terminals: the view draws the
// lines it returns.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kestro::cli {

enum class DevicePhase {
    Waiting,    // no device, or one waiting for its turn or for its write to begin
    Erasing,    // the write began, nothing written yet
    Writing,    // 0 to 50 %
    Verifying,  // 50 to 100 %
    Done,
    Failed,
    Stopped,  // by Ctrl+C
    Idle,     // left alone (not the hand-held, no rows left, --count reached)
};

const char* PhaseName(DevicePhase phase);
bool InProgress(DevicePhase phase);
bool Finished(DevicePhase phase);

// One device's place as the view shows it.
struct DeviceView {
    std::string port;
    std::string row;   // "row 3", "settings"; empty before its first turn
    std::string text;  // the owner text (UTF-8)
    DevicePhase phase = DevicePhase::Waiting;
    int percent = 0;
    double seconds = 0;  // of the write so far (or in all, once finished)
    // Failed: the reason (with the address); Stopped: what the device holds now; Waiting and
    // Idle: what the place says.
    std::string note;
    std::uint64_t finishedOrder = 0;  // larger is later; 0 before the end
};

struct StationHead {
    std::string source;     // the list's (or queue's) name
    int done = 0;           // finished well (or holding their row already)
    int failed = 0;         // failed (and stopped)
    long left = -1;         // rows not finished yet (taken or not); -1 without a list
    double perMinute = -1;  // devices finished per minute lately; -1 before the first
    std::string waiting;    // why the devices that wait get no row now (the queue's server out
                            // of reach, ...); empty when they do
};

enum class LineColour { Plain, Green, Red };

struct ScreenLine {
    std::string text;  // cut to the width
    LineColour colour = LineColour::Plain;
};

// The columns `utf8` takes on a terminal: one per character (the owner text holds Latin-1
// characters; a byte that is no UTF-8 counts as one).
std::size_t DisplayColumns(const std::string& utf8);
// The first characters of `utf8` that fit `columns`; a cut line ends in "…".
std::string CutToColumns(const std::string& utf8, std::size_t columns);

std::string HeadLine(const StationHead& head);
// The lines of a device, uncut: one, and a second for a failed or stopped device that says
// why or what it holds and what to do. The port and the row-and-text column are padded to the
// widths.
std::vector<std::string> DeviceLines(const DeviceView& device, std::size_t portWidth,
                                     std::size_t rowWidth);

// The lines to draw on a terminal of `columns` × `rows`: at most rows - 1 lines (the cursor
// stays on the screen's last line, so nothing scrolls), each at most columns - 1 wide (none
// wraps). With more devices than fit, the ones in progress, then the latest finished ones,
// then the others are shown in the devices' order, and a last line says what is left out.
// Done lines are green, failed ones red.
std::vector<ScreenLine> LayoutStation(const StationHead& head,
                                      const std::vector<DeviceView>& devices, int columns,
                                      int rows);

// Devices per minute over the last minutes: the ends within the window over the time the
// window covers (the time since the start while it is shorter).
class StationRate {
public:
    explicit StationRate(double windowSeconds = 300) : m_window(windowSeconds) {}
    void Finished(double at);            // seconds since the start, in order
    double PerMinute(double now) const;  // -1 before the first end within the window

private:
    double m_window;
    std::deque<double> m_ends;
};

// "1:05", "1:02:03"; "--:--" for a negative or unknown time.
std::string ClockText(double seconds);

}  // namespace kestro::cli
