// A station with eight devices on the simulated HID platform, in this process: eight rows
// written at once, each device's storage holding its own row's block, one device with a
// read-back fault failing alone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/ExpectedBlock.h"
#include "../support/TempDir.h"
#include "cli/Station.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "link/SimHidPlatform.h"

namespace kestro::cli {
namespace {

constexpr int DEVICES = 8;
constexpr int FAULTED = 5;

// The .elg of an owner text with font index 0 and no logos, as config new writes it.
std::vector<std::uint8_t> ElgOf(const std::string& text) {
    std::vector<std::uint8_t> elg(41780, 0);
    elg[0] = 0xDD;
    elg[1] = 0xCC;
    elg[2] = 0xBB;
    elg[3] = 0xAA;
    std::copy(text.begin(), text.end(), elg.begin() + 5);
    return elg;
}

TEST(StationSimHid, EightDevicesEachGetTheirOwnRowAndAFaultFailsAlone) {
    test::TempDir dir;
    SimHidPlatform platform;
    std::vector<std::unique_ptr<devsim::DeviceModel>> models;
    std::vector<std::shared_ptr<devsim::HidFrontEnd>> fronts;
    std::map<std::string, int> deviceOfNode;
    for (int i = 0; i < DEVICES; ++i) {
        devsim::DeviceOptions options;
        options.chunkPauseMs = 0;
        options.eraseTime = 0;
        options.busyReads = 0;
        devsim::DeviceFaults faults;
        if (i == FAULTED) {
            faults.flipReadByteAt = 0x1234;
        }
        models.push_back(std::make_unique<devsim::DeviceModel>(options, faults));
        fronts.push_back(std::make_shared<devsim::HidFrontEnd>(*models.back()));
        const int slot = platform.Plug(fronts.back());
        std::string path;
        ASSERT_TRUE(platform.InterfacePath(slot, path));
        deviceOfNode[path] = i;
    }
    std::map<int, std::string> textOfLine;
    {
        std::ofstream list(dir / "owners.csv");
        list << "text\n";
        for (int i = 0; i < DEVICES + 2; ++i) {
            const std::string text = "owner" + std::to_string(i) + "@example.org";
            list << text << "\n";
            textOfLine[i + 2] = text;
        }
    }
    Globals g;
    g.link = "hid";
    g.quiet = true;
    StationArgs a;
    a.list = (dir / "owners.csv").string();
    a.report = (dir / "report.jsonl").string();
    a.once = true;
    int code = -1;
    {
        Station station(g, a, platform);
        code = station.Run();
    }
    for (auto& f : fronts) {
        f->Shutdown();
    }
    EXPECT_EQ(code, 1) << "one device failed";

    std::ifstream in(dir / "report.jsonl");
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(DEVICES));
    std::set<int> rows;
    std::set<std::string> nodes;
    for (const auto& line : lines) {
        const std::string node = line.at("node");
        ASSERT_EQ(deviceOfNode.count(node), 1u) << node;
        nodes.insert(node);
        const int device = deviceOfNode[node];
        const int row = line.at("row");
        rows.insert(row);
        EXPECT_EQ(line.at("link"), "hid");
        EXPECT_EQ(line.at("text"), textOfLine[row]);
        if (device == FAULTED) {
            EXPECT_EQ(line.at("result"), "failed") << line.dump();
            EXPECT_EQ(line.at("address"), 0x1234);
        } else {
            EXPECT_EQ(line.at("result"), "done") << line.dump();
            const std::vector<std::uint8_t> storage =
                models[static_cast<std::size_t>(device)]->Storage();
            ASSERT_GE(storage.size(), 41800u);
            EXPECT_EQ(std::vector<std::uint8_t>(storage.begin(), storage.begin() + 41800),
                      test::ExpectedBlockFromElg(ElgOf(textOfLine[row])))
                << node;
        }
    }
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(DEVICES)) << "each device its own row";
    EXPECT_EQ(nodes.size(), static_cast<std::size_t>(DEVICES));
}

