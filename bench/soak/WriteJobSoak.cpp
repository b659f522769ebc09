// The write job soaked under faults: N jobs in a row through one controller and one transfer
// worker over the socket link, each against a fresh kestro-devsim process (started on one
// fixed free port, with a fresh storage file) that runs with a fault drawn at random.
//
// Checks, each counted in the table:
//   - every job ends, success or failure, within the job limit;
//   - a success leaves the job's block at the start of the storage (the storage file that
//     kestro-devsim saves on SIGTERM);
//   - the outcome fits the fault (a clean device must take the block; a flipped byte inside
//     the block, a clear ready bit, a block size of 0 or a device stuck in its boot loader must
//     fail it; a fault that spoils every reply keeps the device from being identified);
//   - after a failure (or a device that was never identified) the next job runs clean and
//     succeeds the first time;
//   - open file descriptors, threads and resident memory of this process at the end are those
//     after the first ten jobs, within a small margin.
//
//   soak_write_job [--jobs N] [--seed S] [--job-limit SECONDS] [--devsim PATH] [--only FAULT]
//                  [--keep]
//   soak_write_job --table [--seed S] [--job-limit SECONDS] [--devsim PATH] [--keep]
//
// The seed is printed; the same seed draws the same faults and blocks again. --only gives every
// job the one fault named (none, close-after-writes, flip-byte-at, ...), its value still drawn.
// --table runs instead a fixed table: every fault kind at least once, each with a value that
// leaves exactly one outcome right (a clean job after each one that does not succeed, as
// always); the seed only draws the blocks.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ByteOrder.h"
#include "common/FileAccess.h"
#include "device/DeviceBase.h"
#include "device/TransferWorker.h"
#include "eximage/ExImage.h"
#include "link/SimHidPlatform.h"

extern char** environ;

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t CHUNKS_IN_BLOCK = (EXIMAGE_SIZE + 31) / 32;  // 1307
constexpr std::uint32_t STORAGE_BYTES = 64 * 1024;                   // kestro-devsim's default
constexpr auto START_LIMIT = seconds(5);                             // kestro-devsim listening
constexpr auto PRESENCE_LIMIT = seconds(5);  // device identified, or declared lost
constexpr auto STOP_LIMIT = seconds(10);     // kestro-devsim ended after SIGTERM
constexpr int RESOURCE_BASE_JOB = 10;

// What the outcome of a job with a given fault must be.
enum class Expect {
    Success,    // a clean device takes the block
    Failure,    // the fault spoils the job
    NoDevice,   // the fault spoils every reply: the device is never identified
    Any,        // success or failure, depending on when the fault strikes
    AnyOrNone,  // as Any, or no device when it strikes before the identification
};

enum class Outcome { Success, Failure, NoDevice, Hung };

const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::Success:
            return "success";
        case Outcome::Failure:
            return "failure";
        case Outcome::NoDevice:
            return "no device";
        case Outcome::Hung:
            return "HUNG";
    }
    return "?";
}

bool Fits(Expect e, Outcome o) {
    switch (e) {
        case Expect::Success:
            return o == Outcome::Success;
        case Expect::Failure:
            return o == Outcome::Failure;
        case Expect::NoDevice:
            return o == Outcome::NoDevice;
        case Expect::Any:
            return o == Outcome::Success || o == Outcome::Failure;
        case Expect::AnyOrNone:
            return o != Outcome::Hung;
    }
    return false;
}

struct Fault {
    std::string kind;  // the table's row
    std::string text;  // printed with the job
    std::vector<std::string> args;
    Expect expect = Expect::Success;
};

