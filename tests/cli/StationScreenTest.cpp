// The station's screen model as plain text: which lines a terminal of a given size gets, cut
// by display columns, and the head line's counts, rate and time left.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/StationScreen.h"
#include "cli/StationTerminal.h"

namespace kestro::cli {
namespace {

// Waiting devices keep the defaults for row, text and seconds. Any other phase gets 12 seconds, a
// text with non-ASCII letters, and a row label numbered from the port's length plus one;
// "tcp:46001" has 9 characters, so it gets "row 10".
DeviceView Device(const std::string& port, DevicePhase phase, int percent = 0,
                  std::uint64_t finishedOrder = 0, const std::string& note = "") {
    DeviceView d;
    d.port = port;
    d.phase = phase;
    d.percent = percent;
    d.finishedOrder = finishedOrder;
    d.note = note;
    if (phase != DevicePhase::Waiting) {
        d.row = "row " + std::to_string(port.size() + 1);
        d.text =
            "b\xC3\xB6"
            "b@ex\xC3\xA4mple.org";  // Latin-1 letters as UTF-8
        d.seconds = 12;
    }
    return d;
}

// A text that fits is returned whole. Otherwise CutToColumns keeps columns minus one characters
// and adds a one-column mark, so "abcdef" at 4 keeps "abc". At 1 only the mark is left, and at 0
// nothing is.
TEST(StationScreen, CutsByDisplayColumns) {
    struct Case {
        std::string text;
        std::size_t columns;
        std::string cut;
        std::size_t width;  // of the cut text
    };
    const std::vector<Case> cases = {
        {"abcdef", 6, "abcdef", 6},
        {"abcdef", 4, "abc\xE2\x80\xA6", 4},
        {"abcdef", 1, "\xE2\x80\xA6", 1},
        {"abcdef", 0, "", 0},
        // Two-byte characters count one column each and are never split.
        {"\xC3\xB6\xC3\xA4\xC3\xBC\xC3\x9F", 4, "\xC3\xB6\xC3\xA4\xC3\xBC\xC3\x9F", 4},
        {"\xC3\xB6\xC3\xA4\xC3\xBC\xC3\x9F", 3, "\xC3\xB6\xC3\xA4\xE2\x80\xA6", 3},
        // A byte that starts no character (Latin-1 left unconverted) counts as one.
        {"a\xF6z", 3, "a\xF6z", 3},
        {"a\xC3", 2, "a\xC3", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CutToColumns(c.text, c.columns), c.cut) << c.text << " " << c.columns;
        // Measuring the cut text shows that the mark counts as one column and that a cut never
        // exceeds the columns asked for.
        EXPECT_EQ(DisplayColumns(CutToColumns(c.text, c.columns)), c.width) << c.text;
    }
}

// Positionally, the head holds a name, done, failed, left and a per-minute rate. A negative rate
// prints "-/min" and "--:--". Time left is left divided by the rate: 30 at 2.0 is 15 minutes,
// "15:00", and 240 at 2.0 is 120 minutes, "2:00:00". Zero left prints "list finished", and a
// negative left count drops both the left count and the time left.
TEST(StationScreen, HeadLineCountsRateAndTimeLeft) {
    struct Case {
        StationHead head;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"owners.csv", 0, 0, 4, -1, {}},
         "owners.csv: 0 done, 0 failed, 4 left | -/min | --:-- left"},
        {{"owners.csv", 6, 1, 30, 2.0, {}},
         "owners.csv: 6 done, 1 failed, 30 left | 2.0/min | 15:00 left"},
        {{"owners.csv", 2, 1, 0, 3.0, {}},
         "owners.csv: 2 done, 1 failed, 0 left | 3.0/min | list finished"},
        {{"owners.csv", 1, 0, 240, 2.0, {}},
         "owners.csv: 1 done, 0 failed, 240 left | 2.0/min | 2:00:00 left"},
        // One set of settings: no rows to count down.
        {{"settings", 3, 0, -1, 1.5, {}}, "settings: 3 done, 0 failed | 1.5/min"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HeadLine(c.head), c.line);
    }
}

