// kestro-cli station on the real hidraw path: emulated hand-helds made through /dev/uhid, the
// station run as a process. Three devices at once with --once; then three places on a hub
// where devices come and go at random for a minute while the station runs.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/ExpectedBlock.h"
#include "CliRun.h"
#include "KernelDevice.h"
#include "KernelTest.h"
#include "devsim-uhid/UhidDevice.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"

namespace kestro::ktest {
namespace {

using devsim::DeviceModel;
using devsim::HidFrontEnd;
using devsim::UhidDevice;
using std::chrono::seconds;

std::vector<std::string> ReadLines(const char* path) {
    std::vector<std::string> lines;
    if (FILE* in = std::fopen(path, "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
            lines.emplace_back(buffer);
        }
        std::fclose(in);
    }
    return lines;
}

// The list row a report line names (2 for the first row under the header), or -1.
int RowOf(const std::string& line) {
    const std::size_t at = line.find("\"row\":");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 6);
}

bool WriteList(const char* path, const std::vector<std::string>& texts) {
    FILE* list = std::fopen(path, "w");
    if (list == nullptr) {
        return false;
    }
    std::fputs("text,font\n", list);
    for (const std::string& t : texts) {
        std::fprintf(list, "%s,20\n", t.c_str());
    }
    return std::fclose(list) == 0;
}

// One device on the hub: its own model, so that what it saw is its own.
struct Arrival {
    std::unique_ptr<DeviceModel> model = std::make_unique<DeviceModel>(NoDevicePauses());
    std::unique_ptr<HidFrontEnd> front = std::make_unique<HidFrontEnd>(*model);
    std::unique_ptr<UhidDevice> uhid = std::make_unique<UhidDevice>(*front);
    std::string node;
};

// Three emulated hand-helds through /dev/uhid at once: kestro-cli station --once finds all
// three over real hidraw and writes each with its own row of a list; the report names three
// different nodes and three different rows, and each device's storage holds its own row's
// block.
TEST(KernelStationTest, ThreeDevicesAtOnceEachGetTheirOwnRow) {
    constexpr int COUNT = 3;
    std::vector<std::unique_ptr<DeviceModel>> models;
    std::vector<std::unique_ptr<HidFrontEnd>> fronts;
    std::vector<std::unique_ptr<UhidDevice>> uhids;
    std::vector<std::string> nodes;
    for (int i = 0; i < COUNT; ++i) {
        models.push_back(std::make_unique<DeviceModel>(NoDevicePauses()));
        fronts.push_back(std::make_unique<HidFrontEnd>(*models.back()));
        uhids.push_back(std::make_unique<UhidDevice>(*fronts.back()));
        ASSERT_TRUE(uhids.back()->Create()) << uhids.back()->LastError();
        nodes.push_back(uhids.back()->WaitForNode(seconds(5)));
        ASSERT_FALSE(nodes.back().empty());
    }
    const std::vector<std::string> texts = {"one@example.org", "two@example.org",
                                            "three@example.org", "four@example.org"};
    ASSERT_TRUE(WriteList("/tmp/station.csv", texts));
    std::remove("/tmp/station.jsonl");
    const auto start = std::chrono::steady_clock::now();
    const CliRun run = RunCli({"--link", "hid", "-q", "station", "--list", "/tmp/station.csv",
                               "--once", "--report", "/tmp/station.jsonl"});
    Info("kestro-cli station, three devices over hidraw: " + std::to_string(SecondsSince(start)) +
         " s");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> lines = ReadLines("/tmp/station.jsonl");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(COUNT)) << run.output;
    std::vector<std::string> seenNodes;
    std::vector<int> seenRows;
    for (const std::string& line : lines) {
        EXPECT_TRUE(Contains(line, "\"result\":\"done\"")) << line;
        int device = -1;
        for (int i = 0; i < COUNT; ++i) {
            if (Contains(line, "\"node\":\"" + nodes[static_cast<std::size_t>(i)] + "\"")) {
                device = i;
            }
        }
        ASSERT_GE(device, 0) << line;
        seenNodes.push_back(nodes[static_cast<std::size_t>(device)]);
        const int row = RowOf(line);
        ASSERT_GE(row, 2) << line;
        ASSERT_LT(row, 2 + static_cast<int>(texts.size())) << line;
        seenRows.push_back(row);
        const std::string& text = texts[static_cast<std::size_t>(row - 2)];
        EXPECT_TRUE(Contains(line, "\"text\":\"" + text + "\"")) << line;
        const std::vector<std::uint8_t> expected = test::ExpectedBlockFromElg(ElgOf(text, 1));
        const std::vector<std::uint8_t> storage =
            models[static_cast<std::size_t>(device)]->Storage();
        ASSERT_GE(storage.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), storage.begin())) << line;
    }
    std::sort(seenNodes.begin(), seenNodes.end());
    EXPECT_EQ(std::unique(seenNodes.begin(), seenNodes.end()), seenNodes.end())
        << "three different nodes";
    std::sort(seenRows.begin(), seenRows.end());
    EXPECT_EQ(std::unique(seenRows.begin(), seenRows.end()), seenRows.end())
        << "three different rows";
    for (auto& u : uhids) {
        u->Destroy();
    }
}