// One fault of kestro-devsim, drawn at random; "none" is one of them.
Fault DrawFault(std::mt19937& random, const std::string& only) {
    auto uniform = [&random](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(random);
    };
    Fault f;
    const std::uint32_t draw = uniform(0, 8);
    static const char* kinds[] = {
        "none",         "close-after-writes", "flip-byte-at",    "stop-after-frames",
        "reply-delay",  "wrong-start-mark",   "ready-bit-clear", "erase-block-size-zero",
        "stuck-in-boot"};
    std::uint32_t pick = draw;
    for (std::uint32_t k = 0; k < 9; ++k) {
        if (only == kinds[k]) {
            pick = k;
        }
    }
    switch (pick) {
        case 0:
            f.kind = "none";
            break;
        case 1: {
            const std::uint32_t n = uniform(1, CHUNKS_IN_BLOCK);
            f.kind = "close-after-writes";
            f.args = {"--close-after-writes", std::to_string(n)};
            f.expect = Expect::Any;
            break;
        }
        case 2: {
            // Inside the block the read-back differs; behind it the block is still whole.
            const std::uint32_t at = uniform(0, STORAGE_BYTES - 1);
            f.kind = "flip-byte-at";
            f.args = {"--flip-byte-at", std::to_string(at)};
            f.expect = at < EXIMAGE_SIZE ? Expect::Failure : Expect::Success;
            break;
        }
        case 3: {
            // From the identification to after the last read-back: a whole job is some 6600
            // frames, and the poller adds its own.
            const std::uint32_t n = uniform(1, 9000);
            f.kind = "stop-after-frames";
            f.args = {"--stop-after-frames", std::to_string(n)};
            f.expect = Expect::AnyOrNone;
            break;
        }
        case 4: {
            // Well beyond the link's reply window: no reply is ever taken, neither by its own
            // exchange nor as the answer to a later one, so the device is never identified.
            // (Replies late by less than the window are the tests' concern: a whole job at
            // such a pace takes minutes.)
            const std::uint32_t ms = uniform(CDeviceLinkSocket::REPLY_WAIT_MS + 250, 2000);
            f.kind = "reply-delay";
            f.args = {"--reply-delay", std::to_string(ms)};
            f.expect = Expect::NoDevice;
            break;
        }
        case 5:
            f.kind = "wrong-start-mark";
            f.args = {"--wrong-start-mark"};
            f.expect = Expect::NoDevice;
            break;
        case 6:
            f.kind = "ready-bit-clear";
            f.args = {"--ready-bit-clear"};
            f.expect = Expect::Failure;
            break;
        case 7:
            f.kind = "erase-block-size-zero";
            f.args = {"--erase-block-size-zero"};
            f.expect = Expect::Failure;
            break;
        default:
            f.kind = "stuck-in-boot";
            f.args = {"--stuck-in-boot"};
            f.expect = Expect::Failure;
            break;
    }
    f.text = f.kind;
    if (f.args.size() == 2) {
        f.text += " " + f.args[1];
    }
    return f;
}

// Every fault kind, each with a value that leaves one outcome right.
std::vector<Fault> TableFaults() {
    auto fault = [](const char* kind, std::vector<std::string> args, Expect expect) {
        Fault f{kind, kind, std::move(args), expect};
        if (f.args.size() == 2) {
            f.text += " " + f.args[1];
        }
        return f;
    };
    const std::string lateBeyondTheWindow = std::to_string(CDeviceLinkSocket::REPLY_WAIT_MS + 500);
    return {
        fault("none", {}, Expect::Success),
        // The link dropped after the 600th of 1307 chunk writes: the next packet fails.
        fault("close-after-writes", {"--close-after-writes", "600"}, Expect::Failure),
        // Inside the block the read-back differs; behind it the block is still whole.
        fault("flip-byte-at", {"--flip-byte-at", std::to_string(EXIMAGE_SIZE / 2)},
              Expect::Failure),
        fault("flip-byte-at", {"--flip-byte-at", std::to_string(EXIMAGE_SIZE + 100)},
              Expect::Success),
        // After the first frame (the identity request) nothing: never identified; after 3000
        // (the write is some 2600 frames in, past the erase and the job's start pause) the
        // job fails halfway through the chunks.
        fault("stop-after-frames", {"--stop-after-frames", "1"}, Expect::NoDevice),
        fault("stop-after-frames", {"--stop-after-frames", "3000"}, Expect::Failure),
        fault("reply-delay", {"--reply-delay", lateBeyondTheWindow}, Expect::NoDevice),
        fault("wrong-start-mark", {"--wrong-start-mark"}, Expect::NoDevice),
        fault("ready-bit-clear", {"--ready-bit-clear"}, Expect::Failure),
        fault("erase-block-size-zero", {"--erase-block-size-zero"}, Expect::Failure),
        fault("stuck-in-boot", {"--stuck-in-boot"}, Expect::Failure),
    };
}

