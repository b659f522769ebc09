// The real `kestro` program on a real X server, driven the way a user drives it: Xvfb on a free
// display, kestro-devsim on a free port (the program is pointed there by
// KESTRO_TEST_BRIDGE_PORT), mouse and keyboard input through the X server with xdotool at the
// screen positions that the window's geometry and template 102 give, windows found by their
// titles, and the emulator's saved storage compared with the block the configuration makes.
// Exits with 77 (skipped) only when Xvfb cannot start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dialoglogic/ControlIds.h"
#include "dialoglogic/DialogTemplate.h"
#include "eximage/ConfigFile.h"
#include "eximage/ExImage.h"
#include "support/ExpectedBlock.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using namespace kestro;
using namespace kestro::dialog;
using Clock = std::chrono::steady_clock;

constexpr int SKIP_CODE = 77;

// Polls `done` every 50 ms until it holds or `ms` passed.
bool Eventually(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A child process: its output goes to a file, its environment is this one's with `extra` set.
// It inherits every descriptor that has no close-on-exec flag.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Kill(); }

    bool Start(const std::vector<std::string>& args, const std::filesystem::path& output,
               const std::map<std::string, std::string>& extra = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (extra.count(name) == 0) {
                env.push_back(entry);
            }
        }
        for (const auto& [name, value] : extra) {
            env.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> argsCopy = args;
        std::vector<char*> argv;
        for (std::string& a : argsCopy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        const int rc = posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    pid_t Pid() const { return m_pid; }
    bool Running() {
        if (m_pid < 0) {
            return false;
        }
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            m_status = status;
            return false;
        }
        return true;
    }
    void Signal(int signalNumber) {
        if (m_pid > 0) {
            ::kill(m_pid, signalNumber);
        }
    }
    // Waits up to `ms` for the end; its wait status, or nothing when it still runs.
    std::optional<int> Wait(int ms) {
        if (m_pid < 0) {
            return m_status;
        }
        if (!Eventually([this] { return !Running(); }, ms)) {
            return std::nullopt;
        }
        return m_status;
    }
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

bool ExitedWith(const std::optional<int>& status, int code) {
    return status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The virtual X server, shared by every test of this run.
struct Display {
    Child server;
    std::string name;  // ":N"
    std::filesystem::path log;
};
Display* g_display = nullptr;

// Starts Xvfb on a display it picks itself; empty when it cannot start. Without -noreset the
// server resets whenever its last client leaves (every xdotool call is a client), and a
// program that connects during the reset is refused.
std::string StartXvfb(Display& d, std::string& why) {
    int fds[2];
    if (::pipe(fds) != 0) {
        why = "no pipe";
        return {};
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const bool started =
        d.server.Start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                        "-nolisten", "tcp", "-dpi", "96", "-noreset"},
                       d.log);
    ::close(fds[1]);
    if (!started) {
        ::close(fds[0]);
        why = "Xvfb is not installed or cannot be run";
        return {};
    }
    std::string number;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            if (!d.server.Running()) {
                break;
            }
            continue;
        }
        char ch;
        if (::read(fds[0], &ch, 1) != 1) {
            break;
        }
        if (ch == '\n') {
            ::close(fds[0]);
            return ":" + number;
        }
        number.push_back(ch);
    }
    ::close(fds[0]);
    why = "Xvfb did not report a display: " + ReadText(d.log);
    d.server.Kill();
    return {};
}

