// A station with eight devices on the simulated HID platform, in this process: eight rows
// written at once, each device's storage holding its own row's block, one device with a
// read-back fault failing alone.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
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

}  // namespace
}  // namespace kestro::cli
