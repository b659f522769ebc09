// The station's terminal view in a real terminal: kestro-cli station runs in tmux (its own
// server and socket, a fixed size, TERM of tmux, a home of its own) against kestro-devsim
// bridges, and the screen is read back with capture-pane, with its escape sequences where the
// colours matter. Waits on the screen's contents are bounded only against a hang.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliTestSupport.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

// Where a wait gives up: only a hang gets there.
constexpr auto HANG = 60s;

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::filesystem::path p = std::filesystem::path(dir) / name;
        if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) {
            return p.string();
        }
    }
    return "";
}

// Columns of a line as the terminal shows it (UTF-8: a column per character).
std::size_t Columns(const std::string& line) {
    std::size_t n = 0;
    for (const char c : line) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return n;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) {
        lines.pop_back();
    }
    return lines;
}

std::string Shown(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += "|" + l + "\n";
    }
    return text;
}

class StationTmuxTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        tmux = FindProgram("tmux");
        ASSERT_FALSE(tmux.empty()) << "tmux is missing (scripts/deps.sh installs it)";
        socket = (dir / "tmux.sock").string();
        std::ofstream conf(Path("tmux.conf"));
        // The pane stays after the station ends (its summary and exit status are read), all
        // its rows are the station's, and the terminal is tmux's own.
        conf << "set -g remain-on-exit on\nset -g status off\n"
                "set -g default-terminal tmux-256color\nset -g history-limit 1000\n";
    }

    void TearDown() override {
        if (started) {
            Tmux({"kill-server"});
        }
    }

    RunResult Tmux(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-S", socket, "-f", Path("tmux.conf")};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess p(tmux, all, dir / "home", false, {{"LANG", "C.UTF-8"}});
        return p.Wait(30s);
    }

    // Starts the station in a pane of `columns` × `rows`; `env` goes before the command.
    void Start(const std::string& env, const std::string& args, int columns, int rows) {
        // The shell catches SIGINT (the station gets it as its own default) and says the
        // station's exit code when it ends.
        const std::string command = "cd '" + dir.Path().string() + "' && trap true INT; env " +
                                    env + " '" + CliPath() + "' --link socket station " + args +
                                    "; echo \"station exit $?\"";
        const RunResult r = Tmux({"new-session", "-d", "-s", "desk", "-x", std::to_string(columns),
                                  "-y", std::to_string(rows), command});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        started = true;
    }

    // The visible screen (with `escapes`, its SGR sequences too), trailing blank lines left.
    std::vector<std::string> Screen(bool escapes = false) {
        std::vector<std::string> args = {"capture-pane", "-p", "-t", "desk"};
        if (escapes) {
            args.push_back("-e");
        }
        return Lines(Tmux(args).out);
    }

    std::string Format(const std::string& format) {
        std::string out = Tmux({"display-message", "-p", "-t", "desk", format}).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        return out;
    }

    // Waits (bounded against a hang) until the screen satisfies `ok`; the last screen.
    std::vector<std::string> WaitForScreen(
        const std::function<bool(const std::vector<std::string>&)>& ok) {
        const auto end = std::chrono::steady_clock::now() + HANG;
        std::vector<std::string> screen = Screen();
        while (!ok(screen) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            screen = Screen();
        }
        return screen;
    }

    // Waits for the station's end and returns its exit code as the shell said it.
    std::string WaitForExit() {
        const auto end = std::chrono::steady_clock::now() + HANG;
        std::smatch m;
        for (;;) {
            const std::string text =
                Tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "desk"}).out;
            if (std::regex_search(text, m, std::regex("station exit ([0-9]+)"))) {
                return m[1];
            }
            if (std::chrono::steady_clock::now() > end) {
                return "(no end)";
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    void WriteList(const std::vector<std::string>& texts) {
        std::ofstream list(Path("owners.csv"));
        list << "text,font\n";
        for (const std::string& t : texts) {
            list << t << ",20\n";
        }
    }

    std::string tmux;
    std::string socket;
    bool started = false;
};