// Runs a program and returns its standard output (empty on failure).
std::string Capture(const std::vector<std::string>& args, int* exitCode = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<std::string> argsCopy = args;
    std::vector<char*> argv;
    for (std::string& a : argsCopy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[512];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (exitCode != nullptr) {
            *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    } else if (exitCode != nullptr) {
        *exitCode = -1;
    }
    ::close(fds[0]);
    return out;
}

// xdotool on the test display.
std::string XDo(std::vector<std::string> args, int* exitCode = nullptr) {
    args.insert(args.begin(), "xdotool");
    return Capture(args, exitCode);
}

// The first window whose title matches the regular expression `title`, or empty.
std::string FindWindow(const std::string& title) {
    std::istringstream ids(XDo({"search", "--onlyvisible", "--name", title}));
    std::string id;
    ids >> id;
    return id;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> WindowGeometry(const std::string& id) {
    const std::string out = XDo({"getwindowgeometry", "--shell", id});
    Geometry g;
    int found = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") {
            g.x = value, ++found;
        } else if (key == "Y") {
            g.y = value, ++found;
        } else if (key == "WIDTH") {
            g.width = value, ++found;
        } else if (key == "HEIGHT") {
            g.height = value, ++found;
        }
    }
    if (found != 4) {
        return std::nullopt;
    }
    return g;
}

// a * b / c rounded to the nearest integer, as dialog units are converted.
int MulDiv(int a, int b, int c) {
    return (a * b + c / 2) / c;
}

// The base units of the dialog's font, recovered from the client size: the one pair for
// which template 102's size gives the window's size.
std::optional<std::pair<int, int>> BaseUnits(const Geometry& g) {
    const DialogTemplate& t = KestroDialogTemplate();
    std::optional<int> bx;
    std::optional<int> by;
    for (int b = 1; b < 64; ++b) {
        if (!bx && MulDiv(t.width, b, 4) == g.width) {
            bx = b;
        }
        if (!by && MulDiv(t.height, b, 8) == g.height) {
            by = b;
        }
    }
    if (!bx || !by) {
        return std::nullopt;
    }
    return std::make_pair(*bx, *by);
}

const ControlTemplate& TemplateOf(int id) {
    for (const ControlTemplate& c : KestroDialogTemplate().controls) {
        if (c.id == id) {
            return c;
        }
    }
    std::abort();
}

// `name`'s value in this environment with `more` appended (a later option wins).
std::string OptionsWith(const char* name, const std::string& more) {
    const char* given = std::getenv(name);
    std::string options = given != nullptr ? given : "";
    if (!options.empty()) {
        options += ":";
    }
    return options + more;
}

// The sanitizers' options for the program in the sanitizer build. The libraries of Qt's X11
// platform are not the program's: the session bus library keeps an allocation to the end,
// and the keyboard-map library hands strndup strings that end at their buffer's end without a
// terminating zero, which the strict string check (meant for the program's own strings)
// reports.
std::string AsanOptions() {
    return OptionsWith("ASAN_OPTIONS", "strict_string_checks=0");
}
std::string LsanOptions() {
    return OptionsWith("LSAN_OPTIONS", "suppressions=" KESTRO_X11_LSAN_SUPPRESSIONS);
}