// Three places on a hub for a minute: at each, a device stays for a random while (a few
// seconds, or long enough for its write) and is pulled, and after a short gap a new one comes.
// The station writes each arrival at most once (one erase pass, one chunk pass), reports every
// write that reached a device, never gives one row to two devices, and ends clean on Ctrl+C.
TEST(KernelStationTest, DevicesComingAndGoingForAMinuteAreEachWrittenOnce) {
    constexpr int PLACES = 3;
    constexpr auto RUN = seconds(60);
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    Info("station churn: seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
        texts.push_back("churn" + std::to_string(i) + "@example.org");
    }
    ASSERT_TRUE(WriteList("/tmp/churn.csv", texts));
    std::remove("/tmp/churn.jsonl");
    CliProcess station(
        {"--link", "hid", "station", "--list", "/tmp/churn.csv", "--report", "/tmp/churn.jsonl"});
    ASSERT_TRUE(station.Started());

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Arrival>> arrivals;
    std::vector<Arrival*> present(PLACES, nullptr);
    std::vector<Clock::time_point> next(PLACES, start);
    const auto stay = [&random] {
        // Half the devices are pulled within a few seconds, half stay for a whole write.
        const bool brief = std::uniform_int_distribution<int>(0, 1)(random) == 0;
        const int ms = brief ? std::uniform_int_distribution<int>(300, 6000)(random)
                             : std::uniform_int_distribution<int>(45000, 55000)(random);
        return std::chrono::milliseconds(ms);
    };
    while (Clock::now() - start < RUN) {
        const auto now = Clock::now();
        for (int p = 0; p < PLACES; ++p) {
            if (now < next[p]) {
                continue;
            }
            if (present[p] != nullptr) {
                present[p]->uhid->Destroy();
                present[p] = nullptr;
                next[p] = now + std::chrono::milliseconds(
                                    std::uniform_int_distribution<int>(200, 2000)(random));
            } else {
                arrivals.push_back(std::make_unique<Arrival>());
                Arrival& a = *arrivals.back();
                ASSERT_TRUE(a.uhid->Create()) << a.uhid->LastError();
                a.node = a.uhid->WaitForNode(seconds(5));
                present[p] = &a;
                next[p] = now + stay();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (Arrival*& a : present) {
        if (a != nullptr) {
            a->uhid->Destroy();
            a = nullptr;
        }
    }
    // Every write that reached a device is reported once the device is gone; the station is
    // then stopped as an operator stops it.
    std::size_t touched = 0;
    for (const auto& a : arrivals) {
        touched += a->model->Counters().erases > 0 ? 1 : 0;
    }
    for (int i = 0; i < 300 && ReadLines("/tmp/churn.jsonl").size() < touched; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    station.Signal(SIGINT);
    const CliRun& run = station.Wait();
    const std::vector<std::string> lines = ReadLines("/tmp/churn.jsonl");
    Info("station churn: " + std::to_string(arrivals.size()) + " arrivals, " +
         std::to_string(touched) + " written to, " + std::to_string(lines.size()) +
         " report lines (" +
         std::to_string(std::count_if(
             lines.begin(), lines.end(),
             [](const std::string& l) { return Contains(l, "\"result\":\"done\""); })) +
         " done) in " + std::to_string(SecondsSince(start)) + " s");

    EXPECT_EQ(run.exitCode, 130) << run.output;
    EXPECT_TRUE(Contains(run.output, "station: ")) << "no summary after Ctrl+C:\n" << run.output;
    ASSERT_GE(arrivals.size(), static_cast<std::size_t>(PLACES));
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const devsim::DeviceCounters n = arrivals[i]->model->Counters();
        EXPECT_LE(n.erases, 11u) << "arrival " << i << " at " << arrivals[i]->node
                                 << " was erased by more than one write";
        EXPECT_LE(n.chunkWrites, 1307u) << "arrival " << i << " was written more than once";
    }
    EXPECT_GE(lines.size(), touched) << "a write that reached a device went unreported";
    EXPECT_LE(lines.size(), arrivals.size()) << "more report lines than devices came";
    std::vector<int> doneRows;
    for (const std::string& line : lines) {
        if (!Contains(line, "\"result\":\"done\"")) {
            continue;
        }
        const int row = RowOf(line);
        ASSERT_GE(row, 2) << line;
        ASSERT_LT(row, 2 + static_cast<int>(texts.size())) << line;
        doneRows.push_back(row);
        // Exactly one device holds the block of a row reported done.
        const std::vector<std::uint8_t> expected =
            test::ExpectedBlockFromElg(ElgOf(texts[static_cast<std::size_t>(row - 2)], 1));
        int holders = 0;
        for (const auto& a : arrivals) {
            const std::vector<std::uint8_t> storage = a->model->Storage();
            holders += storage.size() >= expected.size() &&
                       std::equal(expected.begin(), expected.end(), storage.begin());
        }
        EXPECT_EQ(holders, 1) << line;
    }
    std::sort(doneRows.begin(), doneRows.end());
    EXPECT_EQ(std::unique(doneRows.begin(), doneRows.end()), doneRows.end())
        << "a row was reported done twice";
    // Rows are given out once each: no two report lines name the same row.
    std::vector<int> rows;
    for (const std::string& line : lines) {
        rows.push_back(RowOf(line));
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(std::unique(rows.begin(), rows.end()), rows.end()) << "a row was given out twice";
}

}  // namespace
}  // namespace kestro::ktest
