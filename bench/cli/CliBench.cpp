// kestro-cli write's wall time against the write job's floor on the socket link: the program
// started as a process, from its start to its exit, so its own start-up and teardown count.
//
// The emulated device runs in this process with its chunk pause and erase time at 0, as in
// the job benchmark, and the floor is the same: the pauses the job cannot avoid, 3000 ms
// before it, 1500 ms after the finish command and 20 ms after a success. Figures are
// printed, nothing is asserted.
//
//   bench_cli [RUNS]   (default 3)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/RunProgram.h"
#include "devsim/DeviceModel.h"
#include "devsim/TcpFrontEnd.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double FLOOR_MS = 3000 + 1500 + 20;

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: %s [RUNS]\n", argv[0]);
        return 2;
    }
    kestro::devsim::DeviceOptions options;
    options.chunkPauseMs = 0;
    options.eraseTime = 0;
    kestro::devsim::DeviceModel model(options);
    kestro::devsim::TcpFrontEnd tcp(model, 0);
    if (!tcp.Start()) {
        std::fprintf(stderr, "TCP front end: %s\n", tcp.LastError().c_str());
        return 1;
    }
    const std::string port = std::to_string(tcp.Port());
    std::printf(
        "kestro-cli write of one ExImage over the socket link, device chunk pause and "
        "erase time 0\n");
    std::printf("%-4s %-7s %9s %9s %7s\n", "run", "result", "wall ms", "floor ms", "ratio");
    double best = 0;
    for (int i = 1; i <= runs; ++i) {
        const auto start = Clock::now();
        const int code = kestro::bench::RunProgram(
            {KESTRO_CLI_PATH, "--link", "socket", "--port", port, "-q", "write", "--text",
             "bench@example.org", "--font", "20", "--wait", "10"});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("%-4d %-7s %9.0f %9.0f %7.3f\n", i, code == 0 ? "ok" : "failed", ms, FLOOR_MS,
                    ms / FLOOR_MS);
        std::fflush(stdout);
        if (code == 0 && (best == 0 || ms < best)) {
            best = ms;
        }
    }
    if (best > 0) {
        std::printf("best ratio %.3f (goal 1.10 or less)\n", best / FLOOR_MS);
    }
    tcp.Stop();
    return best > 0 ? 0 : 1;
}