// One run of the program with the emulated device.
class KestroX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_display, nullptr);
        m_home = m_dir / "home";
        std::filesystem::create_directories(m_home);
        m_storage = m_dir / "storage.bin";
        m_devsimLog = m_dir / "devsim.log";
    }

    void TearDown() override {
        m_kestro.Kill();
        m_devsim.Kill();
        if (HasFailure() || std::getenv("KESTRO_X11_SHOW_LOGS") != nullptr) {
            std::printf("--- kestro-devsim said:\n%s--- kestro said:\n%s",
                        ReadText(m_devsimLog).c_str(), ReadText(m_dir / "kestro.log").c_str());
        }
    }

    void StartDevsim() {
        ASSERT_TRUE(m_devsim.Start({KESTRO_DEVSIM_PATH, "-v", "--port", "0", "--storage",
                                    m_storage.string(), "--check-timing"},
                                   m_devsimLog));
        static const std::string said = "listening on 127.0.0.1:";
        std::string text;
        ASSERT_TRUE(Eventually(
            [&] {
                text = ReadText(m_devsimLog);
                const auto at = text.find(said);
                return at != std::string::npos &&
                       text.find(' ', at + said.size()) != std::string::npos;
            },
            20000))
            << text;
        m_port = std::atoi(text.c_str() + text.find(said) + said.size());
        ASSERT_GT(m_port, 0) << text;
    }

    // Ends the emulator with SIGTERM, which saves its storage. It ran with its timing checks:
    // no chunk write or status read of the program's jobs came before the device's chunk
    // pause or erase time was over.
    void StopDevsim() {
        m_devsim.Signal(SIGTERM);
        ASSERT_TRUE(ExitedWith(m_devsim.Wait(20000), 0)) << ReadText(m_devsimLog);
        const std::string log = ReadText(m_devsimLog);
        const std::size_t timing = log.rfind("timing: ");
        ASSERT_NE(timing, std::string::npos) << "the emulator reported no timing";
        EXPECT_EQ(log.compare(timing, 22, "timing: 0 violation(s)"), 0)
            << log.substr(timing, log.find('\n', timing) - timing);
    }

    // Starts the program, finds its window and the dialog units of its font.
    void StartKestro() {
        ASSERT_TRUE(m_kestro.Start({KESTRO_APP_PATH}, m_dir / "kestro.log",
                                   {{"DISPLAY", g_display->name},
                                    {"QT_QPA_PLATFORM", "xcb"},
                                    {"KESTRO_TEST_BRIDGE_PORT", std::to_string(m_port)},
                                    {"HOME", m_home.string()},
                                    {"XDG_CONFIG_HOME", (m_home / ".config").string()},
                                    {"XDG_CACHE_HOME", (m_home / ".cache").string()},
                                    {"XDG_DATA_HOME", (m_home / ".local/share").string()},
                                    {"ASAN_OPTIONS", AsanOptions()},
                                    {"LSAN_OPTIONS", LsanOptions()}}));
        ASSERT_TRUE(
            Eventually([&] { return !(m_window = FindWindow("^Kestro V1\\.0$")).empty(); }, 30000))
            << "the dialog did not appear";
        std::optional<Geometry> g;
        ASSERT_TRUE(Eventually([&] { return (g = WindowGeometry(m_window)).has_value(); }, 10000));
        m_geometry = *g;
        const auto units = BaseUnits(m_geometry);
        ASSERT_TRUE(units.has_value()) << "window " << m_geometry.width << "x" << m_geometry.height
                                       << " is not template 102's size in any font";
        m_baseX = units->first;
        m_baseY = units->second;
    }

    // Waits until the program has identified the device.
    void WaitForDevice() {
        ASSERT_TRUE(Eventually([&] { return DevsimSaid("identify:"); }, 30000));
    }

    bool DevsimSaid(const std::string& text) { return DevsimSaidSince(text, 0); }
    // Whether the emulator's log holds `text` after its first `from` bytes.
    bool DevsimSaidSince(const std::string& text, std::size_t from) {
        const std::string log = ReadText(m_devsimLog);
        return from <= log.size() && log.find(text, from) != std::string::npos;
    }

    // A left click through the X server at the centre of control `id`.
    void ClickControl(int id) {
        const ControlTemplate& c = TemplateOf(id);
        const int left = MulDiv(c.x, m_baseX, 4);
        const int top = MulDiv(c.y, m_baseY, 8);
        const int x = m_geometry.x + left + MulDiv(c.width, m_baseX, 4) / 2;
        const int y = m_geometry.y + top + MulDiv(c.height, m_baseY, 8) / 2;
        int rc = -1;
        XDo({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}, &rc);
        ASSERT_EQ(rc, 0) << "xdotool could not click";
    }

    void Type(const std::string& text) {
        int rc = -1;
        XDo({"type", "--delay", "20", text}, &rc);
        ASSERT_EQ(rc, 0);
    }

    void Key(const std::string& key) {
        int rc = -1;
        XDo({"key", "--clearmodifiers", key}, &rc);
        ASSERT_EQ(rc, 0);
    }

    // Clicks "Update ExImage" until the device reports an erase. A click that came before
    // the dialog enabled the button is clicked again; a job that started shows its erase
    // within its 3-second start pause and a little more.
    void StartWriteByMouse() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::size_t from = ReadText(m_devsimLog).size();
            ClickControl(IDC_BTN_UPDATE);
            if (Eventually([&] { return DevsimSaidSince("erase block", from); }, 8000)) {
                return;
            }
        }
        FAIL() << "no write started";
    }

    // A write by mouse to its result box, which must be the success box "更新成功": the
    // emulator read every one of the block's 1307 chunks back and then got the finish command
    // (a job that fails stops reading at the first chunk that differs, or earlier), and the
    // storage the callers compare holds the block.
    void WriteByMouse() {
        const std::size_t from = ReadText(m_devsimLog).size();
        ASSERT_NO_FATAL_FAILURE(StartWriteByMouse());
        ASSERT_NO_FATAL_FAILURE(CloseResultBox());
        const std::string log = ReadText(m_devsimLog).substr(from);
        const std::size_t readBack = log.find("read chunks from 0x000000");
        ASSERT_NE(readBack, std::string::npos) << log.substr(0, 4000);
        std::size_t reads = 0;
        std::size_t at = readBack;
        while ((at = log.find("  read code 3 len 32 ", at + 1)) != std::string::npos) {
            ++reads;
        }
        EXPECT_EQ(reads, 1307u) << "every chunk read back";
        EXPECT_NE(log.find("\nfinish\n", log.rfind("  read code 3 len 32 ")), std::string::npos)
            << "the finish command after the read-back";
    }

    // Waits until the X server gives the keyboard to `window`, as the program asks for a
    // window it opens. Keys typed before would reach the window under it.
    bool WaitForKeyboard(const std::string& window) {
        return Eventually(
            [&] {
                std::istringstream out(XDo({"getwindowfocus"}));
                std::string focused;
                out >> focused;
                return focused == window;
            },
            20000);
    }

    // Waits for the result box (its title is the program's name), closes it with Enter.
    void CloseResultBox() {
        std::string box;
        ASSERT_TRUE(Eventually([&] { return !(box = FindWindow("^kestro$")).empty(); }, 120000))
            << "no result box";
        ASSERT_TRUE(WaitForKeyboard(box)) << "the result box did not get the keyboard";
        Key("Return");
        ASSERT_TRUE(Eventually([&] { return FindWindow("^kestro$").empty(); }, 10000))
            << "the result box stayed";
    }

    std::vector<unsigned char> SavedStorage() {
        const std::string s = ReadText(m_storage);
        return std::vector<unsigned char>(s.begin(), s.end());
    }

    // The storage holds the block for these settings, as the test builds it from the
    // record's bytes and the block's layout.
    void ExpectStorageHolds(const ExImageConfig& config) {
        const std::vector<std::uint8_t> expected = test::ExpectedBlockFromElg(
            std::vector<std::uint8_t>(config.bytes, config.bytes + CONFIG_SIZE));
        const auto saved = SavedStorage();
        ASSERT_GE(saved.size(), EXIMAGE_SIZE);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), saved.begin()))
            << "the device's storage does not hold the block";
    }

    test::TempDir m_dir;
    std::filesystem::path m_home;
    std::filesystem::path m_storage;
    std::filesystem::path m_devsimLog;
    Child m_devsim;
    Child m_kestro;
    int m_port = 0;
    std::string m_window;
    Geometry m_geometry;
    int m_baseX = 0;
    int m_baseY = 0;
};

