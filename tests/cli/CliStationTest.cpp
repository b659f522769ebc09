// kestro-cli station against several kestro-devsim bridges, as processes: each device gets its
// own row of the list, a faulted device fails alone, the report (parsed here) says who got
// what, --resume skips the rows the report shows done, and a bad row stops the run before any
// device is touched.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/ExpectedBlock.h"
#include "CliTestSupport.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

class CliStationTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        texts = {"ann@example.org", "bob@example.org", "cy@example.org", "dee@example.org"};
        std::ofstream list(Path("owners.csv"));
        list << "text,font,big_logo,small_logo\n";
        const char* fonts[] = {"13", "20", "24", "32"};
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // Logo paths relative to the list's folder; a quoted field as spreadsheets write.
            list << "\"" << texts[i] << "\"," << fonts[i] << ",big.bmp,small.bmp\n";
            const std::string elg = Path("row" + std::to_string(i + 2) + ".elg");
            EXPECT_EQ(Cli({"config", "new", "-o", elg, "--text", texts[i], "--font", fonts[i],
                           "--big-logo", big, "--small-logo", small})
                          .exitCode,
                      0);
            blocks[static_cast<int>(i) + 2] = ExpectedBlockFromElg(ReadBytes(elg));
        }
    }

    // The report's lines, parsed.
    std::vector<nlohmann::json> ReportLines() {
        std::vector<nlohmann::json> lines;
        std::ifstream in(Path("report.jsonl"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }

    std::vector<std::string> texts;
    std::map<int, std::vector<std::uint8_t>> blocks;  // by list line
};

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

std::string Ports(const std::vector<std::unique_ptr<DevSim>>& sims) {
    std::string ports;
    for (const auto& s : sims) {
        ports += (ports.empty() ? "" : ",") + s->PortText();
    }
    return ports;
}

TEST_F(CliStationTest, EveryBridgeGetsItsOwnRowAndAFaultFailsAlone) {
    std::vector<std::unique_ptr<DevSim>> sims;
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> options = FastDevice();
        if (i == 1) {
            options.insert(options.end(), {"--flip-byte-at", "0x1234"});
        }
        sims.push_back(std::make_unique<DevSim>(dir.Path() / ("sim" + std::to_string(i)), options));
        ASSERT_TRUE(sims.back()->Ok());
    }
    const RunResult r = Cli({"--link", "socket", "station", "--list", Path("owners.csv"), "--port",
                             Ports(sims), "--once", "--report", Path("report.jsonl")},
                            120s);
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_NE(r.out.find("station: 2 done, 1 failed, 0 interrupted, 1 of 4 list rows left"),
              std::string::npos)
        << r.out;

    const std::vector<nlohmann::json> lines = ReportLines();
    ASSERT_EQ(lines.size(), 3u);
    std::set<int> rows;
    std::map<std::string, int> rowOfPort;
    for (const auto& line : lines) {
        for (const char* key :
             {"time", "port", "node", "row", "text", "link", "result", "seconds", "reason"}) {
            EXPECT_TRUE(line.contains(key)) << key << " " << line.dump();
        }
        EXPECT_EQ(line.at("link"), "socket");
        const int row = line.at("row");
        rows.insert(row);
        rowOfPort[line.at("port")] = row;
        EXPECT_EQ(line.at("text"), texts[static_cast<std::size_t>(row - 2)]);
        if (line.at("port") == "tcp:" + sims[1]->PortText()) {
            EXPECT_EQ(line.at("result"), "failed") << line.dump();
            EXPECT_EQ(line.at("reason"), "read-back mismatch");
            EXPECT_EQ(line.at("address"), 0x1234);
        } else {
            EXPECT_EQ(line.at("result"), "done") << line.dump();
        }
    }
    EXPECT_EQ(rows.size(), 3u) << "each device its own row";
    // Each good device holds its own row's block.
    for (int i : {0, 2}) {
        const std::string port = "tcp:" + sims[static_cast<std::size_t>(i)]->PortText();
        ASSERT_EQ(rowOfPort.count(port), 1u) << port;
        sims[static_cast<std::size_t>(i)]->Stop();
        EXPECT_EQ(
            FirstBytes(ReadBytes(sims[static_cast<std::size_t>(i)]->StorageFile()), BLOCK_SIZE),
            blocks[rowOfPort[port]])
            << port;
    }
    const int failedRow = rowOfPort["tcp:" + sims[1]->PortText()];

    // Again with --resume on two fresh bridges: the rows done are skipped, so they get the
    // failed row and the one left, and the report grows by two lines.
    std::vector<std::unique_ptr<DevSim>> again;
    for (int i = 0; i < 2; ++i) {
        again.push_back(
            std::make_unique<DevSim>(dir.Path() / ("again" + std::to_string(i)), FastDevice()));
        ASSERT_TRUE(again.back()->Ok());
    }
    const RunResult resumed =
        Cli({"--link", "socket", "station", "--list", Path("owners.csv"), "--port", Ports(again),
             "--once", "--report", Path("report.jsonl"), "--resume"},
            120s);
    EXPECT_EQ(resumed.exitCode, 0) << Describe(resumed);
    EXPECT_NE(resumed.out.find("station: 2 done, 0 failed, 0 interrupted, 0 of 4 list rows left"),
              std::string::npos)
        << resumed.out;
    const std::vector<nlohmann::json> all = ReportLines();
    ASSERT_EQ(all.size(), 5u);
    std::set<int> newRows = {all[3].at("row").get<int>(), all[4].at("row").get<int>()};
    std::set<int> expected = {failedRow};
    for (int row = 2; row <= 5; ++row) {
        if (rows.count(row) == 0) {
            expected.insert(row);
        }
    }
    EXPECT_EQ(newRows, expected);
}

