#include "cli/StationView.h"

#include <cstdio>
#include <utility>

namespace kestro::cli {

namespace {

// When the system does not say (a terminal that answers no size request).
constexpr int DEFAULT_COLUMNS = 80;
constexpr int DEFAULT_ROWS = 24;

const char* ColourOf(LineColour colour) {
    switch (colour) {
        case LineColour::Green:
            return "\033[32m";
        case LineColour::Red:
            return "\033[31m";
        default:
            return nullptr;
    }
}

}  // namespace

StationView::StationView(std::unique_ptr<TerminalOutput> terminal, bool quiet, bool bell,
                         std::FILE* out)
    : m_terminal(std::move(terminal)), m_quiet(quiet), m_bell(bell), m_out(out) {}

void StationView::Event(const std::string& label, const std::string& text) {
    if (m_terminal || m_quiet) {
        return;
    }
    std::lock_guard lock(m_lock);
    std::fprintf(m_out, "%s: %s\n", label.c_str(), text.c_str());
    std::fflush(m_out);
}

void StationView::Failure() {
    std::lock_guard lock(m_lock);
    ++m_bells;
}

void StationView::Redraw(const StationHead& head, const std::vector<DeviceView>& devices,
                         bool final) {
    if (!m_terminal || m_quiet) {
        return;
    }
    std::lock_guard lock(m_lock);
    int columns = DEFAULT_COLUMNS;
    int rows = DEFAULT_ROWS;
    if (!m_terminal->Size(columns, rows)) {
        columns = DEFAULT_COLUMNS;
        rows = DEFAULT_ROWS;
    }
    const std::vector<ScreenLine> lines = LayoutStation(head, devices, columns, rows);
    std::string out;
    if (m_drawnLines > 0 && (columns != m_columns || rows != m_rows)) {
        // A resized terminal may have wrapped the lines drawn before anew (tmux and many
        // others rewrap on a resize), so that they no longer stand where they were drawn: the
        // screen is cleared and the view drawn from its top.
        out += "\033[H\033[2J";
    } else if (m_drawnLines > 0) {
        // Back to the first line drawn last time (a terminal that got fewer rows since stops
        // the cursor at its top line), then every line rewritten and the rest of it cleared.
        out += "\r\033[" + std::to_string(m_drawnLines) + "A";
    }
    m_columns = columns;
    m_rows = rows;
    const bool colour = m_terminal->Colour();
    for (const ScreenLine& line : lines) {
        out += "\r";
        const char* sgr = colour ? ColourOf(line.colour) : nullptr;
        if (sgr != nullptr) {
            out += sgr + line.text + "\033[0m";
        } else {
            out += line.text;
        }
        out += "\033[K\n";
    }
    // Fewer lines than last time: the ones below are cleared, not left standing.
    out += "\r\033[J";
    if (m_bell) {
        out.append(static_cast<std::size_t>(m_bells), '\a');
    }
    m_bells = 0;
    m_terminal->Write(out);
    m_drawnLines = final ? 0 : lines.size();
}

}  // namespace kestro::cli
