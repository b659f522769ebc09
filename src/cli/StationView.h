#pragma once
// What a station shows while it runs. On a terminal: a head line and a line per device place
// (StationScreen), redrawn in place over the lines drawn before, cut to the terminal's width
// and fitted to its height, so that nothing wraps or scrolls. Otherwise (a pipe, a file): one
// plain line per event as it happens (a write begins, every tenth of it, its end, a device
// goes).

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/StationScreen.h"
#include "cli/StationTerminal.h"

namespace kestro::cli {

class StationView {
public:
    // `terminal`: drawn in place there (null: plain lines on `out`); `quiet`: nothing shown;
    // `bell`: a failure rings the terminal's bell.
    StationView(std::unique_ptr<TerminalOutput> terminal, bool quiet, bool bell,
                std::FILE* out = stdout);

    bool Terminal() const { return m_terminal != nullptr; }

    // An event of the place `label`: printed at once when the output is no terminal.
    void Event(const std::string& label, const std::string& text);
    // A device failed: one bell at the next redraw, with --bell on a terminal.
    void Failure();

    // Draws the head and the devices over the lines drawn before; `final` leaves them
    // standing for what follows.
    void Redraw(const StationHead& head, const std::vector<DeviceView>& devices, bool final);

private:
    const std::unique_ptr<TerminalOutput> m_terminal;
    const bool m_quiet;
    const bool m_bell;
    std::FILE* const m_out;
    std::mutex m_lock;
    std::size_t m_drawnLines = 0;
    int m_columns = 0;  // of the last drawing
    int m_rows = 0;
    int m_bells = 0;
};

}  // namespace kestro::cli
