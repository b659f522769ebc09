// A station on the simulated HID platform, in this process: the wall time of one run that
// writes N emulated devices at once against a run with one (chunk pause and erase time 0; the
// simulated HID link keeps its own pacing). The machine's load average is printed beside the
// figures. Nothing is asserted.
//
//   bench_station_sim_hid [DEVICES] [RUNS]   (default 8 and 2)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/Station.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "link/SimHidPlatform.h"

namespace {

using Clock = std::chrono::steady_clock;

// One station run (--once) over `count` fresh simulated devices; its wall time in ms, or -1.
double StationRun(int count) {
    kestro::SimHidPlatform platform;
    std::vector<std::unique_ptr<kestro::devsim::DeviceModel>> models;
    std::vector<std::shared_ptr<kestro::devsim::HidFrontEnd>> fronts;
    for (int i = 0; i < count; ++i) {
        kestro::devsim::DeviceOptions options;
        options.chunkPauseMs = 0;
        options.eraseTime = 0;
        options.busyReads = 0;
        models.push_back(std::make_unique<kestro::devsim::DeviceModel>(options));
        fronts.push_back(std::make_shared<kestro::devsim::HidFrontEnd>(*models.back()));
        platform.Plug(fronts.back());
    }
    kestro::cli::Globals g;
    g.link = "hid";
    g.quiet = true;
    kestro::cli::StationArgs a;
    a.settings.text = "bench@example.org";
    a.once = true;
    const auto start = Clock::now();
    int code = -1;
    {
        kestro::cli::Station station(g, a, platform);
        code = station.Run();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (auto& f : fronts) {
        f->Shutdown();
    }
    return code == 0 ? ms : -1;
}

double Load() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 8;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 2;
    if (devices < 2 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [DEVICES >= 2] [RUNS]\n", argv[0]);
        return 2;
    }
    std::printf("station --once on the simulated HID platform: %d devices at once against 1\n",
                devices);
    std::printf("%-4s %10s %10s %7s %6s\n", "run", "1 dev ms", "N dev ms", "ratio", "load");
    double bestRatio = 0;
    for (int i = 1; i <= runs; ++i) {
        const double one = StationRun(1);
        const double all = StationRun(devices);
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
    return bestRatio > 0 ? 0 : 1;
}