// The foreground colour (30 to 37, 39 the default) of each line's first visible character, as
// capture-pane -e gives the screen: an SGR sequence is sent only where the colour changes, so
// a line goes on in the colour the line before ended in.
std::vector<int> Foregrounds(const std::vector<std::string>& lines) {
    std::vector<int> colours;
    int colour = 39;
    for (const std::string& line : lines) {
        int first = -1;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
                std::size_t j = i + 2;
                std::string params;
                while (j < line.size() && line[j] != 'm' && j - i < 40) {
                    params += line[j++];
                }
                std::stringstream in(params);
                for (std::string p; std::getline(in, p, ';');) {
                    const int n = p.empty() ? 0 : std::atoi(p.c_str());
                    if (n == 0 || n == 39) {
                        colour = 39;
                    } else if (n >= 30 && n <= 37) {
                        colour = n;
                    }
                }
                i = j;
            } else if (line[i] != ' ' && first < 0) {
                first = colour;
            }
        }
        colours.push_back(first < 0 ? colour : first);
    }
    return colours;
}

// The line of `port` on `screen`, and its index; -1 when there is none.
int LineOf(const std::vector<std::string>& screen, const std::string& port) {
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i].rfind("tcp:" + port + " ", 0) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Three bridges at a 110 × 20 desk: one is written, one fails on read-back, one is slow and
// still writing. The head line's counts, each device's line, the failed device's reason and
// advice, the colours and the bell; then a resize to 60 columns, and Ctrl+C.
TEST_F(StationTmuxTest, ThreeDevicesOneFailsResizeAndCtrlC) {
    const std::vector<std::string> texts = {"ann@example.org",
                                            "b\xC3\xB6"
                                            "b@ex\xC3\xA4mple.org",
                                            "cy@example.org", "dee@example.org"};
    WriteList(texts);
    std::vector<std::string> flip = FastDevice();
    flip.insert(flip.end(), {"--flip-byte-at", "0x4E20"});
    DevSim good(dir.Path() / "good", FastDevice());
    DevSim bad(dir.Path() / "bad", flip);
    // A pause of 100 ms after each chunk: the write lasts minutes, and is stopped long before.
    DevSim slow(dir.Path() / "slow",
                {"--chunk-pause", "100", "--erase-time", "0", "--busy-reads", "0"});
    ASSERT_TRUE(good.Ok() && bad.Ok() && slow.Ok());
    Start("-u NO_COLOR",
          "--list owners.csv --bell --port " + good.PortText() + "," + bad.PortText() + "," +
              slow.PortText(),
          110, 20);

    const auto settled = [&](const std::vector<std::string>& s) {
        const int slowLine = LineOf(s, slow.PortText());
        return !s.empty() && s[0].find("1 done, 1 failed, 2 left") != std::string::npos &&
               slowLine >= 0 &&
               s[static_cast<std::size_t>(slowLine)].find("writing") != std::string::npos;
    };
    const std::vector<std::string> screen = WaitForScreen(settled);
    ASSERT_TRUE(settled(screen)) << Shown(screen);

    // The head line: the list, the counts, the rate and the time left at that rate.
    EXPECT_TRUE(std::regex_match(
        screen[0],
        std::regex(
            R"(owners\.csv: 1 done, 1 failed, 2 left \| [0-9]+\.[0-9]/min \| [0-9]+:[0-9]{2} left *)")))
        << screen[0];
    // The devices' lines: phase, bar and percentage, seconds; the row and its owner text
    // (Latin-1 letters shown as such).
    const int goodLine = LineOf(screen, good.PortText());
    const int badLine = LineOf(screen, bad.PortText());
    const int slowLine = LineOf(screen, slow.PortText());
    ASSERT_TRUE(goodLine > 0 && badLine > 0 && slowLine > 0) << Shown(screen);
    ASSERT_EQ(screen.size(), 5u) << "a head line, three devices, the failed one's reason"
                                 << Shown(screen);
    const std::string rowText = R"(row [2-5] "[^"]+" +)";
    const std::string seconds = R"( +[0-9]+s)";
    EXPECT_TRUE(std::regex_match(
        screen[goodLine],
        std::regex("tcp:" + good.PortText() + " +" + rowText + R"(done +\[#{16}\] 100%)" + seconds +
                   "  done \xE2\x80\x94 unplug *")))
        << screen[goodLine];
    EXPECT_TRUE(std::regex_match(screen[badLine],
                                 std::regex("tcp:" + bad.PortText() + " +" + rowText +
                                            R"(failed +\[#*-*\] +[0-9]+%)" + seconds + " *")))
        << screen[badLine];
    ASSERT_LT(badLine + 1, static_cast<int>(screen.size()));
    EXPECT_TRUE(std::regex_match(screen[badLine + 1],
                                 std::regex(" +failed: read-back mismatch at 0x004E20 \xE2\x80\x94 "
                                            "unplug and plug in again to retry *")))
        << screen[badLine + 1];
    EXPECT_TRUE(std::regex_match(screen[slowLine],
                                 std::regex("tcp:" + slow.PortText() + " +" + rowText +
                                            R"(writing +\[#*-*\] +[0-9]+%)" + seconds + " *")))
        << screen[slowLine];
    std::string all;
    for (const std::string& l : screen) {
        all += l + "\n";
    }
    EXPECT_NE(all.find("\"b\xC3\xB6"
                       "b@ex\xC3\xA4mple.org\""),
              std::string::npos)
        << all;

    // Colours: done green, the failed device's two lines red, the one in progress plain.
    const std::vector<std::string> sgr = Screen(true);
    ASSERT_EQ(sgr.size(), screen.size()) << Shown(sgr);
    const std::vector<int> colours = Foregrounds(sgr);
    EXPECT_EQ(colours[0], 39) << Shown(sgr);
    EXPECT_EQ(colours[goodLine], 32) << Shown(sgr);
    EXPECT_EQ(colours[badLine], 31) << Shown(sgr);
    EXPECT_EQ(colours[badLine + 1], 31) << Shown(sgr);
    EXPECT_EQ(colours[slowLine], 39) << Shown(sgr);
    // --bell rang for the failure; nothing has scrolled off the top.
    EXPECT_EQ(Format("#{window_bell_flag}"), "1");
    EXPECT_EQ(Format("#{history_size}"), "0");

    // 60 columns: every line is cut to fit (the last column is left free), none wraps, and
    // the lines stay where they were.
    ASSERT_EQ(Tmux({"resize-window", "-t", "desk", "-x", "60", "-y", "20"}).exitCode, 0);
    const auto narrow = [](const std::vector<std::string>& s) {
        if (s.empty()) {
            return false;
        }
        for (const std::string& l : s) {
            if (Columns(l) > 59) {
                return false;
            }
        }
        return true;
    };
    const std::vector<std::string> cut = WaitForScreen(narrow);
    EXPECT_TRUE(narrow(cut)) << Shown(cut);
    ASSERT_EQ(cut.size(), screen.size()) << Shown(cut);
    for (std::size_t i = 0; i < cut.size(); ++i) {
        EXPECT_EQ(cut[i].substr(0, 12), screen[i].substr(0, 12)) << Shown(cut);
    }
    EXPECT_EQ(cut[0].rfind("owners.csv: 1 done, 1 failed, 2 left", 0), 0u) << cut[0];

    // Ctrl+C: the slow device is stopped, and the summary says what it holds now.
    ASSERT_EQ(Tmux({"send-keys", "-t", "desk", "C-c"}).exitCode, 0);
    EXPECT_EQ(WaitForExit(), "130");
    const std::string end = Tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "desk"}).out;
    EXPECT_NE(end.find("station: 1 done, 1 failed, 1 interrupted, 1 of 4 list rows left"),
              std::string::npos)
        << end;
    EXPECT_TRUE(std::regex_search(
        end,
        std::regex("  tcp:" + slow.PortText() +
                   R"( row [2-5]: interrupted: stopped; it holds an incomplete ExImage )"
                   R"(\(about [0-9]+ of 41800 bytes written\), which the next write replaces)")))
        << end;
}