// A device is left alone once written; when it goes and one comes at the same place, the new
// one gets the next row.
TEST_F(CliStationTest, DeviceThatComesAgainGetsTheNextRow) {
    auto first = std::make_unique<DevSim>(dir.Path() / "first", FastDevice());
    ASSERT_TRUE(first->Ok());
    const std::string port = first->PortText();
    ChildProcess station(CliPath(),
                         {"--link", "socket", "station", "--list", Path("owners.csv"), "--port",
                          port, "--count", "2", "--report", Path("report.jsonl")},
                         dir / "home");
    ASSERT_TRUE(station.WaitForOutput("done, written and verified", 60s)) << station.Out();
    const std::string firstLog = first->Stop();
    ASSERT_TRUE(station.WaitForOutput("gone; the next device here gets the next row", 20s))
        << station.Out();
    std::vector<std::string> options = FastDevice();
    options.insert(options.end(), {"--port", port});
    DevSim second(dir.Path() / "second", options);
    ASSERT_TRUE(second.Ok());
    const RunResult r = station.Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    const std::vector<nlohmann::json> lines = ReportLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("row"), 2);
    EXPECT_EQ(lines[1].at("row"), 3);
    second.Stop();
    EXPECT_EQ(FirstBytes(ReadBytes(second.StorageFile()), BLOCK_SIZE), blocks[3]);
    EXPECT_EQ(FirstBytes(ReadBytes(first->StorageFile()), BLOCK_SIZE), blocks[2]);
    // Written and left alone while it stayed: one job on each device, so as many block
    // erases and one finish on each.
    const std::string secondLog = second.Stop();
    EXPECT_EQ(Occurrences(firstLog, "erase block"), Occurrences(secondLog, "erase block"));
    EXPECT_EQ(Occurrences(firstLog, "\nfinish"), 1u) << firstLog;
}

// Ctrl+C: every running job stops at its next packet with the finish command, the report says
// which rows were interrupted, and the exit is 130.
TEST_F(CliStationTest, CtrlCStopsEveryJobAndTheReportSaysSo) {
    std::vector<std::unique_ptr<DevSim>> sims;
    for (int i = 0; i < 2; ++i) {
        // A chunk pause of 2 ms makes each write last seconds.
        sims.push_back(
            std::make_unique<DevSim>(dir.Path() / ("sim" + std::to_string(i)),
                                     std::vector<std::string>{"--chunk-pause", "2", "--erase-time",
                                                              "0", "--busy-reads", "0"}));
        ASSERT_TRUE(sims.back()->Ok());
    }
    ChildProcess station(CliPath(),
                         {"--link", "socket", "station", "--list", Path("owners.csv"), "--port",
                          Ports(sims), "--report", Path("report.jsonl")},
                         dir / "home");
    for (const auto& sim : sims) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (sim->Log().find("erase block") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(sim->Log().find("erase block"), std::string::npos) << sim->Log();
    }
    station.Signal(SIGINT);
    const RunResult r = station.Wait(30s);
    EXPECT_EQ(r.exitCode, 130) << Describe(r);
    const std::vector<nlohmann::json> lines = ReportLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.at("result"), "interrupted") << line.dump();
        EXPECT_TRUE(line.at("row").is_number_integer());
    }
    EXPECT_NE(r.out.find("station: 0 done, 0 failed, 2 interrupted, 2 of 4 list rows left"),
              std::string::npos)
        << r.out;
    for (const auto& sim : sims) {
        const std::string log = sim->Stop();
        EXPECT_NE(log.find("\nfinish"), std::string::npos) << log;
    }
}

