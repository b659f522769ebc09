/*
 * Turns station state into plain text lines for a terminal: phase names and tests, UTF-8 column
 * counting and cutting, a head line of totals and rate, and per-device lines with a progress bar.
 * LayoutStation ties these together. It counts the lines each device costs and, when they do not
 * all fit, picks devices by rank. It then pads the port and row columns to widths shared by the
 * shown devices, cuts every line to the width and adds a line naming what was left out.
 * StationRate keeps the end times of finished writes and turns those within its window into the
 * per-minute rate that the head line shows.
 */
#include "cli/StationScreen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestro::cli {

namespace {

// Cells in the progress bar; each cell stands for 100/16 percent, so 50 % fills 8 cells.
constexpr int SCREEN_BAR_WIDTH = 16;
constexpr std::size_t ROW_WIDTH_MAX = 34;  // the row-and-text column, at most
// CutToColumns appends this mark, and it opens the summary line; DisplayColumns counts it as one
// column, as one UTF-8 sequence.
const char* const ELLIPSIS = "\xE2\x80\xA6";

// The length of the UTF-8 sequence that starts with `c` (1 for a byte that starts none).
std::size_t SequenceLength(unsigned char c) {
    // Lead bytes 0xF0 to 0xF7 open four-byte sequences; 0xF8 and above open none and reach the 1
    // in the next test.
    if (c >= 0xF0 && c < 0xF8) {
        return 4;
    }
    // Lead bytes 0xE0 to 0xEF open three-byte sequences.
    if (c >= 0xE0) {
        return c < 0xF0 ? 3 : 1;
    }
    // Lead bytes 0xC2 to 0xDF open two-byte sequences; continuation bytes 0x80 to 0xBF, 0xC0, 0xC1
    // and ASCII each count as one.
    if (c >= 0xC2) {
        return 2;
    }
    return 1;
}

// The sequence at `at`, or 1 when the bytes after its start are not its continuation.
std::size_t CharacterAt(const std::string& s, std::size_t at) {
    const std::size_t n = SequenceLength(static_cast<unsigned char>(s[at]));
    // A sequence that would run past the end counts as a single byte, so the caller still advances
    // and never reads beyond size().
    if (at + n > s.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < n; ++i) {
        // Each following byte must match the 10xxxxxx continuation pattern; otherwise only the
        // lead byte is taken, so the bytes E2 41 count as two columns.
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return n;
}

std::string PadTo(std::string text, std::size_t columns) {
    // Pads by display columns, not bytes, so a multi-byte character still lines up; text already
    // at or over the width is left as it is.
    const std::size_t have = DisplayColumns(text);
    if (have < columns) {
        text.append(columns - have, ' ');
    }
    return text;
}

std::string RowText(const DeviceView& d) {
    // An empty row means the device has had no turn yet, so the column stays blank even when text
    // is set.
    if (d.row.empty()) {
        return "";
    }
    // For example, row "row 3" with text "Ann" gives: row 3 "Ann".
    return d.text.empty() ? d.row : d.row + " \"" + d.text + "\"";
}

// In progress first, then the latest finished, then the rest; earlier in the list wins a tie.
int Rank(const DeviceView& d) {
    // LayoutStation's stable sort orders devices by this rank and orders rank 1 by finishedOrder.
    if (InProgress(d.phase)) {
        return 0;
    }
    return Finished(d.phase) ? 1 : 2;
}

}  // namespace

const char* PhaseName(DevicePhase phase) {
    switch (phase) {
        case DevicePhase::Waiting:
            return "waiting";
        case DevicePhase::Erasing:
            return "erasing";
        case DevicePhase::Writing:
            return "writing";
        case DevicePhase::Verifying:
            return "verifying";
        case DevicePhase::Done:
            return "done";
        case DevicePhase::Failed:
            return "failed";
        case DevicePhase::Stopped:
            return "stopped";
        case DevicePhase::Idle:
            return "idle";
    }
    // Reached only for a value outside the enumerators, such as a cast integer.
    return "";
}

bool InProgress(DevicePhase phase) {
    return phase == DevicePhase::Erasing || phase == DevicePhase::Writing ||
           phase == DevicePhase::Verifying;
}

bool Finished(DevicePhase phase) {
    return phase == DevicePhase::Done || phase == DevicePhase::Failed ||
           phase == DevicePhase::Stopped;
}

std::size_t DisplayColumns(const std::string& utf8) {
    std::size_t columns = 0;
    // Advances by whole sequences, so each valid character and each stray byte adds one column.
    for (std::size_t at = 0; at < utf8.size(); at += CharacterAt(utf8, at)) {
        ++columns;
    }
    return columns;
}

std::string CutToColumns(const std::string& utf8, std::size_t columns) {
    // Text that already fits comes back unchanged, without the mark.
    if (DisplayColumns(utf8) <= columns) {
        return utf8;
    }
    if (columns == 0) {
        return "";
    }
    std::size_t at = 0;
    // Keeps columns - 1 characters so that the mark takes the last column; cutting "abcdefgh" to 5
    // keeps "abcd" plus the mark, 5 columns in all.
    for (std::size_t used = 0; used + 1 < columns; ++used) {
        at += CharacterAt(utf8, at);
    }
    return utf8.substr(0, at) + ELLIPSIS;
}

std::string ClockText(double seconds) {
    // The negated test also catches NaN; above 1e7 seconds the placeholder is shown as well.
    if (!(seconds >= 0) || seconds > 1e7) {
        return "--:--";
    }
    // Rounds to whole seconds first: 59.6 shows as 1:00, and 3725 shows as 1:02:05 once hours are
    // needed.
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

std::string HeadLine(const StationHead& head) {
    std::string line = head.source + ": " + std::to_string(head.done) + " done, " +
                       std::to_string(head.failed) + " failed";
    // left is -1 without a list, so both the count left and the time left are skipped then.
    if (head.left >= 0) {
        line += ", " + std::to_string(head.left) + " left";
    }
    char rate[48];
    if (head.perMinute > 0) {
        std::snprintf(rate, sizeof rate, " | %.1f/min", head.perMinute);
    } else {
        std::snprintf(rate, sizeof rate, " | -/min");
    }
    line += rate;
    // With rows left and a rate, the time is left / perMinute minutes: 30 left at 12.0/min gives
    // 150 s, shown as 2:30; with no rate, ClockText(-1) shows --:--.
    if (head.left == 0) {
        line += " | list finished";
    } else if (head.left > 0) {
        line += " | " +
                ClockText(head.perMinute > 0 ? static_cast<double>(head.left) / head.perMinute * 60
                                             : -1) +
                " left";
    }
    if (!head.waiting.empty()) {
        line += " | waiting: " + head.waiting;
    }
    return line;
}

std::vector<std::string> DeviceLines(const DeviceView& d, std::size_t portWidth,
                                     std::size_t rowWidth) {
    // Two spaces follow the port; the second line below starts at portWidth + 2, so it begins
    // under the row column.
    std::string line = PadTo(d.port, portWidth) + "  ";
    // A width of 0 means no shown device has a row yet, so the column and its gap are dropped.
    if (rowWidth > 0) {
        line += PadTo(CutToColumns(RowText(d), rowWidth), rowWidth) + "  ";
    }
    line += PadTo(PhaseName(d.phase), 9) + " ";
    // Waiting and idle devices have no progress to show, only their note.
    if (d.phase == DevicePhase::Waiting || d.phase == DevicePhase::Idle) {
        return {line + d.note};
    }
    const int percent = std::clamp(d.percent, 0, 100);
    // Integer division rounds down: 99 % fills 15 cells, and only 100 % fills all 16.
    const int filled = percent * SCREEN_BAR_WIDTH / 100;
    char tail[64];
    // The duration is rounded to whole seconds and padded to four characters.
    std::snprintf(tail, sizeof tail, "] %3d%% %4lds", percent, std::lround(d.seconds));
    line += '[';
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(SCREEN_BAR_WIDTH - filled), '-');
    line += tail;
    // What to do with a finished device; a failed or stopped one says why on a line of its
    // own below, from the row's column on, so that the width goes to the reason.
    std::string below(portWidth + 2, ' ');
    switch (d.phase) {
        case DevicePhase::Done:
            line += "  done \xE2\x80\x94 unplug";
            return {line};
        case DevicePhase::Failed:
            below += "failed: ";
            below += d.note;
            below += " \xE2\x80\x94 unplug and plug in again to retry";
            return {line, below};
        case DevicePhase::Stopped:
            below += "stopped; it holds ";
            below += d.note;
            return {line, below};
        default:
            return {line};
    }
}

std::vector<ScreenLine> LayoutStation(const StationHead& head,
                                      const std::vector<DeviceView>& devices, int columns,
                                      int rows) {
    std::vector<ScreenLine> lines;
    // Fewer than two rows leaves no row for the head line besides the cursor's line.
    if (rows < 2 || columns < 2) {
        return lines;
    }
    // One column stays free, so no line reaches the edge and wraps.
    const std::size_t width = static_cast<std::size_t>(columns - 1);
    lines.push_back({CutToColumns(HeadLine(head), width), LineColour::Plain});
    // One row for the head line and one for the cursor's last line: 24 rows leave 22 for devices.
    const std::size_t room = static_cast<std::size_t>(rows - 2);  // below the head line
    // Failed and stopped devices take two lines; all others take one.
    const auto cost = [&](std::size_t i) -> std::size_t {
        const DevicePhase p = devices[i].phase;
        return p == DevicePhase::Failed || p == DevicePhase::Stopped ? 2 : 1;
    };
    std::vector<std::size_t> order(devices.size());
    std::size_t all = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        all += cost(i);
    }
    std::vector<std::size_t> shown;
    // When everything fits, devices keep their list order and no summary line is added.
    if (all <= room) {
        shown = order;
    } else if (room >= 1) {
        // Stable, so equal ranks keep list order; among finished devices, the larger finishedOrder
        // (the later end) comes first.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const int ra = Rank(devices[a]);
            const int rb = Rank(devices[b]);
            if (ra != rb) {
                return ra < rb;
            }
            return ra == 1 && devices[a].finishedOrder > devices[b].finishedOrder;
        });
        // A greedy fill: with room 4, left is 3; writing A and B take 1 each, failed C (2) is
        // skipped, and waiting D still takes the last line.
        std::size_t left = room - 1;  // one line says what is left out
        for (const std::size_t i : order) {
            if (cost(i) <= left) {
                shown.push_back(i);
                left -= cost(i);
            }
        }
        // The chosen devices go back into list order, so the screen does not reshuffle as ranks
        // change.
        std::sort(shown.begin(), shown.end());
    }
    std::size_t portWidth = 0;
    std::size_t rowWidth = 0;
    // Widths come from the shown devices only; the row column is capped at ROW_WIDTH_MAX, and
    // longer row texts are cut with the mark in DeviceLines.
    for (const std::size_t i : shown) {
        portWidth = std::max(portWidth, DisplayColumns(devices[i].port));
        rowWidth = std::max(rowWidth, std::min(ROW_WIDTH_MAX, DisplayColumns(RowText(devices[i]))));
    }
    for (const std::size_t i : shown) {
        const DeviceView& d = devices[i];
        // Both lines of a failed device are red; stopped, in-progress, waiting and idle lines stay
        // plain.
        const LineColour colour = d.phase == DevicePhase::Done     ? LineColour::Green
                                  : d.phase == DevicePhase::Failed ? LineColour::Red
                                                                   : LineColour::Plain;
        for (const std::string& text : DeviceLines(d, portWidth, rowWidth)) {
            lines.push_back({CutToColumns(text, width), colour});
        }
    }
    // room >= 1 matches the branch that kept a line for this summary; with room 0, only the head
    // line is drawn.
    if (shown.size() < devices.size() && room >= 1) {
        // Eight slots, one for each DevicePhase value, indexed by the enum's integer value.
        int counts[8] = {};
        // Walks the devices and the sorted shown indexes together, counting only the left-out
        // devices by phase.
        for (std::size_t i = 0, s = 0; i < devices.size(); ++i) {
            if (s < shown.size() && shown[s] == i) {
                ++s;
            } else {
                ++counts[static_cast<int>(devices[i].phase)];
            }
        }
        std::string more = ELLIPSIS + std::string(" ") +
                           std::to_string(devices.size() - shown.size()) + " more not shown:";
        const char* comma = " ";
        // Phases appear in enum order: 2 waiting and 1 done left out give "3 more not shown: 2
        // waiting, 1 done".
        for (int p = 0; p < 8; ++p) {
            if (counts[p] > 0) {
                more += comma + std::to_string(counts[p]) + " " +
                        PhaseName(static_cast<DevicePhase>(p));
                comma = ", ";
            }
        }
        lines.push_back({CutToColumns(more, width), LineColour::Plain});
    }
    return lines;
}

void StationRate::Finished(double at) {
    // Ends arrive in time order, so expired ones are always at the front; an end exactly m_window
    // seconds old is dropped.
    m_ends.push_back(at);
    while (!m_ends.empty() && m_ends.front() <= at - m_window) {
        m_ends.pop_front();
    }
}

double StationRate::PerMinute(double now) const {
    const double from = now - m_window;
    // Counts again against now, because ends may have aged out since the last Finished call
    // without being popped.
    const auto count =
        std::count_if(m_ends.begin(), m_ends.end(), [from](double t) { return t > from; });
    if (count == 0) {
        return -1;
    }
    // The window's length, or the time since the start while that is shorter; a few seconds
    // at least, so that the first end does not make a rate of thousands.
    const double span = std::max(std::min(m_window, now), 10.0);
    // With a 300 s window, 6 ends at 120 s after the start give 6 * 60 / 120 = 3.0/min; one end at
    // 3 s uses a span of 10 and gives 6.0/min.
    return static_cast<double>(count) * 60.0 / span;
}

}  // namespace kestro::cli