std::vector<nlohmann::json> ReportLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// A device unplugged after its write and plugged in again gets the next row; a second run with
// --resume skips the rows the report shows done.
TEST(StationSimHid, PluggedAgainGetsTheNextRowAndResumeSkipsDoneRows) {
    test::TempDir dir;
    SimHidPlatform platform;
    std::vector<std::unique_ptr<devsim::DeviceModel>> models;
    std::vector<std::shared_ptr<devsim::HidFrontEnd>> fronts;
    std::vector<int> slots;
    for (int i = 0; i < 2; ++i) {
        devsim::DeviceOptions options;
        options.chunkPauseMs = 0;
        options.eraseTime = 0;
        options.busyReads = 0;
        models.push_back(std::make_unique<devsim::DeviceModel>(options));
        fronts.push_back(std::make_shared<devsim::HidFrontEnd>(*models.back()));
        slots.push_back(platform.Plug(fronts.back()));
    }
    {
        std::ofstream list(dir / "owners.csv");
        list << "text\nrow2@example.org\nrow3@example.org\nrow4@example.org\nrow5@example.org\n";
    }
    const std::filesystem::path report = dir / "report.jsonl";
    Globals g;
    g.link = "hid";
    g.quiet = true;
    StationArgs a;
    a.list = (dir / "owners.csv").string();
    a.report = report.string();
    a.count = 3;
    int code = -1;
    std::thread run([&] {
        Station station(g, a, platform);
        code = station.Run();
    });
    const auto waitForLines = [&report](std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (ReportLines(report).size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ReportLines(report).size() >= n;
    };
    const bool twoDone = waitForLines(2);
    // The first device out and in again: a new interface, and a new row.
    platform.Unplug(slots[0]);
    const int again = platform.Plug(fronts[0]);
    run.join();
    ASSERT_TRUE(twoDone);
    EXPECT_EQ(code, 0);
    std::vector<nlohmann::json> lines = ReportLines(report);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(std::set<int>({lines[0].at("row").get<int>(), lines[1].at("row").get<int>()}),
              std::set<int>({2, 3}));
    EXPECT_EQ(lines[2].at("row"), 4);
    EXPECT_EQ(lines[2].at("node"), "/sim/hidraw" + std::to_string(again));
    EXPECT_EQ(lines[2].at("result"), "done");
    const std::vector<std::uint8_t> storage = models[0]->Storage();
    EXPECT_EQ(std::vector<std::uint8_t>(storage.begin(), storage.begin() + 41800),
              test::ExpectedBlockFromElg(ElgOf("row4@example.org")));

    // Resumed with both devices present: rows 2 to 4 are done, so one device gets row 5 and
    // the other none.
    a.count = 0;
    a.once = true;
    a.resume = true;
    {
        Station station(g, a, platform);
        EXPECT_EQ(station.Run(), 0);
    }
    for (auto& f : fronts) {
        f->Shutdown();
    }
    lines = ReportLines(report);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].at("row"), 5);
    EXPECT_EQ(lines[3].at("result"), "done");
}

// The simulated platform, with a count of the surveys (lists taken from position 0) and of the
// checked opens of each node (the open that looks for the holder of a node in use).
class CountingPlatform : public IHidPlatform {
public:
    explicit CountingPlatform(SimHidPlatform& sim) : m_sim(sim) {}
    bool InterfacePath(int position, std::string& path) override {
        if (position == 0) {
            ++m_lists;
        }
        return m_sim.InterfacePath(position, path);
    }
    HidHandle Open(const std::string& path) override { return m_sim.Open(path); }
    HidHandle OpenChecked(const std::string& path, HidOpenFailure& failure) override {
        {
            std::lock_guard lock(m_lock);
            ++m_checked[path];
        }
        return m_sim.OpenChecked(path, failure);
    }
    bool PeekAttributes(const std::string& path, HidAttributes& attributes) override {
        return m_sim.PeekAttributes(path, attributes);
    }
    bool GetAttributes(HidHandle h, HidAttributes& attributes) override {
        return m_sim.GetAttributes(h, attributes);
    }
    bool GetReportLengths(HidHandle h, HidReportLengths& lengths) override {
        return m_sim.GetReportLengths(h, lengths);
    }
    bool SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) override {
        return m_sim.SetOutputReport(h, report, length);
    }
    bool GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) override {
        return m_sim.GetInputReport(h, report, length);
    }
    void Close(HidHandle h) override { m_sim.Close(h); }
    std::unique_ptr<IHidArrivals> OpenArrivals() override { return m_sim.OpenArrivals(); }

    int Lists() const { return m_lists.load(); }
    int Checked(const std::string& path) {
        std::lock_guard lock(m_lock);
        return m_checked[path];
    }
    // Waits until `more` surveys have begun since `from`; false only on a hang.
    bool WaitForLists(int from, int more) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Lists() < from + more && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Lists() >= from + more;
    }

private:
    SimHidPlatform& m_sim;
    std::atomic<int> m_lists{0};
    std::mutex m_lock;
    std::map<std::string, int> m_checked;
};

// Devices on the simulated platform with the given chunk pause, each with its node's path.
struct SimDevices {
    SimHidPlatform platform;
    std::vector<std::unique_ptr<devsim::DeviceModel>> models;
    std::vector<std::shared_ptr<devsim::HidFrontEnd>> fronts;
    std::vector<int> slots;
    std::vector<std::string> paths;

