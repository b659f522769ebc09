// kestro-devsim as a separate process: started on a free port, spoken to over TCP, stopped
// with a signal; its storage file, its output and its exit codes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DevSimClients.h"
#include "devsim/TcpFrontEnd.h"
#include "support/TempDir.h"

// Passed to posix_spawn so that the child gets the test's own environment.
extern char** environ;

namespace kestro::devsim {
namespace {

using test::Bytes;
using namespace std::chrono_literals;

// Generous limits: they only catch a program that hangs.
constexpr auto START_WAIT = 20s;
constexpr auto EXIT_WAIT = 20s;

// Runs the program as a child with stdout and stderr on pipes and collects both into strings.
// Start must come first; WaitForLine and Finish drain the pipes while they wait, and the
// destructor kills and reaps a child that Finish never reaped.
class DevSimProcess {
public:
    // m_pid stays positive only until Finish reaps the child, so this kill reaches only a child
    // still left over.
    ~DevSimProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);  // only after a failed test: our own child, by its id
            ::waitpid(m_pid, nullptr, 0);
        }
        CloseFd(m_out);
        CloseFd(m_err);
    }

    bool Start(const std::vector<std::string>& args) {
        int out[2], err[2];
        // O_CLOEXEC keeps the pipe ends out of the child; the dup2 file actions give it plain
        // copies on fds 1 and 2, which do not carry the close-on-exec flag.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // argv[0] is the program path itself, followed by the test's arguments.
        std::vector<std::string> all = {KESTRO_DEVSIM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            // Since C++17, std::string::data() gives a writable char*; `all` must outlive the
            // posix_spawn call that reads these pointers.
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int rc =
            posix_spawn(&m_pid, KESTRO_DEVSIM_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The read ends are kept even when the spawn failed, so the destructor still closes them.
        m_out = out[0];
        m_err = err[0];
        // Resetting m_pid to -1 on failure keeps the destructor and Finish from acting on a pid
        // that was never started.
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    // Reads output until a line of stdout contains `prefix`; the rest of that line after it,
    // or "" when the program ended or the time ran out first.
    std::string WaitForLine(const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + START_WAIT;
        std::size_t scanned = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t end;
            while ((end = m_stdout.find('\n', scanned)) != std::string::npos) {
                const std::string line = m_stdout.substr(scanned, end - scanned);
                scanned = end + 1;
                const std::size_t at = line.find(prefix);
                if (at != std::string::npos) {
                    return line.substr(at + prefix.size());
                }
            }
            // Pump returns false once both pipes are at their end, so no further line can arrive.
            if (!Pump(100ms)) {
                break;
            }
        }
        return "";
    }

    // Sends a signal (0: none) and waits for the exit; the exit code, or -1 on a crash or hang.
    int Finish(int signal) {
        if (m_pid <= 0) {
            return -1;
        }
        if (signal != 0) {
            ::kill(m_pid, signal);
        }
        const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT;
        // The loop has no body: Pump does the reading, and the loop ends at end of output or at
        // the deadline.
        while (Pump(100ms) && std::chrono::steady_clock::now() < deadline) {
        }
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                // A child ended by a signal also gives -1, so 0 means the program caught the
                // signal and exited normally.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    const std::string& Out() const { return m_stdout; }
    const std::string& Err() const { return m_stderr; }

private:
    static void CloseFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Takes what is there on both pipes; false once both are at their end.
    bool Pump(std::chrono::milliseconds wait) {
        // poll ignores entries with a negative fd, so a pipe that has already closed stays in the
        // array harmlessly.
        pollfd p[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (m_out < 0 && m_err < 0) {
            return false;
        }
        // A timeout or a poll error both return true: the caller keeps waiting until its own
        // deadline.
        if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) {
            return true;
        }
        char buf[4096];
        int* fds[2] = {&m_out, &m_err};
        std::string* texts[2] = {&m_stdout, &m_stderr};
        for (int i = 0; i < 2; ++i) {
            if (*fds[i] >= 0 && p[i].revents != 0) {
                ssize_t n = ::read(*fds[i], buf, sizeof buf);
                if (n > 0) {
                    texts[i]->append(buf, static_cast<std::size_t>(n));
                } else {
                    // A read of 0 (end of file) or an error closes that pipe; once both are
                    // closed, Pump returns false.
                    CloseFd(*fds[i]);
                }
            }
        }
        return m_out >= 0 || m_err >= 0;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_stdout;
    std::string m_stderr;
};

const std::string LISTENING = "listening on 127.0.0.1:";

// Returns 0 for any failure, which the tests treat as "no port". For example, rest "41234 (storage
// ...)" gives digits "41234". The five-digit limit keeps stoul from overflowing, and 65535 is the
// largest port, so "99999" is rejected as well.
std::uint16_t StartAndGetPort(DevSimProcess& p, const std::vector<std::string>& args) {
    if (!p.Start(args)) {
        return 0;
    }
    // The port is the number that follows, up to the next space.
    const std::string rest = p.WaitForLine(LISTENING);
    const std::string digits = rest.substr(0, rest.find(' '));
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const unsigned long port = std::stoul(digits);
    return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

TEST(DevSimProgram, ServesOverTcpAndSavesTheStorageOnSigterm) {
    kestro::test::TempDir dir;
    const auto file = dir / "device.bin";
    DevSimProcess p;
    // Port 0 lets the program pick a free port, which it then prints on its listening line.
    const std::uint16_t port = StartAndGetPort(p, {"--port", "0", "--storage", file.string()});
    ASSERT_NE(port, 0) << p.Out() << p.Err();
    // A missing storage file is created at once, erased.
    EXPECT_EQ(kestro::test::ReadBytes(file), std::vector<unsigned char>(65536, 0xFF));

    Bytes data(32);
    for (int i = 0; i < 32; ++i) {
        data[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    {
        test::TcpTestClient c;
        ASSERT_TRUE(c.Connect(port));
        EXPECT_EQ(c.Identity(), (Bytes{0x00, 0x03, 0x04, 0x00, 0x81, 0x02, 0x03}));
        ASSERT_TRUE(c.SetAddress(0x40));
        // The block is erased before the chunk is written at 0x40.
        ASSERT_TRUE(c.EraseBlock());
        ASSERT_TRUE(c.WriteChunk(0x40, data));
        EXPECT_EQ(c.ReadChunk(0x40), data);
    }
    EXPECT_EQ(p.Finish(SIGTERM), 0) << p.Out() << p.Err();

    auto saved = kestro::test::ReadBytes(file);
    ASSERT_EQ(saved.size(), 65536u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), saved.begin() + 0x40));
    // 0x3F is the byte just before the 32-byte chunk and 0x60 = 0x40 + 0x20 the byte just after
    // it; both still being 0xFF shows the write stayed inside its range.
    EXPECT_EQ(saved[0x3F], 0xFF);
    EXPECT_EQ(saved[0x60], 0xFF);
    // Each of these lines must appear in stdout without -v, covering connect, the storage actions,
    // disconnect, shutdown and the save.
    for (const char* line : {"connected: 127.0.0.1:", "identify: type 3", "erase block 0x000000",
                             "write chunks from 0x000040", "read chunks from 0x000040",
                             "disconnected: 127.0.0.1:", "stopping", "storage saved to"}) {
        EXPECT_NE(p.Out().find(line), std::string::npos) << line << "\n" << p.Out();
    }
    // Per-packet lines only with -v.
    EXPECT_EQ(p.Out().find("write code 3"), std::string::npos);
}

TEST(DevSimProgram, LoadsTheStorageFileAndStopsOnCtrlC) {
    kestro::test::TempDir dir;
    const auto file = dir / "device.bin";
    std::vector<unsigned char> content(8192);
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<unsigned char>(i * 7);
    }
    kestro::test::WriteBytes(file, content);
    DevSimProcess p;
    const std::uint16_t port =
        StartAndGetPort(p, {"--port=0", "--storage", file.string(), "--storage-size", "8K", "-v",
                            "--type", "5", "--ready-bit-clear"});
    ASSERT_NE(port, 0) << p.Out() << p.Err();
    {
        test::TcpTestClient c;
        ASSERT_TRUE(c.Connect(port));
        // The 32 bytes at 0x1000 must equal file bytes 0x1000 to 0x101F, so the file's contents
        // were loaded rather than replaced by an erased storage.
        EXPECT_EQ(c.ReadChunk(0x1000), Bytes(content.begin() + 0x1000, content.begin() + 0x1020));
        auto id = c.Identity();
        ASSERT_TRUE(id);
        EXPECT_EQ((*id)[1], 5);
        auto status = c.Status();
        ASSERT_TRUE(status);
        // With --ready-bit-clear, the STATUS_READY bit in the first status byte reads as 0.
        EXPECT_EQ((*status)[0] & STATUS_READY, 0);
    }
    EXPECT_EQ(p.Finish(SIGINT), 0) << p.Out() << p.Err();
    // Only reads happened, so the file saved on SIGINT equals the file that was loaded.
    EXPECT_EQ(kestro::test::ReadBytes(file), content);
    EXPECT_NE(p.Out().find("read code 3 len 32 @0x001000: read chunk -> data"), std::string::npos)
        << p.Out();
}

struct FailingStartCase {
    const char* name;
    std::vector<std::string> args;  // "{file}" and "{port}" are filled in
    int exitCode;
    const char* message;
};

class DevSimProgramFailure : public ::testing::TestWithParam<FailingStartCase> {};

TEST_P(DevSimProgramFailure, EndsWithAClearErrorAndTouchesNothing) {
    kestro::test::TempDir dir;
    const auto file = dir / "short.bin";
    const std::vector<unsigned char> shortFile(1000, 0x42);
    kestro::test::WriteBytes(file, shortFile);
    // A port that is taken: our own listening socket.
    DeviceModel model;
    TcpFrontEnd busy(model, 0);
    ASSERT_TRUE(busy.Start());

    std::vector<std::string> args;
    // `a` is a copy, so replacing a placeholder does not change the shared test parameters.
    for (std::string a : GetParam().args) {
        if (a == "{file}") {
            a = file.string();
        } else if (a == "{dir}") {
            a = dir.Path().string();
        } else if (a == "{fifo}") {
            a = (dir / "fifo.bin").string();
            // The FIFO is created only for the case that names it.
            ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
        } else if (a == "{port}") {
            a = std::to_string(busy.Port());
        }
        args.push_back(a);
    }
    DevSimProcess p;
    ASSERT_TRUE(p.Start(args));
    // No signal is sent: each case must make the program exit on its own with the listed code.
    EXPECT_EQ(p.Finish(0), GetParam().exitCode) << p.Err();
    EXPECT_NE(p.Err().find(GetParam().message), std::string::npos) << p.Err();
    // The 1000-byte file must be untouched in every case, including cases whose arguments never
    // name it.
    EXPECT_EQ(kestro::test::ReadBytes(file), shortFile);
}

// Storage and listening failures end with exit code 1; a bad argument ends with exit code 2.
INSTANTIATE_TEST_SUITE_P(
    Starts, DevSimProgramFailure,
    ::testing::Values(
        FailingStartCase{"StorageFileOfTheWrongSize",
                         {"--port", "0", "--storage", "{file}"},
                         1,
                         "holds 1000 bytes, but the storage is 65536 bytes"},
        FailingStartCase{"StorageFileIsAFolder",
                         {"--port", "0", "--storage", "{dir}"},
                         1,
                         "cannot open the storage file"},
        FailingStartCase{"StorageFileIsAFifo",
                         {"--port", "0", "--storage", "{fifo}"},
                         1,
                         "it is not a regular file"},
        FailingStartCase{"PortInUse", {"--port", "{port}"}, 1, "cannot listen on 127.0.0.1:"},
        FailingStartCase{"BadNumber", {"--port", "eighty"}, 2, "--port expects a number"},
        FailingStartCase{"UnknownFlag", {"--fast"}, 2, "unknown argument '--fast'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DevSimProgram, HelpListsTheFlags) {
    DevSimProcess p;
    ASSERT_TRUE(p.Start({"--help"}));
    // --help ends with exit code 0 by itself and prints the flags to stdout.
    EXPECT_EQ(p.Finish(0), 0);
    EXPECT_NE(p.Out().find("--close-after-writes"), std::string::npos);
}

}  // namespace
}  // namespace kestro::devsim
