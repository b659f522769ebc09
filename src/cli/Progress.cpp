#include "cli/Progress.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestro::cli {

namespace {

constexpr int BAR_WIDTH = 24;
constexpr auto BAR_REDRAW_EVERY = std::chrono::milliseconds(100);

const char* PhaseOf(int percent) {
    return percent < 50 ? "write" : "verify";
}

std::string Duration(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

ProgressTarget ProgressDisplay::TargetOf(std::FILE* out) {
    ProgressTarget t;
#ifdef _WIN32
    t.terminal = ::_isatty(::_fileno(out)) != 0;
    // Whether the console takes escape sequences is known once the display tries to switch it.
    t.escapes = t.terminal;
#else
    t.terminal = ::isatty(::fileno(out)) != 0;
    t.escapes = t.terminal;
#endif
    return t;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, ProgressTarget target, std::int32_t totalBytes)
    : m_out(out),
      m_terminal(target.terminal),
      m_escapes(target.escapes),
      m_total(totalBytes),
      m_start(std::chrono::steady_clock::now()) {
#ifdef _WIN32
    if (m_terminal && m_escapes) {
        HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(out)));
        DWORD mode = 0;
        m_escapes = false;
        if (::GetConsoleMode(console, &mode)) {
            if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
                m_escapes = true;
            } else if (::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
                m_escapes = true;
                m_savedConsoleMode = mode;
                m_consoleModeChanged = true;
            }
        }
    }
#endif
}

ProgressDisplay::~ProgressDisplay() {
    Close();
#ifdef _WIN32
    if (m_consoleModeChanged) {
        ::SetConsoleMode(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(m_out))),
                         static_cast<DWORD>(m_savedConsoleMode));
    }
#endif
}

void ProgressDisplay::Flush() {
    if (std::fflush(m_out) != 0 || std::ferror(m_out) != 0) {
        // The reader of the output is gone (EPIPE) or the output cannot take more: the job
        // goes on without a display.
        m_broken = true;
        std::clearerr(m_out);
    }
}

std::string ProgressDisplay::BarLine(int percent, std::int32_t phaseBytes, double seconds) const {
    percent = std::clamp(percent, 0, 100);
    const int filled = percent * BAR_WIDTH / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '-');
    // Both phases handle the same bytes at about the same pace, so the rate is the bytes of
    // both phases since the first bytes were seen over the time since then.
    const double done = (percent >= 50 ? m_total : 0) + static_cast<double>(phaseBytes);
    const double rate = seconds > 0.05 ? (done - m_firstDone) / seconds : 0.0;
    std::string left = "--:--";
    if (rate > 0) {
        left = Duration((2.0 * m_total - done) / rate);
    }
    char line[200];
    std::snprintf(line, sizeof line, "[%s] %3d%% %6d/%d bytes %-6s %5.1f KiB/s  %s left",
                  bar.c_str(), percent, static_cast<int>(phaseBytes), static_cast<int>(m_total),
                  PhaseOf(percent), rate / 1024.0, left.c_str());
    return line;
}

std::string ProgressDisplay::PlainLine(int step, std::int32_t /*phaseBytes*/) const {
    // The bytes a step stands for: each phase handles all the bytes over 50 %.
    const bool writing = step <= 50;
    const std::int64_t bytes =
        static_cast<std::int64_t>(m_total) * (writing ? step : step - 50) / 50;
    char line[120];
    std::snprintf(line, sizeof line, "%3d%%  %s %lld/%d bytes", step,
                  writing ? "written" : "verified", static_cast<long long>(bytes),
                  static_cast<int>(m_total));
    return line;
}

void ProgressDisplay::Update(int percent, std::int32_t phaseBytes) {
    if (m_broken) {
        return;
    }
    percent = std::clamp(percent, 0, 100);
    const auto now = std::chrono::steady_clock::now();
    if (!m_terminal) {
        // One line for every 10 % passed; a jump over several steps prints each of them once.
        while (m_lastTenth + 10 <= percent) {
            m_lastTenth += 10;
            std::fprintf(m_out, "%s\n", PlainLine(m_lastTenth, phaseBytes).c_str());
        }
        Flush();
        return;
    }
    if (percent == m_lastPercent && phaseBytes == m_lastBytes) {
        return;
    }
    if (m_drawn && percent != 100 && now - m_lastDraw < BAR_REDRAW_EVERY) {
        return;
    }
    if (!m_counting && (percent > 0 || phaseBytes > 0)) {
        // The clock of the rate starts with the first bytes, after the job's opening pause.
        m_counting = true;
        m_start = now;
        m_firstDone = (percent >= 50 ? m_total : 0) + static_cast<double>(phaseBytes);
    }
    m_lastPercent = percent;
    m_lastBytes = phaseBytes;
    m_lastDraw = now;
    m_drawn = true;
    const double seconds = m_counting ? std::chrono::duration<double>(now - m_start).count() : 0.0;
    // Carriage return, the line, and the rest of the old line cleared: by an escape sequence,
    // or by spaces over what the longer old line left.
    const std::string line = BarLine(percent, phaseBytes, seconds);
    if (m_escapes) {
        std::fprintf(m_out, "\r%s\033[K", line.c_str());
    } else {
        const std::size_t blank = m_lastLength > line.size() ? m_lastLength - line.size() : 0;
        std::fprintf(m_out, "\r%s%s", line.c_str(), std::string(blank, ' ').c_str());
    }
    m_lastLength = line.size();
    Flush();
}

void ProgressDisplay::Close() {
    if (m_terminal && m_drawn && !m_broken) {
        std::fputc('\n', m_out);
        Flush();
    }
    m_drawn = false;
}

}  // namespace kestro::cli