    void Add(std::uint32_t chunkPauseMs) {
        devsim::DeviceOptions options;
        options.chunkPauseMs = chunkPauseMs;
        options.eraseTime = 0;
        options.busyReads = 0;
        models.push_back(std::make_unique<devsim::DeviceModel>(options));
        fronts.push_back(std::make_shared<devsim::HidFrontEnd>(*models.back()));
        slots.push_back(platform.Plug(fronts.back()));
        std::string path;
        platform.InterfacePath(static_cast<int>(paths.size()), path);
        paths.push_back(path);
    }
    ~SimDevices() {
        for (auto& f : fronts) {
            f->Shutdown();
        }
    }
};

bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The nodes the station holds are not probed again by its surveys; a node held by another
// program is looked into once, and taken when it is let go.
TEST(StationSimHid, SurveysLeaveHeldNodesAloneAndLookForAHolderOnce) {
    test::TempDir dir;
    SimDevices d;
    for (int i = 0; i < 3; ++i) {
        d.Add(0);
    }
    d.platform.SetHeldElsewhere(d.slots[2], true, "other (pid 1)");
    CountingPlatform counting(d.platform);
    {
        std::ofstream list(dir / "owners.csv");
        list << "text\nrow2@example.org\nrow3@example.org\nrow4@example.org\n";
    }
    const std::filesystem::path report = dir / "report.jsonl";
    Globals g;
    g.link = "hid";
    g.quiet = true;
    StationArgs a;
    a.list = (dir / "owners.csv").string();
    a.report = report.string();
    a.count = 3;
    int code = -1;
    std::thread run([&] {
        Station station(g, a, counting);
        code = station.Run();
    });
    const bool twoDone = WaitFor([&] { return ReportLines(report).size() >= 2; });
    const int held0 = counting.Checked(d.paths[0]);
    const int held1 = counting.Checked(d.paths[1]);
    const bool surveyed = counting.WaitForLists(counting.Lists(), 4);
    const int probes0 = counting.Checked(d.paths[0]) - held0;
    const int probes1 = counting.Checked(d.paths[1]) - held1;
    const int holderSearches = counting.Checked(d.paths[2]);
    d.platform.SetHeldElsewhere(d.slots[2], false);
    run.join();
    ASSERT_TRUE(twoDone);
    ASSERT_TRUE(surveyed);
    EXPECT_EQ(probes0, 0) << "a node held here is not probed";
    EXPECT_EQ(probes1, 0) << "a node held here is not probed";
    EXPECT_EQ(holderSearches, 1) << "the holder of a node is looked for once";
    EXPECT_EQ(code, 0);
    const std::vector<nlohmann::json> lines = ReportLines(report);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].at("node"), d.paths[2]);
    EXPECT_EQ(lines[2].at("result"), "done");
}

// A stop reaches the running write at once while the slot of a node that vanished waits for
// its turn (--parallel 1): the write is interrupted, not waited for, and the vanished slot
// writes nothing.
TEST(StationSimHid, StopReachesEveryWriteWhileAVanishedSlotWaits) {
    test::TempDir dir;
    SimDevices d;
    for (int i = 0; i < 2; ++i) {
        d.Add(3);  // a write of some seconds
    }
    CountingPlatform counting(d.platform);
    {
        std::ofstream list(dir / "owners.csv");
        list << "text\nrow2@example.org\nrow3@example.org\n";
    }
    const std::filesystem::path report = dir / "report.jsonl";
    Globals g;
    g.link = "hid";
    g.quiet = true;
    StationArgs a;
    a.list = (dir / "owners.csv").string();
    a.report = report.string();
    a.parallel = 1;
    Station station(g, a, counting);
    int code = -1;
    std::thread run([&] { code = station.Run(); });
    // The device whose storage changes first is the one being written; by the time its second
    // erase block is written the other waits for its turn.
    int writing = -1;
    const bool started = WaitFor([&] {
        for (int i = 0; i < 2; ++i) {
            const std::vector<std::uint8_t> storage =
                d.models[static_cast<std::size_t>(i)]->Storage();
            if (storage.size() > 0x1000 && storage[0x1000] != 0xFF) {
                writing = i;
                return true;
            }
        }
        return false;
    });
    const int waiting = 1 - writing;
    // The station surveys on the removal's event: counted from before the removal, or a survey
    // that comes at once would be missed and the wait would be for one that never comes.
    const int listsBefore = counting.Lists();
    d.platform.Unplug(d.slots[static_cast<std::size_t>(waiting)]);
    const bool surveyed = counting.WaitForLists(listsBefore, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    station.RequestStop();
    run.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(surveyed);
    const std::vector<nlohmann::json> lines = ReportLines(report);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("node"), d.paths[static_cast<std::size_t>(writing)]);
    EXPECT_EQ(lines[0].at("result"), "interrupted") << lines[0].dump();
    EXPECT_EQ(code, 1);
}

