// kestro-cli's writes, run as a process against kestro-devsim on a free port: the storage
// afterwards, the progress on a terminal and piped, a read-back fault, an interruption, and a
// write through a bridge whose every reply comes late.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../support/ExpectedBlock.h"
#include "CliTestSupport.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

// ---- write ----

// write --config leaves in the emulator's storage exactly the block that config block makes;
// piped, the progress comes as one plain line per 10 %, and --json gives the result.
TEST_F(CliTest, WriteFromConfigStoresTheConfigBlock) {
    ASSERT_EQ(Cli({"config", "new", "-o", Path("a.elg"), "--text", "someone@example.org", "--font",
                   "20", "--big-logo", big, "--small-logo", small})
                  .exitCode,
              0);
    ASSERT_EQ(Cli({"config", "block", Path("a.elg"), "-o", Path("a.bin")}).exitCode, 0);
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    const RunResult r = Cli({"--link", "socket", "--port", sim.PortText(), "--json", "write",
                             "--config", Path("a.elg")});
    const std::string log = sim.Stop();
    ASSERT_EQ(r.exitCode, 0) << Describe(r) << log;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("command"), "write");
    EXPECT_EQ(j.at("ok"), true);
    EXPECT_EQ(j.at("bytes"), BLOCK_SIZE);
    EXPECT_EQ(FirstBytes(ReadBytes(sim.StorageFile()), BLOCK_SIZE), ReadBytes(Path("a.bin")));
    // And the block the test builds itself from the .elg bytes and the block's layout.
    EXPECT_EQ(FirstBytes(ReadBytes(sim.StorageFile()), BLOCK_SIZE),
              ExpectedBlockFromElg(ReadBytes(Path("a.elg"))));

    // Plain progress lines: 10 % to 100 %, each once, no carriage return.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    std::size_t at = 0;
    for (int step = 10; step <= 100; step += 10) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%3d%%  %s ", step,
                      step <= 50 ? "written" : "verified");
        const std::size_t found = r.err.find(expected, at);
        ASSERT_NE(found, std::string::npos) << expected << "\n" << r.err;
        EXPECT_EQ(r.err.find(expected, found + 1), std::string::npos) << "twice: " << expected;
        at = found;
    }
}

// write from text and logos gives the same block as config new and write --config; on a
// terminal the progress is one line redrawn in place.
TEST_F(CliTest, WriteFromSettingsOnATerminal) {
    const std::vector<std::string> settings = {
        "--text", "someone@example.org", "--font", "20", "--big-logo", big, "--small-logo", small};
    std::vector<std::string> newArgs = {"config", "new", "-o", Path("a.elg")};
    newArgs.insert(newArgs.end(), settings.begin(), settings.end());
    ASSERT_EQ(Cli(newArgs).exitCode, 0);
    ASSERT_EQ(Cli({"config", "block", Path("a.elg"), "-o", Path("a.bin")}).exitCode, 0);

    // A chunk pause of 1 ms makes the job's data phases last over a second, so the bar is
    // redrawn several times whatever the machine's speed.
    // The emulator checks that the device's pauses are kept.
    DevSim sim(dir.Path() / "sim",
               {"--chunk-pause", "1", "--erase-time", "5", "--busy-reads", "0", "--check-timing"});
    ASSERT_TRUE(sim.Ok());
    std::vector<std::string> args = {"--link", "socket", "--port", sim.PortText(), "write"};
    args.insert(args.end(), settings.begin(), settings.end());
    ChildProcess child(CliPath(), args, dir / "home", /*terminal=*/true);
    const RunResult r = child.Wait(60s);
    const std::string log = sim.Stop();
    EXPECT_NE(log.find("timing: 0 violation(s), shortest gap"), std::string::npos) << log;
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(FirstBytes(ReadBytes(sim.StorageFile()), BLOCK_SIZE), ReadBytes(Path("a.bin")));

    // The bar: redrawn after carriage returns, on one line that ends only when the job does.
    const std::size_t first = r.out.find("\r[");
    ASSERT_NE(first, std::string::npos) << r.out;
    const std::size_t lineEnd = r.out.find('\n', first);
    ASSERT_NE(lineEnd, std::string::npos);
    const std::string bar = r.out.substr(first, lineEnd - first);
    std::size_t redraws = 0;
    for (std::size_t p = bar.find("\r["); p != std::string::npos; p = bar.find("\r[", p + 1)) {
        ++redraws;
    }
    EXPECT_GE(redraws, 5u) << bar;
    EXPECT_NE(bar.find("write"), std::string::npos);
    EXPECT_NE(bar.find("verify"), std::string::npos);
    EXPECT_NE(bar.find("100%  41800/41800 bytes"), std::string::npos) << bar;
    EXPECT_NE(bar.find("KiB/s"), std::string::npos);
    EXPECT_NE(bar.find("left"), std::string::npos);
    EXPECT_NE(r.out.find("write: done, 41800 bytes written and verified", lineEnd),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("  10%  written"), std::string::npos) << "no plain lines on a terminal";
}

