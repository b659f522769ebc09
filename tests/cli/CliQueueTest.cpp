// kestro-cli's shared queue against a real PostgreSQL 15 server that each test starts itself
// (tests/support/PgServer.h): desks are kestro-cli station --queue processes, each with
// kestro-devsim bridges that the test unplugs (stops, its storage kept) once written and plugs
// in again, as an operator changes devices at a desk. What each emulator holds is compared with
// the block built here from its row (ExpectedBlock.h), and what the queue says with
// queue export and queue status.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
#include "../support/PgServer.h"
#include "CliTestSupport.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

class CliQueueTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        ASSERT_TRUE(pg.Ok()) << pg.Failure();
    }

    // A list of `rows` rows with texts of their own, and the block each must give.
    void MakeList(int rows, const std::string& name = "owners.csv") {
        std::ofstream list(Path(name));
        list << "text,font,big_logo,small_logo\n";
        const char* fonts[] = {"13", "20", "24", "32"};
        for (int i = 0; i < rows; ++i) {
            const std::string text = "owner" + std::to_string(i) + "@example.org";
            const char* font = fonts[i % 4];
            list << text << "," << font << ",big.bmp,small.bmp\n";
            const std::string elg = Path("row" + std::to_string(i) + ".elg");
            ASSERT_EQ(Cli({"config", "new", "-o", elg, "--text", text, "--font", font, "--big-logo",
                           big, "--small-logo", small})
                          .exitCode,
                      0);
            blocks[ExpectedBlockFromElg(ReadBytes(elg))] = i + 2;  // the row's list line
        }
    }

    void InitAndLoad(const std::vector<std::string>& extra = {}) {
        const RunResult init = Cli({"queue", "init", "--db", pg.Url()});
        ASSERT_EQ(init.exitCode, 0) << Describe(init);
        std::vector<std::string> args = {"queue", "load", "--db", pg.Url(), Path("owners.csv")};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult load = Cli(args);
        ASSERT_EQ(load.exitCode, 0) << Describe(load);
    }

    std::vector<Json> Export() {
        const RunResult r = Cli({"queue", "export", "--db", pg.Url(), "--json"});
        EXPECT_EQ(r.exitCode, 0) << Describe(r);
        std::vector<Json> rows;
        for (const std::string& line : Lines(r.out)) {
            rows.push_back(Json::parse(line));
        }
        return rows;
    }

    Json Status() {
        const RunResult r = Cli({"--json", "queue", "status", "--db", pg.Url()});
        EXPECT_EQ(r.exitCode, 0) << Describe(r);
        return Json::parse(r.out, nullptr, false);
    }

    PgServer pg;
    std::map<std::vector<std::uint8_t>, int> blocks;  // expected block -> list line
};

// One desk: a station --queue process with bridges of its own. Pump() unplugs every device
// that was written (its storage kept, in order) and plugs a fresh one in at the same port.
class Desk {
public:
    Desk(const std::filesystem::path& folder, const std::string& url, const std::string& name,
         int bridges, double lease, const std::vector<std::string>& device = FastDevice())
        : m_name(name), m_folder(folder / name), m_device(device) {
        std::filesystem::create_directories(m_folder);
        std::string ports;
        for (int b = 0; b < bridges; ++b) {
            auto sim =
                std::make_unique<DevSim>(m_folder / ("sim" + std::to_string(m_sims++)), m_device);
            ports += (ports.empty() ? "" : ",") + sim->PortText();
            m_bridges.push_back(Bridge{sim->Port(), std::move(sim), 0, 0, {}});
        }
        m_journal = (m_folder / "journal.jsonl").string();
        m_process = std::make_unique<ChildProcess>(
            CliPath(),
            std::vector<std::string>{"--link", "socket", "station", "--queue", url, "--desk", name,
                                     "--port", ports, "--lease", std::to_string(lease), "--journal",
                                     m_journal, "--until-done"},
            m_folder / "home");
    }

    bool BridgesOk() const {
        for (const Bridge& b : m_bridges) {
            if (!b.sim || !b.sim->Ok()) {
                return false;
            }
        }
        return true;
    }