TEST_F(KestroX11Test, ModifyConfigByMouseEntersEditModeThenSaveAndUpdate) {
    ASSERT_NO_FATAL_FAILURE(StartDevsim());
    ASSERT_NO_FATAL_FAILURE(StartKestro());
    ASSERT_NO_FATAL_FAILURE(WaitForDevice());
    // "Modify Config": edit mode enables the owner-text field, which then takes typed text,
    // and the same button, now "Save Config", asks for the file to save.
    ASSERT_NO_FATAL_FAILURE(ClickControl(IDC_BTN_MODIFY_CONFIG));
    ASSERT_NO_FATAL_FAILURE(ClickControl(IDC_EDIT_EMAIL));
    ASSERT_TRUE(WaitForKeyboard(m_window)) << "the dialog did not get the keyboard";
    ASSERT_NO_FATAL_FAILURE(Type("owner@example.com"));
    ASSERT_NO_FATAL_FAILURE(ClickControl(IDC_BTN_MODIFY_CONFIG));
    std::string fileDialog;
    ASSERT_TRUE(
        Eventually([&] { return !(fileDialog = FindWindow("^Select File$")).empty(); }, 20000))
        << "no file dialog to save";
    const auto saved = m_dir / "typed.elg";
    ASSERT_TRUE(WaitForKeyboard(fileDialog)) << "the file dialog did not get the keyboard";
    ASSERT_NO_FATAL_FAILURE(Key("ctrl+a"));
    ASSERT_NO_FATAL_FAILURE(Type(saved.string()));
    ASSERT_NO_FATAL_FAILURE(Key("Return"));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(saved); }, 20000))
        << "nothing saved";
    ASSERT_TRUE(Eventually([&] { return FindWindow("^Select File$").empty(); }, 10000));
    ExImageConfig config;
    ASSERT_TRUE(
        Eventually([&] { return LoadConfigFile(saved, config) == LoadResult::LoadOk; }, 10000));
    EXPECT_EQ(DecodeOwnerText(config), u"owner@example.com");

    // Edit mode has been left: the write goes ahead with the saved settings.
    ASSERT_NO_FATAL_FAILURE(WriteByMouse());
    m_kestro.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(m_kestro.Wait(20000), 0));
    ASSERT_NO_FATAL_FAILURE(StopDevsim());
    ExpectStorageHolds(config);
}

