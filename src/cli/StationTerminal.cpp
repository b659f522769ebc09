/*
 * Opens the station view's terminal on a C stream. OpenTerminal gives null when the stream is no
 * terminal: on POSIX also when TERM is "dumb", and on Windows when the console is no console or
 * refuses escape sequences. Otherwise it gives an object whose Write sends and flushes each text,
 * and whose Size asks the system afresh at every call. StreamTerminal holds the writing and the
 * colour choice, made once from NO_COLOR and TERM. ConsoleTerminal and PosixTerminal add only the
 * size query, and the console one restores the mode it switched.
 */
#include "cli/StationTerminal.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace kestro::cli {

namespace {

// The part both systems share. Size stays pure virtual here, so only the two subclasses below are
// ever made.
class StreamTerminal : public TerminalOutput {
public:
    // Colour is settled once, at construction, so Colour() gives the same answer for the
    // terminal's whole life.
    explicit StreamTerminal(std::FILE* out)
        : m_out(out), m_colour(ColourWanted(std::getenv("NO_COLOR"), std::getenv("TERM"))) {}

    bool Colour() const override { return m_colour; }

    bool Write(const std::string& text) override {
        // Once broken, every later Write returns false without touching the stream again.
        if (m_broken) {
            return false;
        }
        // A short write or a failed flush both count as a broken output.
        if (std::fwrite(text.data(), 1, text.size(), m_out) != text.size() ||
            std::fflush(m_out) != 0) {
            m_broken = true;  // the reader has gone: the station goes on without a view
            // Resets the stream's error flag, since the stream is not used again through this
            // object.
            std::clearerr(m_out);
        }
        return !m_broken;
    }

protected:
    std::FILE* m_out;

private:
    bool m_colour;
    bool m_broken = false;
};

#ifdef _WIN32

// Keeps the console handle and the mode it had before OpenTerminal looked at it. `changed` is true
// only when OpenTerminal itself turned escape processing on.
class ConsoleTerminal : public StreamTerminal {
public:
    ConsoleTerminal(std::FILE* out, HANDLE console, DWORD mode, bool changed)
        : StreamTerminal(out), m_console(console), m_mode(mode), m_changed(changed) {}
    // Restores the saved mode only when this object changed it, so a console that already took
    // escape sequences is left as it was.
    ~ConsoleTerminal() override {
        if (m_changed) {
            ::SetConsoleMode(m_console, m_mode);
        }
    }

    bool Size(int& columns, int& rows) override {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!::GetConsoleScreenBufferInfo(m_console, &info)) {
            return false;
        }
        // srWindow is the visible part of the screen buffer, with inclusive corners: Left 0 and
        // Right 79 give 80 columns.
        columns = info.srWindow.Right - info.srWindow.Left + 1;
        rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        // A zero or negative extent counts as no answer, and the view then uses its defaults.
        return columns > 0 && rows > 0;
    }

private:
    HANDLE m_console;
    DWORD m_mode;
    bool m_changed;
};

#else

class PosixTerminal : public StreamTerminal {
public:
    using StreamTerminal::StreamTerminal;

    // Asks the window size of the stream's own descriptor. A failed ioctl, or a size of zero
    // columns or rows, counts as no answer.
    bool Size(int& columns, int& rows) override {
        winsize size{};
        if (::ioctl(::fileno(m_out), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 ||
            size.ws_row == 0) {
            return false;
        }
        columns = size.ws_col;
        rows = size.ws_row;
        return true;
    }
};

#endif

}  // namespace

// Any non-empty NO_COLOR turns colour off, while an empty one counts as unset. Otherwise colour is
// on unless TERM is exactly "dumb". For example, NO_COLOR="1" gives false, NO_COLOR="" with
// TERM="xterm" gives true, and no TERM at all gives true.
bool ColourWanted(const char* noColor, const char* term) {
    if (noColor != nullptr && noColor[0] != '\0') {
        return false;
    }
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::unique_ptr<TerminalOutput> OpenTerminal(std::FILE* out) {
#ifdef _WIN32
    // A stream that is no terminal (a pipe, a file) gets no terminal object, and the view prints
    // plain lines.
    if (::_isatty(::_fileno(out)) == 0) {
        return nullptr;
    }
    HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(out)));
    DWORD mode = 0;
    // A descriptor whose handle is no console has no console mode, so it also gets plain lines.
    if (!::GetConsoleMode(console, &mode)) {
        return nullptr;
    }
    // Escape sequences are already on, so nothing is switched and nothing is restored later
    // (false).
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        return std::make_unique<ConsoleTerminal>(out, console, mode, false);
    }
    if (!::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return nullptr;  // an old console: plain lines
    }
    // True, so that the destructor puts back the mode saved before the switch.
    return std::make_unique<ConsoleTerminal>(out, console, mode, true);
#else
    if (::isatty(::fileno(out)) == 0) {
        return nullptr;
    }
    const char* term = std::getenv("TERM");
    // Only "dumb" is refused here. NO_COLOR turns off colour, not the in-place view.
    if (term != nullptr && std::strcmp(term, "dumb") == 0) {
        return nullptr;  // no cursor movement: plain lines
    }
    return std::make_unique<PosixTerminal>(out);
#endif
}

}  // namespace kestro::cli
