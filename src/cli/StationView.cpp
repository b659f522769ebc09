#include "cli/StationView.h"

#include <cstdio>

namespace kestro::cli {

void StationView::Event(const std::string& label, const std::string& text) {
    if (m_terminal || m_quiet) {
        return;
    }
    std::lock_guard lock(m_lock);
    std::fprintf(m_out, "%s: %s\n", label.c_str(), text.c_str());
    std::fflush(m_out);
}

void StationView::Redraw(const std::vector<std::pair<std::string, std::string>>& lines,
                         bool final) {
    if (!m_terminal || m_quiet) {
        return;
    }
    std::lock_guard lock(m_lock);
    std::string out;
    if (m_drawnLines > 0) {
        out += "\033[" + std::to_string(m_drawnLines) + "A";
    }
    for (const auto& [label, text] : lines) {
        out += "\r\033[K" + label + ": " + text + "\n";
    }
    // Fewer places than last time: the lines below are cleared, not left standing.
    out += "\r\033[J";
    std::fputs(out.c_str(), m_out);
    std::fflush(m_out);
    m_drawnLines = final ? 0 : lines.size();
}

}  // namespace kestro::cli