    // Replaces each device whose write ended since the last look; the number of devices
    // written (done) so far.
    int Pump(bool plugAgain = true) {
        const std::vector<std::string> lines = Lines(m_process->Out());
        int total = 0;
        for (Bridge& b : m_bridges) {
            const std::string label =
                "tcp:" + std::to_string(b.port) + " (127.0.0.1:" + std::to_string(b.port) + "): ";
            // Each write that ended here, in order: true for done.
            std::vector<bool> ends;
            for (const std::string& line : lines) {
                if (line.rfind(label, 0) != 0) {
                    continue;
                }
                if (EndsWith(line, "done, written and verified")) {
                    ends.push_back(true);
                } else if (line.find(": failed: ") != std::string::npos) {
                    ends.push_back(false);
                }
            }
            while (b.ended < ends.size()) {
                b.sim->Stop();
                if (ends[b.ended]) {
                    b.storages.push_back(FirstBytes(ReadBytes(b.sim->StorageFile()), BLOCK_SIZE));
                    ++b.written;
                }
                ++b.ended;
                b.sim.reset();
                if (plugAgain) {
                    std::vector<std::string> options = m_device;
                    options.insert(options.end(), {"--port", std::to_string(b.port)});
                    b.sim = std::make_unique<DevSim>(m_folder / ("sim" + std::to_string(m_sims++)),
                                                     options);
                }
            }
            total += b.written;
        }
        return total;
    }

    // "tcp:PORT" of each device written, with what it held.
    std::vector<std::pair<std::string, Bytes>> Written() const {
        std::vector<std::pair<std::string, Bytes>> all;
        for (const Bridge& b : m_bridges) {
            for (const Bytes& s : b.storages) {
                all.emplace_back("tcp:" + std::to_string(b.port), s);
            }
        }
        return all;
    }

    ChildProcess& Process() { return *m_process; }
    const std::string& Name() const { return m_name; }
    const std::string& Journal() const { return m_journal; }
    std::uint16_t FirstPort() const { return m_bridges.front().port; }

private:
    struct Bridge {
        std::uint16_t port = 0;
        std::unique_ptr<DevSim> sim;
        std::size_t ended = 0;  // writes that ended here, done or failed
        int written = 0;        // of them done
        std::vector<Bytes> storages;
    };
    std::string m_name;
    std::filesystem::path m_folder;
    std::vector<std::string> m_device;
    std::vector<Bridge> m_bridges;
    std::string m_journal;
    int m_sims = 0;
    std::unique_ptr<ChildProcess> m_process;
};

// Every device written holds the block of the row that the queue shows done at that desk and
// port; every row was written exactly once (no attempt done twice).
void ExpectEachRowOnceWhereWritten(const std::vector<Json>& rows, const std::vector<Desk*>& desks,
                                   const std::map<std::vector<std::uint8_t>, int>& blocks) {
    std::map<int, std::pair<std::string, std::string>> doneAt;  // line -> desk, port
    for (const Json& row : rows) {
        EXPECT_EQ(row.at("result"), "done") << row.dump();
        EXPECT_EQ(row.at("written"), 1) << row.dump();
        int done = 0;
        for (const Json& a : row.at("attempts")) {
            if (a.at("result") == "done") {
                ++done;
                doneAt[row.at("row").get<int>()] = {a.at("desk"), a.at("port")};
            }
        }
        EXPECT_EQ(done, 1) << row.dump();
    }
    std::set<int> seen;
    for (Desk* d : desks) {
        for (const auto& [port, storage] : d->Written()) {
            const auto known = blocks.find(storage);
            ASSERT_NE(known, blocks.end()) << d->Name() << " " << port << ": holds no row's block";
            EXPECT_TRUE(seen.insert(known->second).second) << "row " << known->second << " twice";
            EXPECT_EQ(doneAt[known->second], std::make_pair(d->Name(), port))
                << "row " << known->second;
        }
    }
    EXPECT_EQ(seen.size(), rows.size());
}