// The rate is the ends inside the window divided by the window in minutes, or by the time elapsed
// while that is shorter, with at least 10 s. For example {30,60} at 60 gives 2 per 1 min, so 2.0,
// and {1} at 2 uses 10 s, so 6.0. At 600 only 400, 500 and 550 fall inside the 300 s window, so
// the rate is 3 per 5 min, 0.6. With no ends inside the window it is -1.
TEST(StationScreen, RateOverTheLastMinutes) {
    struct Case {
        std::vector<double> ends;  // seconds since the start
        double now;
        double perMinute;
    };
    const std::vector<Case> cases = {
        {{}, 100, -1},
        // The time since the start while it is shorter than the window (10 s at least).
        {{30, 60}, 60, 2.0},
        {{1}, 2, 6.0},
        // Five minutes' window: older ends no longer count.
        {{10, 20, 400, 500, 550}, 600, 0.6},
        {{10, 20}, 600, -1},
    };
    for (const Case& c : cases) {
        // A fresh 300-second rate for each case, so ends never carry over between cases.
        StationRate rate(300);
        for (const double t : c.ends) {
            rate.Finished(t);
        }
        EXPECT_DOUBLE_EQ(rate.PerMinute(c.now), c.perMinute) << c.now;
    }
}

// Any non-empty noColor, even "no", turns colour off, while an empty or unset one does not. A term
// of "dumb" turns it off, and an unset term leaves it on.
TEST(StationScreen, ColourOnlyWhereWanted) {
    struct Case {
        const char* noColor;
        const char* term;
        bool colour;
    };
    const std::vector<Case> cases = {
        {nullptr, "xterm-256color", true}, {"", "xterm", true},      {"1", "xterm", false},
        {"no", "tmux-256color", false},    {nullptr, "dumb", false}, {nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ColourWanted(c.noColor, c.term), c.colour)
            << (c.noColor ? c.noColor : "(unset)") << " " << (c.term ? c.term : "(unset)");
    }
}

// Lines of a layout as text.
std::vector<std::string> Texts(const std::vector<ScreenLine>& lines) {
    // Used only to print a layout's lines when its line count is wrong.
    std::vector<std::string> texts;
    for (const ScreenLine& l : lines) {
        texts.push_back(l.text);
    }
    return texts;
}

// LayoutStation puts the head line first. When not every device fits, it ends with a line counting
// the hidden devices by phase. In the twelve-device cases, writing devices are kept first, then
// the latest finished (order 4), then waiting devices, and shown lines stay in port order.
TEST(StationScreen, LayoutFitsTheTerminal) {
    const StationHead head{"owners.csv", 1, 1, 2, 3.0, {}};
    std::vector<DeviceView> twelve;
    for (int i = 0; i < 12; ++i) {
        // 0, 5: in progress; 1..4: finished in the order 1, 2, 3, 4 (4 the latest);
        // the rest waiting.
        const std::string port = "tcp:" + std::to_string(46000 + i);
        if (i == 0 || i == 5) {
            twelve.push_back(Device(port, DevicePhase::Writing, 30));
        } else if (i <= 4) {
            twelve.push_back(Device(port, DevicePhase::Done, 100, static_cast<std::uint64_t>(i)));
        } else {
            twelve.push_back(Device(port, DevicePhase::Waiting, 0, 0, "waiting for the device"));
        }
    }
    const std::vector<DeviceView> three = {
        Device("tcp:46001", DevicePhase::Done, 100, 1),
        Device("tcp:46002", DevicePhase::Failed, 73, 2, "read-back mismatch at 0x004E20"),
        Device("tcp:46003", DevicePhase::Verifying, 60),
    };
    struct Case {
        const char* what;
        std::vector<DeviceView> devices;
        int columns;
        int rows;
        // The lines' first words (the port, or the start of the head or "more" line).
        std::vector<std::string> starts;
        std::vector<LineColour> colours;
    };
    using C = LineColour;
    // The reason line of a failed device has no port and is indented by the port's width plus two
    // (9 + 2 = 11), so its narrow form starts with spaces.
    const std::string failedBelow = "           failed: read-back mismatch at 0x004E20";
    const std::vector<Case> cases = {
        {"all fit, a failed device's reason below it",
         three,
         110,
         20,
         {"owners.csv:", "tcp:46001", "tcp:46002", failedBelow, "tcp:46003"},
         {C::Plain, C::Green, C::Red, C::Red, C::Plain}},
        {"exactly as many rows as lines and one to spare",
         three,
         110,
         6,
         {"owners.csv:", "tcp:46001", "tcp:46002", failedBelow, "tcp:46003"},
         {C::Plain, C::Green, C::Red, C::Red, C::Plain}},
        {"one row less: the failed one goes first, being finished earliest",
         three,
         110,
         5,
         {"owners.csv:", "tcp:46001", "tcp:46003", "\xE2\x80\xA6 1 more not shown: 1 failed"},
         {C::Plain, C::Green, C::Plain, C::Plain}},
        {"12 devices on 10 rows: in progress, then the latest finished, then waiting",
         twelve,
         80,
         10,
         {"owners.csv:", "tcp:46000", "tcp:46001", "tcp:46002", "tcp:46003", "tcp:46004",
          "tcp:46005", "tcp:46006", "\xE2\x80\xA6 5 more not shown: 5 waiting"},
         {}},
        {"12 devices on 6 rows: in progress, then the latest finished",
         twelve,
         80,
         6,
         {"owners.csv:", "tcp:46000", "tcp:46004", "tcp:46005",
          "\xE2\x80\xA6 9 more not shown: 6 waiting, 3 done"},
         {}},
        {"12 devices on 4 rows",
         twelve,
         80,
         4,
         {"owners.csv:", "tcp:46000",
          "\xE2\x80\xA6 11 more not shown: 6 waiting, 1 writing, 4 done"},
         {}},
        {"only the head line", three, 80, 2, {"owners.csv:"}, {}},
        {"no room at all", three, 80, 1, {}, {}},
        {"narrow",
         three,
         12,
         20,
         {"owners.csv\xE2\x80\xA6", "tcp:46001 \xE2\x80\xA6", "tcp:46002 \xE2\x80\xA6",
          "          \xE2\x80\xA6", "tcp:46003 \xE2\x80\xA6"},
         {}},
    };
    for (const Case& c : cases) {
        const std::vector<ScreenLine> lines = LayoutStation(head, c.devices, c.columns, c.rows);
        // An ASSERT ends the whole test, which keeps c.starts[i] below from being read past its
        // end.
        ASSERT_EQ(lines.size(), c.starts.size()) << c.what << "\n"
                                                 << testing::PrintToString(Texts(lines));
        // At least one terminal row is left free: with rows 1 nothing is drawn, and with rows 2
        // only the head line is drawn.
        EXPECT_LE(lines.size() + 1, static_cast<std::size_t>(std::max(c.rows, 1))) << c.what;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // rfind(prefix, 0) == 0 tests that the line starts with the prefix.
            EXPECT_EQ(lines[i].text.rfind(c.starts[i], 0), 0u)
                << c.what << ": line " << i << " is " << lines[i].text;
            // Each line leaves the terminal's last column unused; in the narrow case, 12 columns
            // allow "owners.csv" plus the mark, 11 columns.
            EXPECT_LE(DisplayColumns(lines[i].text), static_cast<std::size_t>(c.columns - 1))
                << c.what << ": " << lines[i].text;
            // Cases with no colours listed check only the text.
            if (!c.colours.empty()) {
                EXPECT_EQ(lines[i].colour, c.colours[i]) << c.what << ": line " << i;
            }
        }
    }
}