// A bridge on a busy machine: its replies come 150 ms late, one of them (the third) 900 ms
// late, longer than the reply window, and the first 80 late. The link gives up on the stalled
// reply, and must take the bridge back with its whole window as soon as it answers again: the
// device is found within the usual wait and the whole write goes through.
TEST_F(CliTest, WriteThroughABridgeThatStallsOnceAmongLateReplies) {
    ASSERT_EQ(Cli({"config", "new", "-o", Path("a.elg"), "--text", "stall@example.org", "--font",
                   "32", "--big-logo", big, "--small-logo", small})
                  .exitCode,
              0);
    std::vector<std::string> options = FastDevice();
    options.insert(options.end(), {"--reply-delay", "150", "--reply-delay-frames", "80",
                                   "--stall-reply", "3:900"});
    DevSim sim(dir.Path() / "sim", options);
    ASSERT_TRUE(sim.Ok());
    const RunResult r = Cli({"--link", "socket", "--port", sim.PortText(), "--json", "write",
                             "--config", Path("a.elg")},
                            300s);
    const std::string log = sim.Stop();
    ASSERT_EQ(r.exitCode, 0) << Describe(r) << log;
    EXPECT_EQ(nlohmann::json::parse(r.out).at("ok"), true) << r.out;
    EXPECT_EQ(FirstBytes(ReadBytes(sim.StorageFile()), BLOCK_SIZE),
              ExpectedBlockFromElg(ReadBytes(Path("a.elg"))));
}