std::unique_ptr<ExImageBlock> MakeBlock(std::mt19937& random) {
    auto block = std::make_unique<ExImageBlock>();
    for (std::uint8_t& b : block->bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    PutLe32(block->bytes + BLOCK_OFF_MAGIC, EXIMAGE_MAGIC);
    PutLe32(block->bytes + BLOCK_OFF_VERSION, EXIMAGE_VERSION);
    PutLe32(block->bytes + BLOCK_OFF_SIZE, static_cast<std::uint32_t>(EXIMAGE_SIZE));
    PutLe32(block->bytes + BLOCK_OFF_CHECKSUM, ExImageChecksum(*block));
    return block;
}

// A loopback port that was free a moment ago.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// kestro-devsim as a child process, its output in a log file.
class DevSim {
public:
    ~DevSim() { Kill(); }

    bool Start(const std::string& program, std::vector<std::string> args, const std::string& log,
               std::string& error) {
        m_log = log;
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int r = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) {
            m_pid = -1;
            error = "cannot start " + program + ": " + std::strerror(r);
            return false;
        }
        const auto limit = Clock::now() + START_LIMIT;
        while (Clock::now() < limit) {
            if (ReadText(log).find("listening on 127.0.0.1:") != std::string::npos) {
                return true;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                error = "kestro-devsim ended at its start: " + ReadText(log);
                return false;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        error = "kestro-devsim did not listen within 5 s";
        return false;
    }

    // SIGTERM (kestro-devsim saves its storage then) and the wait for its end. False when it
    // had to be killed or did not end cleanly.
    bool Stop() {
        if (m_pid < 0) {
            return false;
        }
        ::kill(m_pid, SIGTERM);
        const auto limit = Clock::now() + STOP_LIMIT;
        int status = 0;
        while (Clock::now() < limit) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        Kill();
        return false;
    }

private:
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    pid_t m_pid = -1;
    std::string m_log;
};

// The job's start and end notices.
struct JobWatch {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    int result = -1;

    static void OnNotice(std::int32_t code, std::int32_t value, void* user) {
        auto* w = static_cast<JobWatch*>(user);
        if (code == NOTIFY_JOB_END) {
            {
                std::lock_guard lock(w->mutex);
                w->ended = true;
                w->result = value;
            }
            w->cv.notify_all();
        }
    }
    void Reset() {
        std::lock_guard lock(mutex);
        ended = false;
        result = -1;
    }
};

struct Resources {
    long fds = 0;
    long threads = 0;
    long rssKb = 0;
};

Resources Sample() {
    Resources r;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                ++r.fds;
            }
        }
        ::closedir(d);
        --r.fds;  // the directory's own descriptor
    }
    std::istringstream status(ReadText("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            r.threads = std::atol(line.c_str() + 8);
        } else if (line.rfind("VmRSS:", 0) == 0) {
            r.rssKb = std::atol(line.c_str() + 6);
        }
    }
    return r;
}

// The resources in a quiet moment: the smallest counts of a few samples 20 ms apart. Between
// jobs the socket link tries to reconnect every 100 ms, and each try holds a socket for a
// moment; a descriptor or thread that was really left behind shows in every sample.
Resources SampleSettled() {
    Resources r = Sample();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Resources next = Sample();
        r.fds = std::min(r.fds, next.fds);
        r.threads = std::min(r.threads, next.threads);
        r.rssKb = next.rssKb;
    }
    return r;
}