TEST_F(KestroX11Test, SigtermDuringAWriteEndsTheJobWithFinishAndExitsZero) {
    ASSERT_NO_FATAL_FAILURE(StartDevsim());
    ASSERT_NO_FATAL_FAILURE(StartKestro());
    ASSERT_NO_FATAL_FAILURE(WaitForDevice());
    ASSERT_NO_FATAL_FAILURE(StartWriteByMouse());
    ASSERT_TRUE(Eventually([&] { return DevsimSaid("write chunks from"); }, 20000));
    const std::size_t before = ReadText(m_devsimLog).size();
    m_kestro.Signal(SIGTERM);
    // Only a hang reaches the 20 s; the time the program takes is a figure of the dialog's
    // benchmark (bench/app).
    ASSERT_TRUE(ExitedWith(m_kestro.Wait(20000), 0)) << "not a clean exit";
    // The job ended with the finish command, before the read-back ever began.
    EXPECT_TRUE(DevsimSaidSince("finish", before)) << ReadText(m_devsimLog);
    EXPECT_FALSE(DevsimSaid("read chunks from"));

    // The device serves the next run, whose write succeeds.
    const std::size_t ended = ReadText(m_devsimLog).size();
    ASSERT_NO_FATAL_FAILURE(StartKestro());
    ASSERT_TRUE(Eventually([&] { return DevsimSaidSince("identify:", ended); }, 30000));
    ASSERT_NO_FATAL_FAILURE(WriteByMouse());
    m_kestro.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(m_kestro.Wait(20000), 0));
    ASSERT_NO_FATAL_FAILURE(StopDevsim());
    // The dialog starts with a zeroed configuration; its block replaced the broken-off one.
    ExImageConfig zero{};
    ExpectStorageHolds(zero);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    test::TempDir dir;
    Display display;
    display.log = dir / "xvfb.log";
    std::string why;
    display.name = StartXvfb(display, why);
    if (display.name.empty()) {
        std::printf("SKIPPED: the X server for the end-to-end test cannot start (%s)\n",
                    why.c_str());
        return SKIP_CODE;
    }
    ::setenv("DISPLAY", display.name.c_str(), 1);
    int rc = -1;
    XDo({"version"}, &rc);
    if (rc != 0) {
        std::printf("xdotool cannot be run (package xdotool, scripts/deps.sh)\n");
        display.server.Kill();
        return 1;
    }
    g_display = &display;
    const int result = RUN_ALL_TESTS();
    display.server.Signal(SIGTERM);
    if (!display.server.Wait(10000)) {
        display.server.Kill();
    }
    return result;
}