// Every reply of the bridge 25 ms late (more than twice the 10 ms a stopped exchange still
// waits, well inside the reply window): the whole write goes through, only slower.
TEST_F(CliTest, WriteThroughABridgeThatAnswersLate) {
    ASSERT_EQ(Cli({"config", "new", "-o", Path("a.elg"), "--text", "late@example.org", "--font",
                   "24", "--big-logo", big, "--small-logo", small})
                  .exitCode,
              0);
    ASSERT_EQ(Cli({"config", "block", Path("a.elg"), "-o", Path("a.bin")}).exitCode, 0);
    std::vector<std::string> options = FastDevice();
    options.insert(options.end(), {"--reply-delay", "25"});
    DevSim sim(dir.Path() / "sim", options);
    ASSERT_TRUE(sim.Ok());
    const auto begin = std::chrono::steady_clock::now();
    const RunResult r = Cli({"--link", "socket", "--port", sim.PortText(), "--json", "write",
                             "--config", Path("a.elg")},
                            900s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::string log = sim.Stop();
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(nlohmann::json::parse(r.out).at("ok"), true) << r.out;
    EXPECT_EQ(FirstBytes(ReadBytes(sim.StorageFile()), BLOCK_SIZE), ReadBytes(Path("a.bin")));
    // For the record: the time against the emulator's count of answered commands.
    const std::size_t served = log.find("served ");
    std::printf("write with every reply 25 ms late: %.1f s; the emulator %s\n", seconds,
                served == std::string::npos
                    ? "gave no summary"
                    : log.substr(served, log.find('\n', served) - served).c_str());
}

TEST_F(CliTest, ReadBackFaultIsExitOneWithTheAddress) {
    DevSim sim(dir.Path() / "sim", {"--chunk-pause", "0", "--erase-time", "0", "--busy-reads", "0",
                                    "--flip-byte-at", "0x1234"});
    ASSERT_TRUE(sim.Ok());
    const RunResult r =
        Cli({"--link", "socket", "--port", sim.PortText(), "-q", "write", "--text", "x"});
    sim.Stop();
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_NE(r.err.find("write failed: read-back mismatch at address 0x001234"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.empty()) << "-q: no result line\n" << r.out;
}

// A storage the job cannot use is reported for what it is, each cause with its own words, and
// nothing was written.
TEST_F(CliTest, StorageTheJobCannotUseIsNamedForItsCause) {
    struct Case {
        const char* fault;
        const char* text;
    };
    for (const Case& c :
         {Case{"--ready-bit-clear", "write failed: the device's storage is not ready"},
          Case{"--erase-block-size-zero",
               "write failed: the device's storage status gives no erase block size; nothing was "
               "written"}}) {
        std::vector<std::string> options = FastDevice();
        options.push_back(c.fault);
        DevSim sim(dir.Path() / (c.fault + 2), options);
        ASSERT_TRUE(sim.Ok());
        const RunResult r =
            Cli({"--link", "socket", "--port", sim.PortText(), "write", "--text", "x"});
        const std::string log = sim.Stop();
        EXPECT_EQ(r.exitCode, 1) << c.fault << "\n" << Describe(r);
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.fault << "\n" << r.err;
        EXPECT_EQ(log.find("erase block"), std::string::npos) << c.fault;
    }
}

// The address of the chunk after the last one the emulator acknowledged: the one whose packets
// went unanswered when the link was lost behind it.
std::string ChunkAfterTheLastAcknowledged(const std::string& log) {
    const std::string ack = ": write chunk -> ack";
    const std::size_t end = log.rfind(ack);
    if (end == std::string::npos) {
        return "(no chunk acknowledged)";
    }
    const std::size_t at = log.rfind('@', end);
    const unsigned long address = std::stoul(log.substr(at + 1, end - at - 1), nullptr, 16);
    char text[16];
    std::snprintf(text, sizeof text, "0x%06lX", address + 32);
    return text;
}

// The link lost during a write, as a script sees it: exit 1 and the failure with the address
// of the chunk whose packet went unanswered.
TEST_F(CliTest, LinkLostDuringAWriteIsExitOneWithTheAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> fault;
        const char* address;  // where the poller's share of the frames makes it certain
    };
    for (const Case& c : {Case{"connection closed", {"--close-after-writes", "300"}, "0x002580"},
                          Case{"device silent", {"--stop-after-frames", "2000"}, nullptr}}) {
        std::vector<std::string> options = FastDevice();
        options.push_back("-v");  // every command in the log
        options.insert(options.end(), c.fault.begin(), c.fault.end());
        DevSim sim(dir.Path() / c.name, options);
        ASSERT_TRUE(sim.Ok());
        const RunResult r =
            Cli({"--link", "socket", "--port", sim.PortText(), "-q", "write", "--text", "x"});
        const std::string log = sim.Stop();
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << Describe(r);
        const std::string address = ChunkAfterTheLastAcknowledged(log);
        if (c.address != nullptr) {
            EXPECT_EQ(address, c.address) << c.name;
        }
        EXPECT_NE(r.err.find("write failed: a packet was refused or not answered at address " +
                             address + " (link lost?)"),
                  std::string::npos)
            << c.name << "\n"
            << r.err;
    }
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

// Stops the emulator and gives the owner text its storage holds (the ExImage's bytes 25 on, up
// to the first zero byte).
std::string OwnerTextStored(DevSim& sim) {
    sim.Stop();
    const Bytes storage = ReadBytes(sim.StorageFile());
    if (storage.size() < BLOCK_SIZE) {
        return "(no ExImage in the storage)";
    }
    std::string text;
    for (std::size_t at = 25; at < 56 && storage[at] != 0; ++at) {
        text += static_cast<char>(storage[at]);
    }
    return text;
}

// Waits until the emulator's activity log shows `count` finish commands.
bool WaitForFinishes(DevSim& sim, std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (Count(sim.Log(), "\nfinish") >= count) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Ctrl+C, SIGTERM (a service manager, kill), SIGHUP (the terminal or the ssh session gone) and
// a SIGPIPE sent by another program in the middle of a write: exit 130, the finish command
// sent, the message about the incomplete ExImage, and the next write succeeds. (The 10 s wait
// for the exit only catches a hang.)
TEST_F(CliTest, StopSignalsEndAWriteInOrderAndTheNextWriteSucceeds) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        DevSim sim(dir.Path() / ("sim" + std::to_string(signal)), FastDevice());
        ASSERT_TRUE(sim.Ok());
        const std::vector<std::string> args = {"--link", "socket", "--port",     sim.PortText(),
                                               "write",  "--text", "interrupted"};
        {
            ChildProcess child(CliPath(), args, dir / "home");
            ASSERT_TRUE(child.WaitForOutput(" 20%  written", 30s)) << child.Err();
            EXPECT_EQ(Count(sim.Log(), "\nfinish"), 0u);
            child.Signal(signal);
            const RunResult r = child.Wait(10s);
            EXPECT_EQ(r.exitCode, 130) << Describe(r);
            EXPECT_NE(r.err.find("the device holds an incomplete ExImage, which the next write "
                                 "replaces"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("100%"), std::string::npos);
        }
        // The activity log shows the finish command after the interrupted writes.
        ASSERT_TRUE(WaitForFinishes(sim, 1)) << sim.Log();

        const RunResult again = Cli(args);
        ASSERT_EQ(again.exitCode, 0) << Describe(again);
        EXPECT_EQ(OwnerTextStored(sim), "interrupted");
    }
}

// Ctrl+C once every byte was read back equal (during the finish pause, which lasts 1.5 s): the
// write is a success, exit 0 and "ok" in JSON, with a line that says when the stop came.
TEST_F(CliTest, StopAfterTheLastByteVerifiedIsASuccess) {
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    ChildProcess child(
        CliPath(),
        {"--link", "socket", "--port", sim.PortText(), "--json", "write", "--text", "verified"},
        dir / "home");
    ASSERT_TRUE(child.WaitForOutput("100%  verified", 60s)) << child.Err();
    child.Signal(SIGINT);
    const RunResult r = child.Wait(10s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.err.find("the stop came after the ExImage was written and verified"),
              std::string::npos)
        << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("ok"), true);
    EXPECT_FALSE(j.contains("error"));
    ASSERT_TRUE(WaitForFinishes(sim, 1)) << sim.Log();
    EXPECT_EQ(OwnerTextStored(sim), "verified");
}

// A stop while the chunks are read back: everything was written, part of it checked, and the
// message says so. Every reply 2 ms late makes the read-back last seconds, so the stop comes
// in its middle.
TEST_F(CliTest, StopDuringTheVerifySaysWrittenNotFullyVerified) {
    std::vector<std::string> options = FastDevice();
    options.insert(options.end(), {"--reply-delay", "2"});
    DevSim sim(dir.Path() / "sim", options);
    ASSERT_TRUE(sim.Ok());
    ChildProcess child(CliPath(),
                       {"--link", "socket", "--port", sim.PortText(), "write", "--text", "half"},
                       dir / "home");
    ASSERT_TRUE(child.WaitForOutput(" 60%  verified", 120s)) << child.Err();
    child.Signal(SIGINT);
    const RunResult r = child.Wait(10s);
    EXPECT_EQ(r.exitCode, 130) << Describe(r);
    EXPECT_NE(r.err.find("interrupted: the ExImage was written, not fully verified ("),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("incomplete"), std::string::npos) << r.err;
    ASSERT_TRUE(WaitForFinishes(sim, 1)) << sim.Log();
}

// Started with SIGINT ignored (a script's '&', nohup): a SIGINT changes nothing, the write
// completes.
TEST_F(CliTest, WriteStartedWithSigintIgnoredCompletes) {
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    // The shell ignores SIGINT and then becomes kestro-cli, which inherits that.
    ChildProcess child("/bin/sh",
                       {"-c", "trap '' INT; exec \"$0\" \"$@\"", CliPath(), "--link", "socket",
                        "--port", sim.PortText(), "write", "--text", "ignored"},
                       dir / "home");
    ASSERT_TRUE(child.WaitForOutput(" 20%  written", 30s)) << child.Err();
    child.Signal(SIGINT);
    const RunResult r = child.Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("write: done"), std::string::npos) << r.out;
    EXPECT_EQ(OwnerTextStored(sim), "ignored");
}

