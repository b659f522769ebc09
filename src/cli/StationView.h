#pragma once
// What a station shows while it runs. On a terminal: one line per device place, redrawn in
// place (a place that went away takes its line with it). Otherwise (a pipe, a file): one line
// per event as it happens (a write begins, every tenth of it, its end, a device goes).

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestro::cli {

class StationView {
public:
    // `terminal`: redrawn in place; `quiet`: nothing shown. Shown on `out`.
    StationView(bool terminal, bool quiet, std::FILE* out = stdout)
        : m_terminal(terminal), m_quiet(quiet), m_out(out) {}

    bool Terminal() const { return m_terminal; }

    // An event of the place `label`: printed at once when the output is no terminal.
    void Event(const std::string& label, const std::string& text);

    // Draws the places' lines (label, text) over the ones drawn before; `final` leaves them
    // standing for what follows.
    void Redraw(const std::vector<std::pair<std::string, std::string>>& lines, bool final);

private:
    const bool m_terminal;
    const bool m_quiet;
    std::FILE* const m_out;
    std::mutex m_lock;
    std::size_t m_drawnLines = 0;
};

}  // namespace kestro::cli
