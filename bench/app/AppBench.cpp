// Figures of the running dialog: idle CPU over 30 s (or the seconds given) with no device and with
// the emulated device present, the time from closing the window (or from SIGTERM, during a write)
// to the end of the process, and the peak resident memory. Each run starts this program again as
// a child that shows the real dialog (the system's HID platform, the socket link pointed at the
// given port) and closes its window when a line arrives on its standard input. Nothing is
// asserted; the goals are printed beside the figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QProgressBar>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ColorFlag.h"
#include "app/KestroDlg.h"
#include "app/TerminationWatch.h"
#include "dialoglogic/ControlIds.h"
#include "support/RefusingPort.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- the child: the dialog itself --------------------------------------------------------

int RunChild(int argc, char** argv, std::uint16_t port, bool expectDevice) {
    QApplication app(argc, argv);
    // SIGTERM closes the dialog as it does in the program.
    kestro::app::CTerminationWatch termination;
    kestro::app::CKestroDlg::Seams seams;
    seams.socketPort = port;
    kestro::app::CKestroDlg dlg(seams);
    QObject::connect(&termination, &kestro::app::CTerminationWatch::Raised, &dlg,
                     [&dlg](int) { kestro::app::CTerminationWatch::CloseDialog(&dlg); });
    bool writing = false;
    QTimer progressWatch;
    // Reports "writing" once the write phase of a requested write is under way.
    QObject::connect(&progressWatch, &QTimer::timeout, &dlg, [&] {
        auto* bar = qobject_cast<QProgressBar*>(dlg.Control(kestro::dialog::IDC_PROGRESS));
        if (writing && bar != nullptr && bar->value() >= 5) {
            std::printf("writing\n");
            std::fflush(stdout);
            progressWatch.stop();
        }
    });
    // "u" on standard input clicks "Update ExImage"; any other byte closes the window, as its
    // close box does.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &dlg, [&] {
        char ch = 0;
        if (::read(STDIN_FILENO, &ch, 1) != 1) {
            input.setEnabled(false);
            return;
        }
        if (ch == 'u') {
            writing = true;
            progressWatch.start(50);
            if (auto* b =
                    qobject_cast<QAbstractButton*>(dlg.Control(kestro::dialog::IDC_BTN_UPDATE))) {
                b->click();
            }
            return;
        }
        if (ch == '\n') {
            return;
        }
        input.setEnabled(false);
        dlg.close();
    });
    // Reports once when the window is up and once when both lamps are green.
    QTimer watch;
    bool shown = false;
    QObject::connect(&watch, &QTimer::timeout, &dlg, [&] {
        if (!shown && dlg.isVisible()) {
            shown = true;
            std::printf("shown\n");
            std::fflush(stdout);
            if (!expectDevice) {
                watch.stop();  // nothing more to report; the idle figure stays the dialog's
                return;
            }
        }
        auto* usb =
            qobject_cast<kestro::app::CColorFlag*>(dlg.Control(kestro::dialog::IDC_FLAG_USBLINK));
        auto* dev =
            qobject_cast<kestro::app::CColorFlag*>(dlg.Control(kestro::dialog::IDC_FLAG_DEVICE));
        if (usb != nullptr && dev != nullptr && usb->m_color == kestro::dialog::FLAG_GREEN &&
            dev->m_color == kestro::dialog::FLAG_GREEN) {
            std::printf("device\n");
            std::fflush(stdout);
            watch.stop();
        }
    });
    watch.start(100);
    (void)dlg.DoModal();
    return 0;
}

// ---- the parent: measuring ---------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

Child Spawn(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    Child c;
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
        return c;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        c.pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    c.toChild = in[1];
    c.fromChild = out[0];
    return c;
}

// Reads lines from the child until one equals `want` or `ms` passed.
bool WaitForLine(int fd, const std::string& want, int ms, std::string* all = nullptr) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::string line;
    while (Clock::now() < end) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 100000};
        if (::select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) {
            continue;
        }
        char ch;
        if (::read(fd, &ch, 1) != 1) {
            return false;
        }
        if (all != nullptr) {
            all->push_back(ch);
        }
        if (ch == '\n') {
            if (line == want) {
                return true;
            }
            line.clear();
        } else {
            line.push_back(ch);
        }
    }
    return false;
}

// utime + stime from a stat file of /proc (a process or one of its threads), in clock ticks.
long long CpuTicksAt(const std::string& statPath) {
    std::ifstream f(statPath);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const auto close = s.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
        }
    }
    return utime + stime;
}

int ThreadsOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

long long CpuTicks(pid_t pid) {
    return CpuTicksAt("/proc/" + std::to_string(pid) + "/stat");
}

// Every thread of a process: its name and its utime + stime, in creation order (by id).
std::vector<std::pair<std::string, long long>> ThreadTicks(pid_t pid) {
    std::vector<std::pair<int, std::pair<std::string, long long>>> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const int tid = std::atoi(e.path().filename().c_str());
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found.push_back({tid, {name, CpuTicksAt((e.path() / "stat").string())}});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::string, long long>> out;
    for (auto& f : found) {
        out.push_back(f.second);
    }
    return out;
}

struct RunFigures {
    bool ok = false;
    double cpuPercent = 0;
    double closeMs = 0;
    long peakRssKb = 0;
    int threads = 0;
    std::string perThread;  // CPU of each thread over the idle time
};

// Asks the dialog to close its window (or sends it SIGTERM) and times it until the process has
// ended; takes its peak memory and exit status from the kernel's account of the finished
// process.
void CloseAndReap(Child& c, RunFigures& r, bool bySignal = false) {
    const auto closeStart = Clock::now();
    if (bySignal) {
        ::kill(c.pid, SIGTERM);
    } else {
        (void)!::write(c.toChild, "c\n", 2);
    }
    int status = 0;
    rusage usage{};
    ::wait4(c.pid, &status, 0, &usage);
    r.closeMs = std::chrono::duration<double, std::milli>(Clock::now() - closeStart).count();
    r.peakRssKb = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::close(c.toChild);
    ::close(c.fromChild);
}

// Starts the dialog, waits for its device, clicks "Update ExImage", and closes the window (or
// sends SIGTERM) once the write phase is under way.
RunFigures MeasureCloseDuringWrite(const std::string& self, std::uint16_t port, bool bySignal) {
    RunFigures r;
    Child c = Spawn({self, "--child", std::to_string(port), "device"});
    if (c.pid < 0) {
        return r;
    }
    std::string said;
    if (!WaitForLine(c.fromChild, "device", 30000, &said)) {
        std::fprintf(stderr, "no device for the write; the dialog said: %s\n", said.c_str());
        ::kill(c.pid, SIGTERM);
        ::waitpid(c.pid, nullptr, 0);
        return r;
    }
    (void)!::write(c.toChild, "u\n", 2);
    if (!WaitForLine(c.fromChild, "writing", 60000, &said)) {
        std::fprintf(stderr, "the write did not start; the dialog said: %s\n", said.c_str());
        ::kill(c.pid, SIGTERM);
        ::waitpid(c.pid, nullptr, 0);
        return r;
    }
    r.threads = ThreadsOf(c.pid);
    CloseAndReap(c, r, bySignal);
    return r;
}

RunFigures MeasureDialog(const std::string& self, std::uint16_t port, bool expectDevice,
                         int idleSeconds) {
    RunFigures r;
    Child c = Spawn({self, "--child", std::to_string(port), expectDevice ? "device" : "none"});
    if (c.pid < 0) {
        std::fprintf(stderr, "cannot start the dialog\n");
        return r;
    }
    std::string said;
    if (!WaitForLine(c.fromChild, "shown", 30000, &said) ||
        (expectDevice && !WaitForLine(c.fromChild, "device", 30000, &said))) {
        std::fprintf(stderr, "the dialog did not come up as expected; it said: %s\n", said.c_str());
        ::kill(c.pid, SIGTERM);
        ::waitpid(c.pid, nullptr, 0);
        return r;
    }
    // Let the start settle (the device watch, the first notices), then measure.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long long t0 = CpuTicks(c.pid);
    const auto before = ThreadTicks(c.pid);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long long t1 = CpuTicks(c.pid);
    const auto after = ThreadTicks(c.pid);
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    r.cpuPercent = 100.0 * static_cast<double>(t1 - t0) / ticksPerSecond / wall;
    // The threads the dialog starts have no name of their own; they come in the order the
    // dialog creates them: the worker at construction, then the poller, the HID reader and
    // the socket link at the start of the controller.
    static const char* const kOwn[] = {"user interface", "transfer worker", "poller", "HID reader",
                                       "socket link"};
    std::size_t own = 0;
    const std::string program = before.empty() ? std::string() : before.front().first;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        std::string label = before[i].first;
        if (label == program && own < std::size(kOwn)) {
            label = kOwn[own++];
        }
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s%s %.2f %%", r.perThread.empty() ? "" : ", ",
                      label.c_str(),
                      100.0 * static_cast<double>(after[i].second - before[i].second) /
                          ticksPerSecond / wall);
        r.perThread += buf;
    }
    r.threads = ThreadsOf(c.pid);

    CloseAndReap(c, r);
    return r;
}

