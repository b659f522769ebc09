// kestro-cli station over the socket link: the wall time of one run that writes N emulated
// devices at once (each its own bridge, in this process, chunk pause and erase time 0) against
// the time of a run with one device, program start-up included. The machine's load average is
// printed beside the figures. Nothing is asserted.
//
//   bench_station [DEVICES] [RUNS]   (default 8 and 3)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../support/RunProgram.h"
#include "devsim/DeviceModel.h"
#include "devsim/TcpFrontEnd.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Bridge {
    std::unique_ptr<kestro::devsim::DeviceModel> model;
    std::unique_ptr<kestro::devsim::TcpFrontEnd> tcp;
};

// One station run over the first `count` bridges; its wall time in ms, or -1 when it failed.
double StationRun(const std::vector<Bridge>& bridges, std::size_t count) {
    std::string ports;
    for (std::size_t i = 0; i < count; ++i) {
        if (!ports.empty()) {
            ports += ',';
        }
        ports += std::to_string(bridges[i].tcp->Port());
    }
    const auto start = Clock::now();
    const int code =
        kestro::bench::RunProgram({KESTRO_CLI_PATH, "--link", "socket", "-q", "station", "--text",
                                   "bench@example.org", "--font", "20", "--port", ports, "--once"});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return code == 0 ? ms : -1;
}

double Load() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 8;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (devices < 2 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [DEVICES >= 2] [RUNS]\n", argv[0]);
        return 2;
    }
    std::vector<Bridge> bridges;
    for (int i = 0; i < devices; ++i) {
        kestro::devsim::DeviceOptions options;
        options.chunkPauseMs = 0;
        options.eraseTime = 0;
        Bridge b;
        b.model = std::make_unique<kestro::devsim::DeviceModel>(options);
        b.tcp = std::make_unique<kestro::devsim::TcpFrontEnd>(*b.model, 0);
        if (!b.tcp->Start()) {
            std::fprintf(stderr, "TCP front end: %s\n", b.tcp->LastError().c_str());
            return 1;
        }
        bridges.push_back(std::move(b));
    }
    std::printf(
        "kestro-cli station --once over the socket link: %d devices at once against 1 "
        "(chunk pause and erase time 0), %ld processors\n",
        devices, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-4s %10s %10s %7s %6s\n", "run", "1 dev ms", "N dev ms", "ratio", "load");
    double bestRatio = 0;
    for (int i = 1; i <= runs; ++i) {
        const double one = StationRun(bridges, 1);
        const double all = StationRun(bridges, static_cast<std::size_t>(devices));
        const double ratio = one > 0 && all > 0 ? all / one : 0;
        std::printf("%-4d %10.0f %10.0f %7.3f %6.2f\n", i, one, all, ratio, Load());
        std::fflush(stdout);
        if (ratio > 0 && (bestRatio == 0 || ratio < bestRatio)) {
            bestRatio = ratio;
        }
    }
    if (bestRatio > 0) {
        std::printf("best ratio %.3f (goal 1.10 or less)\n", bestRatio);
    }
    for (Bridge& b : bridges) {
        b.tcp->Stop();
    }
    return bestRatio > 0 ? 0 : 1;
}
