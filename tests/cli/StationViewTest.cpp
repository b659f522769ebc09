// The station's terminal view as a terminal shows it: its output played on a small screen
// that knows the few controls the view sends (cursor up, carriage return, erase line, erase
// below).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/StationView.h"

namespace kestro::cli {
namespace {

// The screen's lines after `output`, with no trailing empty lines.
std::vector<std::string> Play(const std::string& output) {
    std::vector<std::string> screen(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\033' && i + 1 < output.size() && output[i + 1] == '[') {
            std::size_t j = i + 2;
            std::size_t n = 0;
            while (j < output.size() && output[j] >= '0' && output[j] <= '9') {
                n = n * 10 + static_cast<std::size_t>(output[j] - '0');
                ++j;
            }
            const char command = j < output.size() ? output[j] : '\0';
            if (command == 'A') {
                row -= std::min(row, n == 0 ? 1 : n);
            } else if (command == 'K') {
                screen[row].erase(std::min(column, screen[row].size()));
            } else if (command == 'J') {
                screen[row].erase(std::min(column, screen[row].size()));
                screen.resize(row + 1);
            }
            i = j;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            ++row;
            column = 0;
            if (screen.size() <= row) {
                screen.resize(row + 1);
            }
        } else {
            std::string& line = screen[row];
            if (line.size() <= column) {
                line.resize(column + 1, ' ');
            }
            line[column++] = c;
        }
    }
    while (!screen.empty() && screen.back().empty()) {
        screen.pop_back();
    }
    return screen;
}

std::string Drawn(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        text += static_cast<char>(c);
    }
    return text;
}

// A place that goes away takes its line with it; the other lines are drawn over in place.
TEST(StationView, RedrawLeavesNoLineOfAPlaceThatWentAway) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        StationView view(true, false, file);
        view.Redraw({{"1-1", "row 2 \"ann\": 40% written"},
                     {"1-2", "row 3 \"bob\": writing"},
                     {"1-3", "waiting for the device"}},
                    false);
        view.Redraw({{"1-1", "row 2 \"ann\": done"}, {"1-3", "waiting"}}, false);
        view.Event("1-1", "not shown on a terminal");
    }
    EXPECT_EQ(Play(Drawn(file)),
              (std::vector<std::string>{"1-1: row 2 \"ann\": done", "1-3: waiting"}));
    std::fclose(file);
}

// Without a terminal every event is a line of its own, and nothing is redrawn.
TEST(StationView, EventsAreLinesWithoutATerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        StationView view(false, false, file);
        view.Redraw({{"1-1", "writing"}}, false);
        view.Event("1-1", "row 2: writing");
        view.Event("1-2", "gone; the next device here gets the next row");
    }
    EXPECT_EQ(Drawn(file),
              "1-1: row 2: writing\n1-2: gone; the next device here gets the next row\n");
    std::fclose(file);
}

}  // namespace
}  // namespace kestro::cli
