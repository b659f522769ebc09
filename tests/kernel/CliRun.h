#pragma once
// kestro-cli (placed in /bin of the virtual machine) run as a process by the kernel test
// programs: to its end with its output gathered, or in the background until the test stops it.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kestro::ktest {

inline constexpr const char* CLI = "/bin/kestro-cli";

struct CliRun {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A kestro-cli process whose output is gathered by a thread of its own; Wait ends it.
class CliProcess {
public:
    // Starts kestro-cli with `args`; as user `uid` when it is not root's.
    explicit CliProcess(const std::vector<std::string>& args, uid_t uid = 0) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::dup2(pipeFds[1], STDERR_FILENO);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(120);
            }
            ::setenv("HOME", "/tmp", 1);
            std::vector<char*> argv{const_cast<char*>(CLI)};
            for (const std::string& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(CLI, argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        if (m_pid < 0) {
            ::close(pipeFds[0]);
            return;
        }
        const int fd = pipeFds[0];
        m_reader = std::thread([this, fd] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                m_run.output.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~CliProcess() {
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, SIGKILL);
        }
        Wait();
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signal) {
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, signal);
        }
    }
    // Waits for the process to end and for the last of its output.
    const CliRun& Wait() {
        if (m_pid > 0 && !m_waited) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_waited = true;
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
        return m_run;
    }

private:
    pid_t m_pid = -1;
    bool m_waited = false;
    std::thread m_reader;
    CliRun m_run;
};

// Runs kestro-cli with `args` to its end; as user `uid` when it is not root's.
inline CliRun RunCli(const std::vector<std::string>& args, uid_t uid = 0) {
    CliProcess process(args, uid);
    return process.Wait();
}

}  // namespace kestro::ktest