// The bar has 16 cells with percent × 16 / 100 of them filled, rounded down. So 25% fills 4, 73%
// fills 11 (11.68) and 100% fills 16. Failed and stopped devices get a second line, indented by
// the port's width plus two, here 7.
TEST(StationScreen, DeviceLinesSayPhaseBarAndWhatToDo) {
    struct Case {
        DeviceView device;
        std::vector<std::string> lines;
    };
    DeviceView waiting = Device("1-2.3", DevicePhase::Waiting, 0, 0, "waiting for the device");
    DeviceView writing = Device("1-2.3", DevicePhase::Writing, 25);
    writing.row = "row 2";
    writing.text = "ann";
    DeviceView done = writing;
    done.phase = DevicePhase::Done;
    done.percent = 100;
    DeviceView failed = writing;
    failed.phase = DevicePhase::Failed;
    failed.percent = 73;
    failed.note = "read-back mismatch at 0x004E20";
    DeviceView stopped = writing;
    stopped.phase = DevicePhase::Stopped;
    stopped.note = "nothing new (the write had not begun)";
    const std::vector<Case> cases = {
        {waiting, {"1-2.3  waiting   waiting for the device"}},
        {writing, {"1-2.3  row 2 \"ann\"  writing   [####------------]  25%   12s"}},
        {done,
         {"1-2.3  row 2 \"ann\"  done      [################] 100%   12s  done \xE2\x80\x94 "
          "unplug"}},
        {failed,
         {"1-2.3  row 2 \"ann\"  failed    [###########-----]  73%   12s",
          "       failed: read-back mismatch at 0x004E20 \xE2\x80\x94 unplug and plug in again to "
          "retry"}},
        {stopped,
         {"1-2.3  row 2 \"ann\"  stopped   [####------------]  25%   12s",
          "       stopped; it holds nothing new (the write had not begun)"}},
    };
    for (const Case& c : cases) {
        // The 11 is the width of `row 2 "ann"`. The waiting device has no row, so it gets 0, and
        // its phase follows the port after two spaces; 5 matches the length of "1-2.3".
        const std::size_t rowWidth = c.device.row.empty() ? 0 : 11;
        EXPECT_EQ(DeviceLines(c.device, 5, rowWidth), c.lines);
    }
}

}  // namespace
}  // namespace kestro::cli
