#pragma once
// The terminal the station's view draws on: its size (asked of the system at each redraw, so
// a resize is followed), whether it shows colour, and the bytes to write. A POSIX terminal
// and the Windows console (switched to escape sequences for the view's life) are the two
// systems' own; a test gives one of its own.

#include <cstdio>
#include <memory>
#include <string>

namespace kestro::cli {

class TerminalOutput {
public:
    virtual ~TerminalOutput() = default;
    // The visible columns and rows; false when the system does not say.
    virtual bool Size(int& columns, int& rows) = 0;
    // Whether colour is shown (SGR sequences); the same for the terminal's life.
    virtual bool Colour() const = 0;
    // Writes and flushes `text`. False once the output failed.
    virtual bool Write(const std::string& text) = 0;
};

// Whether a terminal shows colour, from NO_COLOR and TERM (either may be null).
bool ColourWanted(const char* noColor, const char* term);

// The terminal on `out`, or null when `out` is no terminal (or a Windows console that takes
// no escape sequences): the view then prints plain lines.
std::unique_ptr<TerminalOutput> OpenTerminal(std::FILE* out);

}  // namespace kestro::cli
