#pragma once
// The course of a write on standard error. On a terminal one line redrawn in place: a bar,
// the percentage, the bytes of the phase, the phase (write or verify), the rate and the time
// left. Anywhere else one plain line per 10 %. When the output fails (a pipe whose reader has
// gone), nothing more is drawn; the job is not affected.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestro::cli {

// How a stream shows the progress.
struct ProgressTarget {
    bool terminal = false;  // redrawn in place
    bool escapes = false;   // the rest of a line is cleared with an escape sequence
};

class ProgressDisplay {
public:
    // On Windows a console that can be switched to escape sequences is switched for the
    // display's life and set back afterwards; one that cannot is drawn with '\r' and spaces.
    ProgressDisplay(std::FILE* out, ProgressTarget target, std::int32_t totalBytes);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // Whether `out` is a terminal, and whether it takes escape sequences.
    static ProgressTarget TargetOf(std::FILE* out);

    // The job's percentage (0 to 50 writing, 50 to 100 reading back) and the bytes handled in
    // the current phase. Draws when something visible changed.
    void Update(int percent, std::int32_t phaseBytes);
    // Ends the bar's line (terminal) so that the next output starts on a line of its own.
    void Close();

    // The line drawn for a state, without carriage return (for the terminal) or the plain line.
    std::string BarLine(int percent, std::int32_t phaseBytes, double seconds) const;
    std::string PlainLine(int step, std::int32_t phaseBytes) const;

private:
    void Flush();  // and stops the display when the output failed

    std::FILE* m_out;
    bool m_terminal;
    bool m_escapes;
    bool m_broken = false;
    std::size_t m_lastLength = 0;  // of the bar line, to blank it without escapes
    unsigned long m_savedConsoleMode = 0;
    bool m_consoleModeChanged = false;
    std::int32_t m_total;
    int m_lastPercent = -1;
    int m_lastTenth = 0;
    std::int32_t m_lastBytes = -1;
    bool m_drawn = false;
    bool m_counting = false;
    double m_firstDone = 0;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

}  // namespace kestro::cli