// The port kestro-devsim reports on its first line, 0 when it says nothing within 20 s.
std::uint16_t ReadDevsimPort(int fd) {
    static const std::regex re("listening on 127\\.0\\.0\\.1:(\\d+)");
    const auto end = Clock::now() + std::chrono::seconds(20);
    std::string line;
    while (Clock::now() < end) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 100000};
        if (::select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) {
            continue;
        }
        char ch;
        if (::read(fd, &ch, 1) != 1) {
            return 0;
        }
        if (ch != '\n') {
            line.push_back(ch);
            continue;
        }
        std::smatch m;
        if (std::regex_search(line, m, re)) {
            return static_cast<std::uint16_t>(std::stoi(m[1]));
        }
        line.clear();
    }
    return 0;
}

void Print(const char* label, const RunFigures& r) {
    if (!r.ok) {
        std::printf("%-22s  run failed\n", label);
        return;
    }
    std::printf(
        "%-16s idle CPU %6.3f %% of one core   close-to-exit %7.1f ms   "
        "peak RSS %6.1f MB   threads %d\n",
        label, r.cpuPercent, r.closeMs, r.peakRssKb / 1024.0, r.threads);
    std::printf("%-16s   by thread: %s\n", "", r.perThread.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const bool expectDevice = argc >= 4 && std::strcmp(argv[3], "device") == 0;
        return RunChild(argc, argv, static_cast<std::uint16_t>(std::atoi(argv[2])), expectDevice);
    }
    int idleSeconds = 30;
    if (argc >= 2) {
        idleSeconds = std::max(1, std::atoi(argv[1]));
    }
    // The dialogs run with a home folder of their own, removed at the end, so a run writes
    // nothing into the home of whoever measures.
    std::string home =
        (std::filesystem::temp_directory_path() / "kestro-bench-home-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) {
        std::perror("cannot make a home folder for the dialogs");
        return 1;
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    struct RemoveHome {
        std::string path;
        ~RemoveHome() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeHome{home};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    const std::string self = "/proc/self/exe";
    char exe[4096] = {};
    const ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
    const std::string me = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : argv[0];

    std::printf("Kestro dialog, %d s idle per run, platform %s\n", idleSeconds,
                std::getenv("QT_QPA_PLATFORM") != nullptr ? std::getenv("QT_QPA_PLATFORM") : "xcb");
    std::printf(
        "goals: idle CPU <= 0.1 %% (no device) and <= 0.3 %% (device); "
        "close-to-exit <= 300 ms; SIGTERM-to-exit during a write <= 1000 ms; peak RSS <= 60 MB\n");

    kestro::test::RefusingPort nobody;
    const RunFigures none = MeasureDialog(me, nobody.Port(), false, idleSeconds);
    Print("no device", none);

    // The emulated device on a port of its own.
    Child devsim = Spawn({KESTRO_DEVSIM_PATH, "--port", "0"});
    const std::uint16_t port = devsim.pid > 0 ? ReadDevsimPort(devsim.fromChild) : 0;
    if (port == 0) {
        std::printf("%-22s  kestro-devsim did not start\n", "emulated device");
    } else {
        const RunFigures dev = MeasureDialog(me, port, true, idleSeconds);
        Print("emulated device", dev);
        const RunFigures mid = MeasureCloseDuringWrite(me, port, false);
        if (mid.ok) {
            std::printf("%-16s close-to-exit %7.1f ms   peak RSS %6.1f MB\n", "during a write",
                        mid.closeMs, mid.peakRssKb / 1024.0);
        } else {
            std::printf("%-16s run failed\n", "during a write");
        }
        const RunFigures term = MeasureCloseDuringWrite(me, port, true);
        if (term.ok) {
            std::printf("%-16s SIGTERM-to-exit %7.1f ms   peak RSS %6.1f MB\n", "during a write",
                        term.closeMs, term.peakRssKb / 1024.0);
        } else {
            std::printf("%-16s SIGTERM run failed\n", "during a write");
        }
    }
    if (devsim.pid > 0) {
        ::kill(devsim.pid, SIGTERM);
        ::waitpid(devsim.pid, nullptr, 0);
        ::close(devsim.toChild);
        ::close(devsim.fromChild);
    }
    return 0;
}
