#pragma once
// Programs as the tests meet them: kestro-cli and kestro-devsim run as real processes, with
// their output collected, each in a scratch home of its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestro::test {

struct RunResult {
    int exitCode = -1;  // the exit status, 128 + N for a signal N, -1 when it had to be killed
    std::string out;
    std::string err;
    double seconds = 0;
};

// Variables set in a child's environment beside HOME and XDG_CONFIG_HOME.
using Environment = std::vector<std::pair<std::string, std::string>>;

// One child process with its standard output and error on pipes (or on a pseudo-terminal).
class ChildProcess {
public:
    // Starts `program` with `args`; HOME and XDG_CONFIG_HOME point into `home`. With
    // `terminal` both outputs go to one pseudo-terminal, read as `out`.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& home, bool terminal = false,
                 const Environment& env = {});
    ~ChildProcess();  // kills a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // Waits until the collected output (out and err) holds `text`; false after `limit`.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
    void Signal(int signal);
    // Waits for the end, at most `limit` (then the child is killed: exit code -1).
    RunResult Wait(std::chrono::milliseconds limit);
    std::string Out();
    std::string Err();

private:
    void Read();

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    int m_wakeFd[2] = {-1, -1};
    std::mutex m_mutex;
    std::string m_out;
    std::string m_err;
    bool m_eof = false;
    std::thread m_reader;
    std::chrono::steady_clock::time_point m_start;
    bool m_reaped = false;
    int m_exitCode = -1;
};

// Paths of the programs under test (given by CMake).
std::string CliPath();
std::string DevSimPath();

// Runs kestro-cli to its end (at most `limit`).
RunResult RunCli(const std::vector<std::string>& args, const std::filesystem::path& home,
                 std::chrono::milliseconds limit = std::chrono::seconds(60),
                 const Environment& env = {});

// kestro-devsim on a free port with its storage in a file; Stop() ends it with SIGTERM, which
// saves the storage.
class DevSim {
public:
    DevSim(const std::filesystem::path& folder, const std::vector<std::string>& extra = {});
    bool Ok() const { return m_port != 0; }
    std::uint16_t Port() const { return m_port; }
    std::string PortText() const { return std::to_string(m_port); }
    const std::filesystem::path& StorageFile() const { return m_storage; }
    // Stops the emulator (storage saved) and returns its activity log.
    std::string Stop();
    std::string Log() { return m_process->Out(); }

private:
    std::filesystem::path m_storage;
    std::unique_ptr<ChildProcess> m_process;
    std::uint16_t m_port = 0;
};

// Options that make the emulator's storage fast: no chunk pause, no erase time, never busy.
std::vector<std::string> FastDevice();

}  // namespace kestro::test