// A device lost during the read of --skip-same: a write that cannot begin is withdrawn and
// recorded without an address (the read's is not the write's); when the device answers again
// it gets the next row, and holds that row's bytes, not the withdrawn row's.
TEST(StationSimHid, AWriteThatDidNotBeginIsWithdrawnAndNeverRuns) {
    test::TempDir dir;
    SimDevices d;
    d.Add(0);
    devsim::DeviceModel& model = *d.models[0];
    std::atomic<bool> reading{false};
    model.SetObserver([&reading](const devsim::DeviceEvent& e) {
        if (e.kind == devsim::DeviceEvent::Kind::Command &&
            e.name == devsim::CommandName::ReadChunk && e.storageAddress >= 0x100) {
            reading.store(true);
        }
    });
    {
        std::ofstream list(dir / "owners.csv");
        list << "text\nrow2@example.org\nrow3@example.org\nrow4@example.org\n";
    }
    const std::filesystem::path report = dir / "report.jsonl";
    Globals g;
    g.link = "hid";
    g.quiet = true;
    StationArgs a;
    a.list = (dir / "owners.csv").string();
    a.report = report.string();
    a.skipSame = true;
    a.count = 2;
    int code = -1;
    std::thread run([&] {
        Station station(g, a, d.platform);
        code = station.Run();
    });
    const bool read = WaitFor([&] { return reading.load(); });
    devsim::DeviceFaults silent;
    silent.stopAnsweringAfterFrames = 1;
    model.SetFaults(silent);
    const bool failed = WaitFor([&] { return ReportLines(report).size() >= 1; });
    model.SetFaults({});
    run.join();
    model.SetObserver(nullptr);
    ASSERT_TRUE(read);
    ASSERT_TRUE(failed);
    const std::vector<nlohmann::json> lines = ReportLines(report);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("row"), 2);
    EXPECT_EQ(lines[0].at("result"), "failed") << lines[0].dump();
    // Whether the write was withdrawn, or taken by the worker and ended at once for want of a
    // device, depends on which of the failed read and the lost link is noticed first; either
    // way it did not begin, and has no address.
    EXPECT_EQ(lines[0].at("reason"), "the write did not begin: the device went away");
    EXPECT_TRUE(lines[0].at("address").is_null()) << lines[0].dump();
    EXPECT_EQ(lines[1].at("row"), 3);
    EXPECT_EQ(lines[1].at("result"), "done") << lines[1].dump();
    EXPECT_EQ(code, 1);
    const std::vector<std::uint8_t> storage = model.Storage();
    EXPECT_EQ(std::vector<std::uint8_t>(storage.begin(), storage.begin() + 41800),
              test::ExpectedBlockFromElg(ElgOf("row3@example.org")));
}

// The station searches when the system reports an arrival, not on a timer: idle, it makes no
// search at all after the first, and a device plugged in later is found and spoken to. Where
// no monitor can be had, the timed search finds it all the same.
class StationArrivals : public ::testing::TestWithParam<bool> {};

TEST_P(StationArrivals, ADevicePluggedInLaterIsFoundAndTheIdleStationSearchesOnlyOnEvents) {
    const bool monitor = GetParam();
    test::TempDir dir;
    SimDevices d;
    d.platform.RefuseMonitor(!monitor);
    CountingPlatform counting(d.platform);
    {
        std::ofstream list(dir / "owners.csv");
        list << "text\nrow2@example.org\n";
    }
    Globals g;
    g.link = "hid";
    g.quiet = true;
    StationArgs a;
    a.list = (dir / "owners.csv").string();
    a.report = (dir / "report.jsonl").string();
    Station station(g, a, counting);
    int code = -1;
    std::thread run([&] { code = station.Run(); });
    const bool started = counting.WaitForLists(0, 1);
    // An idle second and a half: three surveys at the timed pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int idleSearches = counting.Lists() - 1;
    d.Add(0);
    const bool spokenTo = WaitFor([&] { return d.platform.OutputReports() > 0; });
    station.RequestStop();
    run.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(spokenTo) << "the device plugged in after the start was never written to";
    if (monitor) {
        EXPECT_EQ(idleSearches, 0) << "an idle station searched without an event";
    } else {
        EXPECT_GE(idleSearches, 1) << "the timed search did not run, so this case tests nothing";
    }
    EXPECT_NE(code, -1);
}

INSTANTIATE_TEST_SUITE_P(Sources, StationArrivals, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Monitor" : "TimedSearch";
                         });

}  // namespace
}  // namespace kestro::cli
