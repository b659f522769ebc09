// The station's terminal view as a terminal shows it: its output played on a small screen
// that knows the few controls the view sends (cursor up, carriage return, erase line, erase
// below, colours), from a terminal of a fixed size.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/StationView.h"

#include <memory>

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

// A terminal of a fixed size that keeps what is written to it.
class FakeTerminal : public TerminalOutput {
public:
    FakeTerminal(int columns, int rows, bool colour, std::string& written)
        : m_columns(columns), m_rows(rows), m_colour(colour), m_written(written) {}
    bool Size(int& columns, int& rows) override {
        columns = m_columns;
        rows = m_rows;
        return true;
    }
    bool Colour() const override { return m_colour; }
    bool Write(const std::string& text) override {
        m_written += text;
        return true;
    }
    void Resize(int columns, int rows) {
        m_columns = columns;
        m_rows = rows;
    }

private:
    int m_columns;
    int m_rows;
    bool m_colour;
    std::string& m_written;
};

DeviceView ViewedDevice(const std::string& port, DevicePhase phase, const std::string& note = "") {
    DeviceView d;
    d.port = port;
    d.phase = phase;
    d.note = note;
    if (phase != DevicePhase::Waiting) {
        d.row = "row 2";
        d.text = "ann";
        d.percent = phase == DevicePhase::Done ? 100 : 40;
    }
    return d;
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

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A place that goes away takes its line with it; the other lines are drawn over in place, and
// the drawing never reaches the terminal's last row.
TEST(StationView, RedrawsInPlaceAndLeavesNoLineOfAPlaceThatWentAway) {
    std::string written;
    const StationHead head{"owners.csv", 0, 0, 3, -1, {}};
    {
        StationView view(std::make_unique<FakeTerminal>(80, 24, false, written), false, false);
        view.Redraw(
            head,
            {ViewedDevice("1-1", DevicePhase::Writing), ViewedDevice("1-2", DevicePhase::Erasing),
             ViewedDevice("1-3", DevicePhase::Waiting, "waiting for the device")},
            false);
        view.Redraw(head,
                    {ViewedDevice("1-1", DevicePhase::Done),
                     ViewedDevice("1-3", DevicePhase::Waiting, "waiting for the device")},
                    false);
        view.Event("1-1", "not shown on a terminal");
    }
    const std::vector<std::string> screen = Play(written);
    ASSERT_EQ(screen.size(), 3u) << testing::PrintToString(screen);
    EXPECT_EQ(screen[0].rfind("owners.csv: 0 done", 0), 0u) << screen[0];
    EXPECT_EQ(screen[1].rfind("1-1  row 2 \"ann\"  done", 0), 0u) << screen[1];
    EXPECT_EQ(screen[2], "1-3               waiting   waiting for the device");
    // Without colour no SGR sequence is sent.
    EXPECT_EQ(written.find("\033[3"), std::string::npos);
}

// Done green, failed red (both its lines), in progress plain; --bell rings once per failure,
// at the next redraw only.
TEST(StationView, ColoursAndOneBellPerFailure) {
    std::string written;
    const StationHead head{"owners.csv", 1, 2, 0, 2.0, {}};
    {
        StationView view(std::make_unique<FakeTerminal>(120, 24, true, written), false, true);
        view.Failure();
        view.Failure();
        view.Redraw(head,
                    {ViewedDevice("1-1", DevicePhase::Done),
                     ViewedDevice("1-2", DevicePhase::Failed, "read-back mismatch at 0x004E20"),
                     ViewedDevice("1-3", DevicePhase::Writing)},
                    false);
        view.Redraw(head, {ViewedDevice("1-1", DevicePhase::Done)}, true);
    }
    EXPECT_EQ(Count(written, "\a"), 2u);
    EXPECT_EQ(Count(written, "\033[32m1-1  row 2"), 2u) << written;
    EXPECT_EQ(Count(written, "\033[31m1-2  row 2"), 1u) << written;
    EXPECT_EQ(Count(written, "\033[31m     failed: read-back mismatch at 0x004E20"), 1u) << written;
    EXPECT_EQ(Count(written, "\r1-3  row 2 \"ann\"  writing"), 1u) << written;
}

// Without --bell a failure rings nothing; a resize is followed at the next redraw (the size is
// asked each time) and no line is ever wider than the terminal.
TEST(StationView, NoBellWithoutTheOptionAndLinesFitTheWidth) {
    std::string written;
    {
        StationView view(std::make_unique<FakeTerminal>(30, 24, true, written), false, false);
        view.Failure();
        view.Redraw({"a-list-with-a-long-name.csv", 0, 1, 3, -1, {}},
                    {ViewedDevice("1-2", DevicePhase::Failed, "read-back mismatch at 0x004E20")},
                    false);
    }
    EXPECT_EQ(written.find('\a'), std::string::npos);
    for (const std::string& line : Play(written)) {
        EXPECT_LE(DisplayColumns(line), 29u) << line;
    }
}

// A resized terminal may have rewrapped the old lines: the view is drawn anew from the top of
// a cleared screen, and from then on in place again.
TEST(StationView, AResizeRedrawsFromTheTop) {
    std::string written;
    auto terminal = std::make_unique<FakeTerminal>(110, 20, false, written);
    FakeTerminal& size = *terminal;
    StationView view(std::move(terminal), false, false);
    const StationHead head{"owners.csv", 0, 0, 3, -1, {}};
    const std::vector<DeviceView> devices = {ViewedDevice("1-1", DevicePhase::Writing),
                                             ViewedDevice("1-2", DevicePhase::Done)};
    std::vector<std::string> draws;
    for (const int columns : {110, 110, 60, 60}) {
        size.Resize(columns, 20);
        written.clear();
        view.Redraw(head, devices, false);
        draws.push_back(written);
    }
    EXPECT_EQ(draws[0].rfind("\r", 0), 0u) << draws[0];
    EXPECT_EQ(draws[1].rfind("\r\033[3A", 0), 0u) << draws[1];
    EXPECT_EQ(draws[2].rfind("\033[H\033[2J", 0), 0u) << draws[2];
    EXPECT_EQ(draws[3].rfind("\r\033[3A", 0), 0u) << draws[3];
    for (const std::string& line : Play(draws[2])) {
        EXPECT_LE(DisplayColumns(line), 59u) << line;
    }
}

// Without a terminal every event is a line of its own, and nothing is redrawn.
TEST(StationView, EventsAreLinesWithoutATerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        StationView view(nullptr, false, true, file);
        view.Redraw({"owners.csv", 0, 0, 3, -1, {}}, {ViewedDevice("1-1", DevicePhase::Writing)},
                    false);
        view.Failure();
        view.Event("1-1", "row 2: writing");
        view.Event("1-2", "gone; the next device here gets the next row");
    }
    EXPECT_EQ(Drawn(file),
              "1-1: row 2: writing\n1-2: gone; the next device here gets the next row\n");
    std::fclose(file);
}

}  // namespace
}  // namespace kestro::cli