// One set of settings for every device, and --skip-same: a device that holds it already is
// read and left alone.
TEST_F(CliStationTest, OneSettingsForAllAndSkipSame) {
    std::vector<std::unique_ptr<DevSim>> sims;
    for (int i = 0; i < 2; ++i) {
        sims.push_back(
            std::make_unique<DevSim>(dir.Path() / ("sim" + std::to_string(i)), FastDevice()));
        ASSERT_TRUE(sims.back()->Ok());
    }
    // The first bridge holds row 2 already.
    ASSERT_EQ(Cli({"-q", "--link", "socket", "--port", sims[0]->PortText(), "write", "--config",
                   Path("row2.elg")})
                  .exitCode,
              0);
    const RunResult r =
        Cli({"--link", "socket", "station", "--config", Path("row2.elg"), "--port", Ports(sims),
             "--once", "--skip-same", "--parallel", "1", "--report", Path("report.jsonl")},
            120s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    const std::vector<nlohmann::json> lines = ReportLines();
    ASSERT_EQ(lines.size(), 2u);
    std::map<std::string, std::string> result;
    for (const auto& line : lines) {
        EXPECT_TRUE(line.at("row").is_null());
        result[line.at("port")] = line.at("result");
    }
    EXPECT_EQ(result["tcp:" + sims[0]->PortText()], "same");
    EXPECT_EQ(result["tcp:" + sims[1]->PortText()], "done");
    sims[1]->Stop();
    EXPECT_EQ(FirstBytes(ReadBytes(sims[1]->StorageFile()), BLOCK_SIZE), blocks[2]);
}

// A bad row is reported with its line before any device is touched.
TEST_F(CliStationTest, BadRowStopsTheRunBeforeAnyDevice) {
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    struct Case {
        const char* list;
        const char* message;
    };
    for (const Case& c :
         {Case{"text,font\na,13\nb,15\n", "bad.csv:3: --font: must be 13, 20, 24 or 32"},
          Case{"text,big_logo\na,missing.bmp\n", "bad.csv:2: "},
          Case{"text\n\"open\n", "bad.csv:2: a quote is left open"},
          Case{"owner,size\nx,1\n", "bad.csv:1: unknown column \"owner\""},
          Case{"text,colour\nx,red\n", "bad.csv:1: unknown column \"colour\""},
          Case{"\n\ntext,,font\nx,,13\n", "bad.csv:3: column 2 has no name"},
          Case{"text, TEXT\nx,y\n", "bad.csv:1: column \"TEXT\" is named twice"}}) {
        WriteBytes(Path("bad.csv"), Bytes(c.list, c.list + std::strlen(c.list)));
        const RunResult r = Cli({"--link", "socket", "station", "--list", Path("bad.csv"), "--port",
                                 sim.PortText(), "--once"});
        EXPECT_EQ(r.exitCode, 5) << c.list << "\n" << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.list << "\n" << r.err;
    }
    const std::string log = sim.Stop();
    EXPECT_EQ(log.find("erase block"), std::string::npos);
    EXPECT_EQ(log.find("\nfinish"), std::string::npos);
}

// A port named twice is one bridge: refused as a bad command line, before any device.
TEST_F(CliStationTest, PortNamedTwiceIsRefused) {
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    const RunResult r = Cli({"--link", "socket", "station", "--port",
                             sim.PortText() + "," + sim.PortText(), "--text", "x", "--once"});
    EXPECT_EQ(r.exitCode, 2) << Describe(r);
    EXPECT_NE(r.err.find(sim.PortText() + " is named twice"), std::string::npos) << r.err;
    EXPECT_EQ(sim.Stop().find("erase block"), std::string::npos);
}

// The header's names are matched without regard to case and surrounding spaces, after a
// byte-order mark; a row of empty fields (spreadsheets export them) is a blank line.
TEST_F(CliStationTest, HeaderNamesInAnyCaseAndEmptyRowsAreBlank) {
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    const std::string list =
        "\xEF\xBB\xBF Text ,FONT,big_logo\r\n,,\r\n\"" + texts[0] + "\",13,\r\n , ,\r\n";
    WriteBytes(Path("mixed.csv"), Bytes(list.begin(), list.end()));
    const RunResult r = Cli({"--link", "socket", "station", "--list", Path("mixed.csv"), "--port",
                             sim.PortText(), "--once", "--report", Path("report.jsonl")},
                            120s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("0 of 1 list rows left"), std::string::npos) << r.out;
    const std::vector<nlohmann::json> lines = ReportLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("row"), 3);
    EXPECT_EQ(lines[0].at("text"), texts[0]);
    sim.Stop();
    const std::string elg = Path("ann.elg");
    ASSERT_EQ(Cli({"config", "new", "-o", elg, "--text", texts[0], "--font", "13"}).exitCode, 0);
    EXPECT_EQ(FirstBytes(ReadBytes(sim.StorageFile()), BLOCK_SIZE),
              ExpectedBlockFromElg(ReadBytes(elg)));
}

