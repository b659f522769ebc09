/*
 * Runs a program as a child process with HOME and XDG_CONFIG_HOME set inside a scratch home, its
 * output on two pipes or on one pseudo-terminal. A reader thread started by the constructor polls
 * those descriptors and appends what arrives to m_out and m_err under m_mutex, setting m_eof when
 * both close or a byte arrives on the wake pipe. Wait reaps the child by polling, then gives the
 * reader up to 5 s to drain before copying the buffers. The destructor kills an unreaped child,
 * wakes and joins the reader, and only then closes the descriptors. DevSim reads the emulator's
 * chosen port from its "listening on" line.
 */
#include "CliProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>

namespace kestro::test {

namespace {

// Setting the descriptor to -1 makes a second call a no-op.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Runs only in the forked child. Entries in env are set after HOME, so an entry named HOME
// overrides it. If execv fails, _exit(127) skips the parent's atexit handlers and stdio buffers,
// and Wait reports exit code 127.
[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& home, const Environment& env) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    for (const auto& [name, value] : env) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& home, bool terminal,
                           const Environment& env) {
    std::filesystem::create_directories(home / ".config");
    // If this fails, m_pid stays -1: Started() is false and Wait returns a default RunResult.
    if (::pipe2(m_wakeFd, O_CLOEXEC) != 0) {
        return;
    }
    m_start = std::chrono::steady_clock::now();
    // forkpty puts the child's input, output and error on one pseudo-terminal. m_errFd stays -1,
    // so the reader polls only the master, whose text lands in m_out.
    if (terminal) {
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            Exec(program, args, home, env);
        }
        m_pid = pid;
        m_outFd = master;
    } else {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        const pid_t pid = ::fork();
        // dup2 leaves the new descriptors 1 and 2 without O_CLOEXEC, so they survive exec while
        // the original pipe ends close. Standard input from /dev/null keeps the child from waiting
        // on input.
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            Exec(program, args, home, env);
        }
        ::close(out[1]);
        ::close(err[1]);
        m_pid = pid;
        m_outFd = out[0];
        m_errFd = err[0];
    }
    if (m_pid > 0) {
        m_reader = std::thread([this] { Read(); });
    }
}

ChildProcess::~ChildProcess() {
    // The order matters: reap first, then wake and join the reader, and close descriptors last, so
    // the reader never polls a closed or reused descriptor.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_wakeFd[1] >= 0) {
        const char c = 0;
        (void)!::write(m_wakeFd[1], &c, 1);
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    CloseFd(m_outFd);
    CloseFd(m_errFd);
    CloseFd(m_wakeFd[0]);
    CloseFd(m_wakeFd[1]);
}

void ChildProcess::Read() {
    bool outOpen = m_outFd >= 0;
    bool errOpen = m_errFd >= 0;
    char buffer[4096];
    while (outOpen || errOpen) {
        pollfd fds[3] = {{outOpen ? m_outFd : -1, POLLIN, 0},
                         {errOpen ? m_errFd : -1, POLLIN, 0},
                         {m_wakeFd[0], POLLIN, 0}};
        // A timeout of -1 blocks until data, a hang-up or the wake byte arrives; EINTR is retried.
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The destructor's wake byte ends reading even while a grandchild still holds the pipes
        // open.
        if (fds[2].revents != 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            // A hang-up also sets revents; read then returns 0, or fails with EIO on a
            // pseudo-terminal, which marks that side closed.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;  // EOF, or EIO on a closed terminal
                continue;
            }
            std::lock_guard lock(m_mutex);
            (i == 0 ? m_out : m_err).append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::lock_guard lock(m_mutex);
    m_eof = true;
}

// Returns false early once the reader has reached the end without the text, so a child that exited
// does not cost the whole limit.
bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_out.find(text) != std::string::npos || m_err.find(text) != std::string::npos) {
                return true;
            }
            if (m_eof) {
                return false;
            }
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::Signal(int signal) {
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, signal);
    }
}

RunResult ChildProcess::Wait(std::chrono::milliseconds limit) {
    RunResult result;
    if (m_pid <= 0) {
        return result;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!m_reaped) {
        int status = 0;
        // Polls with WNOHANG every 2 ms. For example, a child ended by SIGTERM (15) gives 128 + 15
        // = 143.
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            m_exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                         : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                               : -1;
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_reaped = true;
            m_exitCode = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Measured from the start in the constructor to the reap, before the drain wait.
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // The output is complete once the reader has seen the end of both pipes (a grandchild
    // could keep them open: then what came so far).
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_eof || std::chrono::steady_clock::now() > drained) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A second call skips the reap loop and returns the same code with the buffers as they are
    // then.
    result.exitCode = m_exitCode;
    std::lock_guard lock(m_mutex);
    result.out = m_out;
    result.err = m_err;
    return result;
}

std::string ChildProcess::Out() {
    std::lock_guard lock(m_mutex);
    return m_out;
}

std::string ChildProcess::Err() {
    std::lock_guard lock(m_mutex);
    return m_err;
}

std::string CliPath() {
    return KESTRO_CLI_PATH;
}

std::string DevSimPath() {
    return KESTRO_DEVSIM_PATH;
}

RunResult RunCli(const std::vector<std::string>& args, const std::filesystem::path& home,
                 std::chrono::milliseconds limit, const Environment& env) {
    // Pipes, not a terminal. The child is reaped by Wait, so the destructor sends no kill.
    ChildProcess child(CliPath(), args, home, false, env);
    return child.Wait(limit);
}

DevSim::DevSim(const std::filesystem::path& folder, const std::vector<std::string>& extra)
    : m_storage(folder / "storage.bin") {
    // Port 0 lets the emulator pick a free port; the chosen one is read back from its log.
    std::vector<std::string> args = {"--port", "0", "--storage", m_storage.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    m_process = std::make_unique<ChildProcess>(DevSimPath(), args, folder / "devsim-home");
    // On timeout m_port stays 0, so Ok() is false, and the process runs on until the DevSim is
    // destroyed.
    if (!m_process->WaitForOutput("listening on 127.0.0.1:", std::chrono::seconds(20))) {
        return;
    }
    // The line may still be arriving: wait for its end.
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)[^\\n]*\\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        std::smatch m;
        const std::string out = m_process->Out();
        if (std::regex_search(out, m, listening)) {
            m_port = static_cast<std::uint16_t>(std::stoi(m[1]));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string DevSim::Stop() {
    // Wait allows 20 s before a SIGKILL. The returned log is standard output followed by standard
    // error.
    m_process->Signal(SIGTERM);
    const RunResult r = m_process->Wait(std::chrono::seconds(20));
    return r.out + r.err;
}

std::vector<std::string> FastDevice() {
    return {"--chunk-pause", "0", "--erase-time", "0", "--busy-reads", "0"};
}

}  // namespace kestro::test