// Waits (pumping the desks) until `n` devices were written in all, or the bound that only a
// hang reaches.
bool PumpUntil(const std::vector<Desk*>& desks, int n, std::chrono::seconds limit,
               bool plugAgain = true) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int total = 0;
        for (Desk* d : desks) {
            total += d->Pump(plugAgain);
        }
        if (total >= n) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(CliQueueTest, ThreeDesksShareThirtyRowsEachDoneOnce) {
    MakeList(30);
    InitAndLoad();
    std::vector<std::unique_ptr<Desk>> owned;
    std::vector<Desk*> desks;
    for (const char* name : {"desk-a", "desk-b", "desk-c"}) {
        owned.push_back(std::make_unique<Desk>(dir.Path(), pg.Url(), name, 3, 60));
        ASSERT_TRUE(owned.back()->BridgesOk());
        desks.push_back(owned.back().get());
    }
    ASSERT_TRUE(PumpUntil(desks, 30, 400s)) << desks[0]->Process().Out();
    for (Desk* d : desks) {
        const RunResult r = d->Process().Wait(60s);
        EXPECT_EQ(r.exitCode, 0) << d->Name() << "\n" << Describe(r);
        EXPECT_NE(r.out.find("queue: 0 pending, 0 in progress"), std::string::npos) << r.out;
    }
    const std::vector<Json> rows = Export();
    ASSERT_EQ(rows.size(), 30u);
    ExpectEachRowOnceWhereWritten(rows, desks, blocks);

    const Json status = Status();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.at("done"), 30);
    EXPECT_EQ(status.at("pending"), 0);
    EXPECT_EQ(status.at("in_progress"), 0);
    EXPECT_EQ(status.at("failed"), 0);
    std::map<std::string, int> perDesk;
    for (const Json& d : status.at("desks")) {
        perDesk[d.at("desk")] = d.at("done");
        EXPECT_EQ(d.at("abandoned"), 0);
    }
    for (Desk* d : desks) {
        EXPECT_EQ(perDesk[d->Name()], static_cast<int>(d->Written().size())) << d->Name();
    }
}

// A desk killed in the middle of a write: its lease runs out, another desk writes the row, and
// the abandoned attempt stays in the queue's history.
TEST_F(CliQueueTest, DeskKilledMidWriteGivesItsRowBackAfterTheLease) {
    MakeList(2);
    InitAndLoad();
    // The killed desk's device takes its time (the chunk pause and erase time of the device).
    Desk killed(dir.Path(), pg.Url(), "desk-killed", 1, 4, {});
    ASSERT_TRUE(killed.BridgesOk());
    ASSERT_TRUE(killed.Process().WaitForOutput("% written", 60s)) << killed.Process().Out();
    killed.Process().Signal(SIGKILL);
    killed.Process().Wait(10s);

    Desk other(dir.Path(), pg.Url(), "desk-other", 2, 4);
    ASSERT_TRUE(other.BridgesOk());
    ASSERT_TRUE(PumpUntil({&other}, 2, 120s, false)) << other.Process().Out();
    const RunResult r = other.Process().Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);

    const std::vector<Json> rows = Export();
    ASSERT_EQ(rows.size(), 2u);
    ExpectEachRowOnceWhereWritten(rows, {&other}, blocks);
    const Json& first = rows[0];
    ASSERT_EQ(first.at("attempts").size(), 2u) << first.dump();
    EXPECT_EQ(first.at("attempts")[0].at("desk"), "desk-killed");
    EXPECT_EQ(first.at("attempts")[0].at("result"), "abandoned");
    EXPECT_EQ(first.at("attempts")[1].at("desk"), "desk-other");
    EXPECT_EQ(first.at("attempts")[1].at("result"), "done");
    const Json status = Status();
    for (const Json& d : status.at("desks")) {
        EXPECT_EQ(d.at("abandoned"), d.at("desk") == "desk-killed" ? 1 : 0) << status.dump();
    }
}