// 'kestro-cli write ... 2>&1 | head -3': the pipe closes after three lines of progress; the
// write goes on to its end and succeeds, without its display.
TEST_F(CliTest, ClosedProgressPipeDoesNotStopTheWrite) {
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    const std::string status = (dir / "status").string();
    ChildProcess child(
        "/bin/bash",
        {"-c",
         "{ \"$0\" \"$@\"; echo $? > \"$STATUS\"; } 2>&1 | head -3; "
         "echo \"exit $(cat \"$STATUS\")\"",
         CliPath(), "--link", "socket", "--port", sim.PortText(), "write", "--text", "piped"},
        dir / "home", false, {{"STATUS", status}});
    const RunResult r = child.Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(Count(r.out, "\n"), 4u) << r.out;
    EXPECT_NE(r.out.find("exit 0"), std::string::npos) << r.out;
    EXPECT_EQ(OwnerTextStored(sim), "piped");
}

// Ctrl+C while an erase runs (its storage stays busy for seconds): the erase command was sent,
// the finish command follows, 130.
TEST_F(CliTest, InterruptedEraseSaysWhatWasSentAndFinishes) {
    DevSim sim(dir.Path() / "sim",
               {"--chunk-pause", "0", "--erase-time", "255", "--busy-reads", "1000000"});
    ASSERT_TRUE(sim.Ok());
    ChildProcess child(CliPath(), {"--link", "socket", "--port", sim.PortText(), "erase"},
                       dir / "home");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (sim.Log().find("erase block") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(sim.Log().find("erase block"), std::string::npos) << sim.Log();
    child.Signal(SIGINT);
    const RunResult r = child.Wait(10s);
    EXPECT_EQ(r.exitCode, 130) << Describe(r);
    EXPECT_NE(r.err.find("interrupted: the erase command was sent"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("erase: done"), std::string::npos) << r.out;
    ASSERT_TRUE(WaitForFinishes(sim, 1)) << sim.Log();
}

}  // namespace
}  // namespace kestro::test