template <typename Predicate>
bool WaitFor(Predicate done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

struct Row {
    int jobs = 0;
    int success = 0;
    int failure = 0;
    int noDevice = 0;
    int hung = 0;
    int checksFailed = 0;
    double maxSeconds = 0;
};

int Usage(const char* program) {
    std::fprintf(
        stderr,
        "usage: %s [--jobs N] [--seed S] [--job-limit SECONDS] [--devsim PATH] [--only FAULT]\n"
        "       [--keep]\n"
        "       %s --table [--seed S] [--job-limit SECONDS] [--devsim PATH] [--keep]\n",
        program, program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int jobs = 200;
    std::uint32_t seed = static_cast<std::uint32_t>(std::random_device{}());
    int jobLimitSeconds = 60;
    std::string devsim = KESTRO_DEVSIM_PROGRAM;
    bool keep = false;
    bool table = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--jobs" && hasValue) {
            jobs = std::atoi(argv[++i]);
        } else if (a == "--seed" && hasValue) {
            seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (a == "--job-limit" && hasValue) {
            jobLimitSeconds = std::atoi(argv[++i]);
        } else if (a == "--devsim" && hasValue) {
            devsim = argv[++i];
        } else if (a == "--only" && hasValue) {
            only = argv[++i];
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--table") {
            table = true;
        } else {
            return Usage(argv[0]);
        }
    }
    if (jobs < 1 || jobLimitSeconds < 1 || (table && !only.empty())) {
        return Usage(argv[0]);
    }
    const std::vector<Fault> tableFaults = table ? TableFaults() : std::vector<Fault>{};
    ::signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/kestro-soak-XXXXXX";
    const char* tmp = ::mkdtemp(pattern);
    if (tmp == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = tmp;
    const std::uint16_t port = FreePort();
    if (port == 0) {
        std::fprintf(stderr, "no free port\n");
        return 1;
    }
    if (table) {
        std::printf(
            "Write-job table: %zu faults, each with its one right outcome, seed %u, port %u, "
            "job limit %d s, folder %s\n",
            tableFaults.size(), seed, port, jobLimitSeconds, tmp);
    } else {
        std::printf("Write-job soak: %d jobs, seed %u, port %u, job limit %d s, folder %s\n", jobs,
                    seed, port, jobLimitSeconds, tmp);
    }
    std::printf("%4s  %-28s %-10s %-10s %7s  %s\n", "job", "fault", "expected", "outcome",
                "seconds", "checks");
    std::fflush(stdout);

    std::mt19937 random(seed);
    std::map<std::string, Row> rows;
    int checksFailed = 0;
    bool forceClean = false;
    Resources base{};
    Resources end{};
    const auto soakStart = Clock::now();
    {
        SimHidPlatform platform;  // no HID device: the socket link carries every command
        CDeviceBase device(platform, port);
        TransferWorker worker;
        JobWatch watch;
        worker.m_pDevice = &device;
        device.m_typeCallback[TransferWorker::SERVED_DEVICE_TYPE] = &TransferWorker::OnDeviceEvent;
        device.m_typeUser[TransferWorker::SERVED_DEVICE_TYPE] = &worker;
        device.m_globalCallback = &JobWatch::OnNotice;
        device.m_globalUser = &watch;
        device.Start();

        std::size_t tableNext = 0;
        for (int job = 1; table ? tableNext < tableFaults.size() || forceClean : job <= jobs;
             ++job) {
            Fault fault;
            if (table) {
                if (!forceClean) {
                    fault = tableFaults[tableNext++];
                }
            } else {
                fault = DrawFault(random, only);  // drawn also when replaced: seeds replay
            }
            const auto block = MakeBlock(random);
            if (forceClean) {
                fault =
                    Fault{"none (after a failure)", "none (after a failure)", {}, Expect::Success};
            }
            // A fresh kestro-devsim with the fault, the job, the checks.
            auto runJob = [&](Outcome& outcome, double& secondsTaken, std::string& problems) {
                const std::string name = std::to_string(job);
                const std::string storage = (folder / ("storage-" + name)).string();
                const std::string log = (folder / ("devsim-" + name + ".log")).string();
                std::vector<std::string> args = {
                    "--port", std::to_string(port), "--storage", storage, "--chunk-pause",
                    "0",      "--erase-time",       "0"};
                args.insert(args.end(), fault.args.begin(), fault.args.end());
                problems.clear();
                auto problem = [&problems](const std::string& p) {
                    problems += (problems.empty() ? "" : "; ") + p;
                };
                const auto jobStart = Clock::now();
                DevSim sim;
                std::string error;
                if (!sim.Start(devsim, args, log, error)) {
                    std::fprintf(stderr, "job %d: %s\n", job, error.c_str());
                    std::exit(1);
                }
                outcome = Outcome::NoDevice;
                const bool present = WaitFor(
                    [&] {
                        return device.m_bDevicePresent.load() != 0 &&
                               device.m_deviceType.load() == TransferWorker::SERVED_DEVICE_TYPE;
                    },
                    PRESENCE_LIMIT);
                if (present) {
                    watch.Reset();
                    worker.RequestWrite(*block);
                    std::unique_lock lock(watch.mutex);
                    if (watch.cv.wait_for(lock, seconds(jobLimitSeconds),
                                          [&] { return watch.ended; })) {
                        outcome = watch.result == 1 ? Outcome::Success : Outcome::Failure;
                    } else {
                        outcome = Outcome::Hung;
                        problem("no end within " + std::to_string(jobLimitSeconds) + " s");
                    }
                }
                if (outcome != Outcome::Hung) {
                    // The worker holds the buffer lock until its job has returned.
                    std::lock_guard wait(worker.BufferLock());
                }
                secondsTaken = std::chrono::duration<double>(Clock::now() - jobStart).count();
                if (!sim.Stop()) {
                    problem("kestro-devsim did not end cleanly on SIGTERM");
                }
                if (outcome == Outcome::Success) {
                    std::vector<std::uint8_t> stored(EXIMAGE_SIZE);
                    ReadOnlyFile file;
                    if (!file.Open(storage) ||
                        file.Read(stored.data(), stored.size()) != EXIMAGE_SIZE ||
                        std::memcmp(stored.data(), block->bytes, EXIMAGE_SIZE) != 0) {
                        problem("the block is not in the storage");
                    }
                }
                if (!WaitFor([&] { return device.m_bDevicePresent.load() == 0; }, PRESENCE_LIMIT)) {
                    problem("the device was not declared lost after kestro-devsim ended");
                }
                if (problems.empty()) {
                    std::filesystem::remove(storage);
                    std::filesystem::remove(log);
                }
            };

            Outcome outcome = Outcome::NoDevice;
            double secondsTaken = 0;
            std::string problems;
            runJob(outcome, secondsTaken, problems);
            if (!Fits(fault.expect, outcome)) {
                problems +=
                    std::string(problems.empty() ? "" : "; ") + "outcome does not fit the fault";
            }
            const char* expectName[] = {"success", "failure", "no device", "any", "any/none"};
            std::printf("%4d  %-28s %-10s %-10s %7.1f  %s\n", job, fault.text.c_str(),
                        expectName[static_cast<int>(fault.expect)], OutcomeName(outcome),
                        secondsTaken, problems.empty() ? "ok" : problems.c_str());
            std::fflush(stdout);

            Row& row = rows[fault.kind];
            ++row.jobs;
            row.success += outcome == Outcome::Success;
            row.failure += outcome == Outcome::Failure;
            row.noDevice += outcome == Outcome::NoDevice;
            row.hung += outcome == Outcome::Hung;
            row.checksFailed += problems.empty() ? 0 : 1;
            row.maxSeconds = std::max(row.maxSeconds, secondsTaken);
            checksFailed += problems.empty() ? 0 : 1;
            if (outcome == Outcome::Hung) {
                break;  // the worker is stuck in that job: nothing after it would mean much
            }
            forceClean = outcome != Outcome::Success;
            if (job == (table ? RESOURCE_BASE_JOB : std::min(RESOURCE_BASE_JOB, jobs))) {
                base = SampleSettled();
            }
        }
        end = SampleSettled();
    }
    const double totalMinutes =
        std::chrono::duration<double>(Clock::now() - soakStart).count() / 60.0;

    std::printf("\n%-24s %5s %8s %8s %10s %5s %8s %7s\n", "fault", "jobs", "success", "failure",
                "no device", "hung", "max s", "checks");
    Row all;
    for (const auto& [kind, r] : rows) {
        std::printf("%-24s %5d %8d %8d %10d %5d %8.1f %7s\n", kind.c_str(), r.jobs, r.success,
                    r.failure, r.noDevice, r.hung, r.maxSeconds,
                    r.checksFailed == 0 ? "ok" : "FAILED");
        all.jobs += r.jobs;
        all.success += r.success;
        all.failure += r.failure;
        all.noDevice += r.noDevice;
        all.hung += r.hung;
        all.maxSeconds = std::max(all.maxSeconds, r.maxSeconds);
    }
    std::printf("%-24s %5d %8d %8d %10d %5d %8.1f %7s\n", "all", all.jobs, all.success, all.failure,
                all.noDevice, all.hung, all.maxSeconds, checksFailed == 0 ? "ok" : "FAILED");

    // Resources after the first ten jobs against the end, the controller and worker still in
    // place: descriptors and threads must be the same, memory within 4 MiB.
    const bool fdsOk = end.fds <= base.fds;
    const bool threadsOk = end.threads <= base.threads;
    const bool rssOk = end.rssKb <= base.rssKb + 4096;
    std::printf("\n%-24s %12s %12s %8s\n", "resource", "after job 10", "at the end", "check");
    std::printf("%-24s %12ld %12ld %8s\n", "open descriptors", base.fds, end.fds,
                fdsOk ? "ok" : "FAILED");
    std::printf("%-24s %12ld %12ld %8s\n", "threads", base.threads, end.threads,
                threadsOk ? "ok" : "FAILED");
    std::printf("%-24s %12ld %12ld %8s\n", "resident memory (KiB)", base.rssKb, end.rssKb,
                rssOk ? "ok" : "FAILED");
    std::printf(
        "\n%d jobs in %.1f minutes, seed %u: %s\n", all.jobs, totalMinutes, seed,
        checksFailed == 0 && fdsOk && threadsOk && rssOk ? "every check passed" : "CHECKS FAILED");
    const bool ok = checksFailed == 0 && fdsOk && threadsOk && rssOk;
    if (ok && !keep) {
        std::filesystem::remove_all(folder);
    } else {
        std::printf("Logs of the jobs with a failed check are in %s\n", tmp);
    }
    return ok ? 0 : 1;
}