// Twelve bridges in a 10-row pane, NO_COLOR set: the view keeps to the rows (nothing scrolls
// into the history), says how many devices it leaves out, and sends no colour.
TEST_F(StationTmuxTest, MoreDevicesThanRowsNeverScroll) {
    std::vector<std::string> texts;
    for (int i = 0; i < 12; ++i) {
        texts.push_back("owner" + std::to_string(i) + "@example.org");
    }
    WriteList(texts);
    std::vector<std::unique_ptr<DevSim>> sims;
    std::string ports;
    for (int i = 0; i < 12; ++i) {
        sims.push_back(
            std::make_unique<DevSim>(dir.Path() / ("sim" + std::to_string(i)), FastDevice()));
        ASSERT_TRUE(sims.back()->Ok());
        ports += (ports.empty() ? "" : ",") + sims.back()->PortText();
    }
    // Four writes at a time, to spare a busy machine. The test is about the drawing: a write
    // that fails on a loaded machine (a bridge's reply past its window) takes two lines, and
    // the drawing must fit all the same.
    Start("NO_COLOR=1", "--list owners.csv --parallel 4 --port " + ports, 100, 10);
    const auto allEnded = [](const std::vector<std::string>& s) {
        return !s.empty() && s[0].find(" failed, 0 left") != std::string::npos;
    };
    std::vector<std::string> screen = WaitForScreen(allEnded);
    ASSERT_TRUE(allEnded(screen)) << Shown(screen);
    // The drawing is redrawn a few times more while the screen is read; it never scrolls.
    screen = Screen();
    EXPECT_EQ(screen.size(), 9u) << Shown(screen);
    EXPECT_EQ(Format("#{history_size}"), "0");
    std::size_t devicesShown = 0;
    for (std::size_t i = 1; i + 1 < screen.size(); ++i) {
        if (screen[i].rfind("tcp:", 0) == 0) {
            ++devicesShown;
            EXPECT_TRUE(screen[i].find("done \xE2\x80\x94 unplug") != std::string::npos ||
                        screen[i].find(" failed ") != std::string::npos)
                << screen[i];
        } else {
            // The second line of a failed device: its reason and what to do.
            EXPECT_EQ(screen[i].rfind("           failed: ", 0), 0u) << Shown(screen);
        }
    }
    const std::string more =
        "\xE2\x80\xA6 " + std::to_string(12 - devicesShown) + " more not shown: ";
    EXPECT_EQ(screen.back().rfind(more, 0), 0u) << Shown(screen);
    for (const std::string& l : Screen(true)) {
        EXPECT_EQ(l.find("\033["), std::string::npos) << l;
    }
    ASSERT_EQ(Tmux({"send-keys", "-t", "desk", "C-c"}).exitCode, 0);
    EXPECT_EQ(WaitForExit(), "130");
}

// A terminal that cannot move its cursor (TERM=dumb) gets the plain lines of a pipe, without
// any escape sequence.
TEST_F(StationTmuxTest, DumbTerminalGetsPlainLines) {
    WriteList({"ann@example.org"});
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    ChildProcess station(CliPath(),
                         {"--link", "socket", "station", "--list", Path("owners.csv"), "--port",
                          sim.PortText(), "--once"},
                         dir / "home", true, {{"TERM", "dumb"}, {"NO_COLOR", ""}});
    const RunResult r = station.Wait(HANG);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    const std::string label = "tcp:" + sim.PortText() + " (127.0.0.1:" + sim.PortText() + "): ";
    EXPECT_NE(r.out.find(label + "row 2 \"ann@example.org\": writing\r\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(label + "row 2 \"ann@example.org\": done, written and verified\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kestro::test
