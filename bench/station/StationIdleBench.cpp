// The processor a station uses while it holds its devices and waits: N devices on the
// simulated HID platform are written (the station in this process), and then the process's
// processor time is measured over some seconds in which nothing arrives or goes. The
// simulated platform answers an open of a node in use as the hidraw backend does: it looks
// through every process under /proc for the node's holder. Printed beside the figures: the
// surveys and holder searches in the window, and the open files on the system (what a
// search through /proc walks). Nothing is asserted.
//
//   bench_station_idle [DEVICES] [SECONDS]   (default 8 and 5)

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/Station.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "link/HidrawPlatform.h"
#include "link/SimHidPlatform.h"

namespace {

using Clock = std::chrono::steady_clock;

// The simulated platform with the hidraw backend's search for the holder of a node in use.
class SearchingPlatform : public kestro::IHidPlatform {
public:
    explicit SearchingPlatform(kestro::SimHidPlatform& sim) : m_sim(sim) {}
    bool InterfacePath(int position, std::string& path) override {
        if (position == 0) {
            ++surveys;
        }
        return m_sim.InterfacePath(position, path);
    }
    kestro::HidHandle Open(const std::string& path) override { return m_sim.Open(path); }
    kestro::HidHandle OpenChecked(const std::string& path,
                                  kestro::HidOpenFailure& failure) override {
        const kestro::HidHandle h = m_sim.OpenChecked(path, failure);
        if (h == kestro::INVALID_HID_HANDLE && failure.reason == kestro::HidBlock::InUse) {
            ++searches;
            failure.holder = kestro::FindNodeHolders(path, "/proc");
        }
        return h;
    }
    bool PeekAttributes(const std::string& path, kestro::HidAttributes& attributes) override {
        return m_sim.PeekAttributes(path, attributes);
    }
    bool GetAttributes(kestro::HidHandle h, kestro::HidAttributes& attributes) override {
        return m_sim.GetAttributes(h, attributes);
    }
    bool GetReportLengths(kestro::HidHandle h, kestro::HidReportLengths& lengths) override {
        return m_sim.GetReportLengths(h, lengths);
    }
    bool SetOutputReport(kestro::HidHandle h, const std::uint8_t* report,
                         std::size_t length) override {
        return m_sim.SetOutputReport(h, report, length);
    }
    bool GetInputReport(kestro::HidHandle h, std::uint8_t* report, std::size_t length) override {
        return m_sim.GetInputReport(h, report, length);
    }
    void Close(kestro::HidHandle h) override { m_sim.Close(h); }

    std::atomic<long> surveys{0};
    std::atomic<long> searches{0};

private:
    kestro::SimHidPlatform& m_sim;
};

double ProcessCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The open files of every process this user can see (each an entry of /proc/PID/fd).
long OpenFiles() {
    long count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        DIR* fds = ::opendir(("/proc/" + std::string(e->d_name) + "/fd").c_str());
        if (fds == nullptr) {
            continue;
        }
        while (const dirent* f = ::readdir(fds)) {
            count += f->d_name[0] != '.';
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 8;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (devices < 1 || seconds < 1) {
        std::fprintf(stderr, "usage: %s [DEVICES >= 1] [SECONDS >= 1]\n", argv[0]);
        return 2;
    }
    kestro::SimHidPlatform sim;
    SearchingPlatform platform(sim);
    std::vector<std::unique_ptr<kestro::devsim::DeviceModel>> models;
    std::vector<std::shared_ptr<kestro::devsim::HidFrontEnd>> fronts;
    for (int i = 0; i < devices; ++i) {
        kestro::devsim::DeviceOptions options;
        options.chunkPauseMs = 0;
        options.eraseTime = 0;
        options.busyReads = 0;
        models.push_back(std::make_unique<kestro::devsim::DeviceModel>(options));
        fronts.push_back(std::make_shared<kestro::devsim::HidFrontEnd>(*models.back()));
        sim.Plug(fronts.back());
    }
    kestro::cli::Globals g;
    g.link = "hid";
    g.quiet = true;
    kestro::cli::StationArgs a;
    a.settings.text = "bench@example.org";
    // The report tells when every write has ended.
    const std::string report = (std::filesystem::temp_directory_path() /
                                ("bench_station_idle_" + std::to_string(::getpid()) + ".jsonl"))
                                   .string();
    a.report = report;
    int code = -1;
    kestro::cli::Station station(g, a, platform);
    std::thread run([&] { code = station.Run(); });
    const auto end = Clock::now() + std::chrono::minutes(5);
    bool written = false;
    while (!written && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ifstream in(report);
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            lines += line.find("\"result\":\"done\"") != std::string::npos;
        }
        written = lines == devices;
    }
    const long surveys = platform.surveys.load();
    const long searches = platform.searches.load();
    const double cpu = ProcessCpuMs();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double used = ProcessCpuMs() - cpu;
    const long surveysIn = platform.surveys.load() - surveys;
    const long searchesIn = platform.searches.load() - searches;
    station.RequestStop();
    run.join();
    for (auto& f : fronts) {
        f->Shutdown();
    }
    std::printf("station holding %d devices, idle for %.1f s (%s), %ld open files on the system\n",
                devices, wall / 1000, written ? "all written" : "NOT all written", OpenFiles());
    std::printf("processor: %.1f ms in %.1f s = %.1f%% of one processor (devices and station)\n",
                used, wall / 1000, 100.0 * used / wall);
    std::printf("surveys: %ld, holder searches: %ld\n", surveysIn, searchesIn);
    std::remove(report.c_str());
    return written && code == 0 ? 0 : 1;
}