// The server goes away for 10 s while writes run: the desk finishes them, keeps their results
// in its journal (on the disk while the server is away), claims nothing meanwhile, and stores
// them when the server is back. No result is lost, none is stored twice.
TEST_F(CliQueueTest, ServerAwayForTenSecondsLosesNothing) {
    MakeList(6);
    InitAndLoad();
    // Devices with the device's own pauses: a write takes long enough to be under way when
    // the server stops.
    Desk desk(dir.Path(), pg.Url(), "desk-a", 3, 60, {});
    ASSERT_TRUE(desk.BridgesOk());
    // All three writes under way (each device claimed its row) when the server stops.
    const auto begun = std::chrono::steady_clock::now() + 60s;
    std::set<std::string> writing;  // the places with a write under way
    while (writing.size() < 3 && std::chrono::steady_clock::now() < begun) {
        for (const std::string& line : Lines(desk.Process().Out())) {
            if (EndsWith(line, "% written")) {
                writing.insert(line.substr(0, line.find("): ")));
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(writing.size(), 3u) << desk.Process().Out();
    ASSERT_TRUE(pg.Stop());
    const auto stopped = std::chrono::steady_clock::now();
    // The three writes end while the server is away; their devices are plugged in again and
    // find no row to take.
    ASSERT_TRUE(PumpUntil({&desk}, 3, 60s)) << desk.Process().Out();
    const std::string journal = [&] {
        std::ifstream in(desk.Journal());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(Lines(journal).size(), 3u) << journal;
    EXPECT_TRUE(desk.Process().WaitForOutput("no new row is claimed", 30s)) << desk.Process().Out();
    std::this_thread::sleep_until(stopped + 10s);
    ASSERT_TRUE(pg.Start()) << pg.Failure();

    ASSERT_TRUE(PumpUntil({&desk}, 6, 120s)) << desk.Process().Out();
    const RunResult r = desk.Process().Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    const std::vector<Json> rows = Export();
    ASSERT_EQ(rows.size(), 6u);
    ExpectEachRowOnceWhereWritten(rows, {&desk}, blocks);
    for (const Json& row : rows) {
        EXPECT_EQ(row.at("attempts").size(), 1u) << row.dump();
    }
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(desk.Journal(), ec), 0u) << "the journal was stored";
}

// status --watch shows the queue again and again, until Ctrl+C ends it in order.
TEST_F(CliQueueTest, StatusWatchShowsAgainUntilCtrlC) {
    MakeList(2);
    InitAndLoad();
    ChildProcess watch(CliPath(), {"--json", "queue", "status", "--db", pg.Url(), "--watch"},
                       dir / "home");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (Lines(watch.Out()).size() < 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
    }
    watch.Signal(SIGINT);
    const RunResult r = watch.Wait(30s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    for (const std::string& line : lines) {
        const Json j = Json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        EXPECT_EQ(j.at("pending"), 2);
        EXPECT_EQ(j.at("rows"), 2);
    }
}

// A row whose writes fail comes back until it failed its batch's --attempts, then stays
// failed; requeue --failed puts it back, and a good device then writes it. Every attempt stays.
TEST_F(CliQueueTest, FailedRowComesBackUntilItsAttemptsAndRequeueGivesItAgain) {
    MakeList(1);
    InitAndLoad({"--attempts", "2"});
    std::vector<std::string> faulty = FastDevice();
    faulty.insert(faulty.end(), {"--flip-byte-at", "0x1234"});
    Desk bad(dir.Path(), pg.Url(), "desk-bad", 1, 60, faulty);
    ASSERT_TRUE(bad.BridgesOk());
    const auto end = std::chrono::steady_clock::now() + 120s;
    // Each failed device is unplugged and another (as faulty) plugged in, until the desk ends
    // by itself: the row failed twice, and none is left.
    while (std::chrono::steady_clock::now() < end &&
           bad.Process().Out().find("station: ") == std::string::npos) {
        bad.Pump();
        std::this_thread::sleep_for(50ms);
    }
    const RunResult ended = bad.Process().Wait(60s);
    EXPECT_EQ(ended.exitCode, 1) << Describe(ended);
    std::vector<Json> rows = Export();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("result"), "failed") << rows[0].dump();
    ASSERT_EQ(rows[0].at("attempts").size(), 2u) << rows[0].dump();
    for (const Json& a : rows[0].at("attempts")) {
        EXPECT_EQ(a.at("result"), "failed");
        EXPECT_EQ(a.at("reason"), "read-back mismatch");
        EXPECT_EQ(a.at("address"), 0x1234);
    }
    EXPECT_EQ(Status().at("failed"), 1);

    const RunResult requeue = Cli({"queue", "requeue", "--db", pg.Url(), "--failed"});
    EXPECT_EQ(requeue.exitCode, 0) << Describe(requeue);
    EXPECT_NE(requeue.out.find("1 row pending again"), std::string::npos) << requeue.out;
    Desk good(dir.Path(), pg.Url(), "desk-good", 1, 60);
    ASSERT_TRUE(good.BridgesOk());
    ASSERT_TRUE(PumpUntil({&good}, 1, 120s)) << good.Process().Out();
    EXPECT_EQ(good.Process().Wait(60s).exitCode, 0);
    rows = Export();
    ASSERT_EQ(rows.size(), 1u);
    ExpectEachRowOnceWhereWritten(rows, {&good}, blocks);
    EXPECT_EQ(rows[0].at("attempts").size(), 3u) << rows[0].dump();
}

// Bad input, each with a message that says what is wrong and an exit code of its own; nothing
// is stored from a list with a bad row, and no message holds the password.
TEST_F(CliQueueTest, BadInputIsNamedWithItsOwnExitCode) {
    MakeList(3);
    ASSERT_EQ(Cli({"queue", "init", "--db", pg.Url()}).exitCode, 0);
    const RunResult again = Cli({"queue", "init", "--db", pg.Url()});
    EXPECT_EQ(again.exitCode, 0) << Describe(again);
    EXPECT_NE(again.out.find("holds the queue already"), std::string::npos) << again.out;
    ASSERT_TRUE(pg.CreateDatabase("empty"));
    // A queue made by a newer kestro-cli.
    ASSERT_TRUE(pg.CreateDatabase("future"));
    ASSERT_EQ(Cli({"queue", "init", "--db", pg.Url("future")}).exitCode, 0);
    pg.Sql("UPDATE kestro_queue_schema SET version = 99", "future");
    {
        std::ofstream bad(Path("unknown.csv"));
        bad << "text,colour\nann@example.org,red\n";
        std::ofstream missing(Path("missing.csv"));
        missing << "text,big_logo\nann@example.org,big.bmp\nbob@example.org,gone.bmp\n";
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::string wrong = "wr0ng-pass";
    const std::vector<Case> cases = {
        {"unknown column",
         {"queue", "load", "--db", pg.Url(), Path("unknown.csv")},
         5,
         "unknown column \"colour\""},
        {"missing logo", {"queue", "load", "--db", pg.Url(), Path("missing.csv")}, 5, "gone.bmp"},
        {"refused password", {"queue", "status", "--db", pg.TcpUrl(wrong)}, 7, "refused the login"},
        {"refused password at a desk",
         {"--link", "socket", "station", "--queue", pg.TcpUrl(wrong), "--port", "1"},
         7,
         "refused the login"},
        {"database without the queue",
         {"queue", "status", "--db", pg.Url("empty")},
         8,
         "run 'kestro-cli queue init"},
        {"desk on a database without the queue",
         {"--link", "socket", "station", "--queue", pg.Url("empty"), "--port", "1"},
         8,
         "run 'kestro-cli queue init"},
        {"queue of a newer kestro-cli",
         {"queue", "status", "--db", pg.Url("future")},
         8,
         "newer than this kestro-cli"},
        {"init over a newer queue",
         {"queue", "init", "--db", pg.Url("future")},
         8,
         "newer than this kestro-cli"},
        {"no server at the address",
         {"queue", "status", "--db",
          "postgresql:///kestro?host=" + Path("nothing-here") + "&port=5"},
         6,
         "no server answers"},
        {"no database of that name",
         {"queue", "load", "--db", pg.Url("nodb"), Path("owners.csv")},
         8,
         "no such database"},
        {"address that cannot be parsed",
         {"queue", "status", "--db", "postgresql://desk:" + wrong + "@[bad"},
         2,
         "--db"},
    };
    for (const Case& c : cases) {
        const RunResult r = Cli(c.args, 30s);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << Describe(r);
        EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << c.name << "\n" << Describe(r);
    }
    // Nothing of the bad lists was stored; the right password works and is never shown.
    const Json status = Status();
    EXPECT_EQ(status.at("rows"), 0) << status.dump();
    const RunResult good = Cli({"queue", "load", "--db", pg.TcpUrl(PgServer::DESK_PASSWORD),
                                Path("owners.csv"), "--batch", "first"});
    EXPECT_EQ(good.exitCode, 0) << Describe(good);
    const RunResult twice = Cli({"queue", "load", "--db", pg.TcpUrl(PgServer::DESK_PASSWORD),
                                 Path("owners.csv"), "--batch", "first"});
    EXPECT_EQ(twice.exitCode, 5) << Describe(twice);
    EXPECT_NE(twice.err.find("is loaded already"), std::string::npos) << twice.err;
    EXPECT_EQ((good.out + good.err + twice.out + twice.err).find(PgServer::DESK_PASSWORD),
              std::string::npos);
    EXPECT_EQ(Status().at("rows"), 3);
    // The logos of the three rows are the same two files: stored once each.
    EXPECT_EQ(pg.Sql("SELECT count(*) FROM kestro_logo"), "2\n");
}

}  // namespace
}  // namespace kestro::test