// --count N with more devices present: N writes are started, no more, and none is cut off.
TEST_F(CliStationTest, CountStartsNoMoreWritesThanItAllows) {
    std::vector<std::unique_ptr<DevSim>> sims;
    for (int i = 0; i < 2; ++i) {
        sims.push_back(
            std::make_unique<DevSim>(dir.Path() / ("sim" + std::to_string(i)),
                                     std::vector<std::string>{"--chunk-pause", "1", "--erase-time",
                                                              "0", "--busy-reads", "0"}));
        ASSERT_TRUE(sims.back()->Ok());
    }
    const RunResult r = Cli({"--link", "socket", "station", "--list", Path("owners.csv"), "--port",
                             Ports(sims), "--count", "1", "--report", Path("report.jsonl")},
                            120s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    const std::vector<nlohmann::json> lines = ReportLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("result"), "done");
    std::size_t written = 0;
    for (const auto& sim : sims) {
        const std::string log = sim->Stop();
        written += log.find("erase block") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(written, 1u) << "one write started";
}

// A report that cannot be written stops the station with the reason and a non-zero exit; a
// line left torn by an earlier run stays apart from the next one appended.
TEST_F(CliStationTest, ReportWriteErrorsStopTheStationAndTornLinesStayApart) {
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    const RunResult full = Cli({"--link", "socket", "station", "--text", "x", "--port",
                                sim.PortText(), "--once", "--report", "/dev/full"},
                               120s);
    EXPECT_EQ(full.exitCode, 5) << Describe(full);
    EXPECT_NE(full.err.find("/dev/full"), std::string::npos) << full.err;

    const std::string torn = "{\"time\":\"2026-01-01T00:00:00Z\",\"row\":2,\"result\":\"do";
    WriteBytes(Path("report.jsonl"), Bytes(torn.begin(), torn.end()));
    const RunResult r = Cli({"--link", "socket", "station", "--text", "x", "--port", sim.PortText(),
                             "--once", "--report", Path("report.jsonl")},
                            120s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    std::ifstream in(Path("report.jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], torn);
    const nlohmann::json last = nlohmann::json::parse(lines[1], nullptr, false);
    ASSERT_TRUE(last.is_object()) << lines[1];
    EXPECT_EQ(last.at("result"), "done");
}

// --resume knows a row by its content: the rows done may be taken out of the list, and the
// rows left are written; a report of any size is read, not taken as empty.
TEST_F(CliStationTest, ResumeKnowsRowsByTheirContent) {
    std::vector<std::unique_ptr<DevSim>> sims;
    for (int i = 0; i < 2; ++i) {
        sims.push_back(
            std::make_unique<DevSim>(dir.Path() / ("sim" + std::to_string(i)), FastDevice()));
        ASSERT_TRUE(sims.back()->Ok());
    }
    const RunResult first = Cli({"--link", "socket", "station", "--list", Path("owners.csv"),
                                 "--port", Ports(sims), "--once", "--report", Path("report.jsonl")},
                                120s);
    ASSERT_EQ(first.exitCode, 0) << Describe(first);
    std::set<std::string> doneTexts;
    for (const auto& line : ReportLines()) {
        doneTexts.insert(line.at("text").get<std::string>());
    }
    ASSERT_EQ(doneTexts.size(), 2u);
    // The list without the rows done.
    {
        std::ofstream list(Path("owners.csv"), std::ios::trunc);
        list << "text,font,big_logo,small_logo\n";
        const char* fonts[] = {"13", "20", "24", "32"};
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (doneTexts.count(texts[i]) == 0) {
                list << "\"" << texts[i] << "\"," << fonts[i] << ",big.bmp,small.bmp\n";
            }
        }
    }
    std::vector<std::unique_ptr<DevSim>> again;
    for (int i = 0; i < 3; ++i) {
        again.push_back(
            std::make_unique<DevSim>(dir.Path() / ("again" + std::to_string(i)), FastDevice()));
        ASSERT_TRUE(again.back()->Ok());
    }
    const RunResult resumed =
        Cli({"--link", "socket", "station", "--list", Path("owners.csv"), "--port", Ports(again),
             "--once", "--report", Path("report.jsonl"), "--resume"},
            120s);
    EXPECT_EQ(resumed.exitCode, 0) << Describe(resumed);
    EXPECT_NE(resumed.out.find("station: 2 done, 0 failed, 0 interrupted, 0 of 2 list rows left"),
              std::string::npos)
        << resumed.out;
    std::set<std::string> newTexts;
    for (const auto& line : ReportLines()) {
        if (doneTexts.count(line.at("text").get<std::string>()) == 0) {
            EXPECT_EQ(line.at("result"), "done") << line.dump();
            newTexts.insert(line.at("text").get<std::string>());
        }
    }
    EXPECT_EQ(newTexts.size(), 2u);

    // The report grown past 64 MiB by a line of spaces is still read: every row is done.
    {
        std::ofstream report(Path("report.jsonl"), std::ios::app);
        report << std::string(65u << 20, ' ') << "\n";
    }
    const RunResult big =
        Cli({"--link", "socket", "station", "--list", Path("owners.csv"), "--port",
             again[0]->PortText(), "--once", "--report", Path("report.jsonl"), "--resume"},
            120s);
    EXPECT_EQ(big.exitCode, 0) << Describe(big);
    EXPECT_NE(big.out.find("station: 0 done, 0 failed, 0 interrupted, 0 of 2 list rows left"),
              std::string::npos)
        << big.out;

    // Refused before any device: a report that cannot be read, and an older report (rows by
    // their line only) whose row is no longer at that line.
    std::filesystem::create_directory(Path("folder.jsonl"));
    const std::string older =
        "{\"row\":2,\"text\":\"" + *doneTexts.begin() + "\",\"result\":\"done\"}\n";
    WriteBytes(Path("older.jsonl"), Bytes(older.begin(), older.end()));
    for (const auto& [report, message] : std::vector<std::pair<std::string, std::string>>{
             {Path("folder.jsonl"), Path("folder.jsonl") + ": cannot be read for --resume"},
             {Path("older.jsonl"), Path("older.jsonl") + ":1: row 2 (\"" + *doneTexts.begin() +
                                       "\") is not at that line of the list"}}) {
        const RunResult r =
            Cli({"--link", "socket", "station", "--list", Path("owners.csv"), "--port",
                 again[0]->PortText(), "--once", "--report", report, "--resume"});
        EXPECT_EQ(r.exitCode, 5) << Describe(r);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

// --parallel N: no more than N writes at once. The station prints each write's start and end
// as they happen; between them at most N writes are open.
TEST_F(CliStationTest, ParallelCapsTheWritesAtOnce) {
    std::vector<std::unique_ptr<DevSim>> sims;
    for (int i = 0; i < 3; ++i) {
        // A chunk pause of 1 ms: each write lasts over a second, so writes not held back by
        // the cap overlap.
        sims.push_back(
            std::make_unique<DevSim>(dir.Path() / ("sim" + std::to_string(i)),
                                     std::vector<std::string>{"--chunk-pause", "1", "--erase-time",
                                                              "0", "--busy-reads", "0"}));
        ASSERT_TRUE(sims.back()->Ok());
    }
    const RunResult r =
        Cli({"--link", "socket", "station", "--list", Path("owners.csv"), "--port", Ports(sims),
             "--once", "--parallel", "2", "--report", Path("report.jsonl")},
            180s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(ReportLines().size(), 3u);
    int open = 0;
    int most = 0;
    int starts = 0;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
        if (line.find("\": writing") != std::string::npos) {
            ++starts;
            most = std::max(most, ++open);
        } else if (line.find("\": done, written and verified") != std::string::npos) {
            --open;
        }
    }
    EXPECT_EQ(starts, 3) << r.out;
    EXPECT_LE(most, 2) << r.out;
    EXPECT_EQ(open, 0) << r.out;
}

}  // namespace
}  // namespace kestro::test
