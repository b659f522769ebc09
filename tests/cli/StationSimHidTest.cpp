// A station with eight devices on the simulated HID platform, in this process: eight rows
// written at once, each device's storage holding its own row's block, one device with a
// read-back fault failing alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

}  // namespace
}  // namespace kestro::cli
