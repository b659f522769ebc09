// The program's parts that run in-process: the command line and the activity lines.

#include <gtest/gtest.h>

#include <sstream>

#include "DevSimClients.h"
#include "devsim/ActivityLog.h"
#include "devsim/CommandLine.h"

namespace kestro::devsim {
namespace {

using test::Bytes;
using test::Cmd;

// One accepted command line: the name becomes the test's suffix, the args are passed without a
// program name, and holds checks the parsed config.
struct GoodCase {
    const char* name;
    std::vector<std::string> args;
    // A predicate over the whole config, so each case checks only the fields its flags touch and
    // ignores the rest.
    std::function<bool(const DevSimConfig&)> holds;
};

class GoodCommandLine : public ::testing::TestWithParam<GoodCase> {};

// ParseCommandLine returns a ParseResult whose ok flag says whether the config can be used; on
// failure, error carries the message.
TEST_P(GoodCommandLine, IsTakenIntoTheConfig) {
    ParseResult r = ParseCommandLine(GetParam().args);
    // ASSERT stops the test here, so holds never runs on the config of a failed parse, and the
    // parse error is printed as the reason.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(GetParam().holds(r.config));
}

// The final lambda turns each case's name into the parameter name, so failures read as
// Flags/GoodCommandLine.IsTakenIntoTheConfig/Defaults and so on.
INSTANTIATE_TEST_SUITE_P(
    Flags, GoodCommandLine,
    ::testing::Values(
        GoodCase{"Defaults",
                 {},
                 [](const DevSimConfig& c) {
                     // With no args at all, these are the values the parser must fill in on its
                     // own.
                     return c.port == 8987 && c.storageFile.empty() && !c.verbose &&
                            c.options.type == 3 && c.options.storageSize == 65536 &&
                            !c.options.strict;
                 }},
        GoodCase{
            "PortZeroAndStorage",
            {"--port", "0", "--storage=/tmp/x.bin"},
            [](const DevSimConfig& c) { return c.port == 0 && c.storageFile == "/tmp/x.bin"; }},
        GoodCase{"Identity",
                 {"--type", "1", "--hw-code", "0xFFF", "--class-byte", "1", "--mode", "0",
                  "--app-version", "0.0.0"},
                 [](const DevSimConfig& c) {
                     // The hex value 0xFFF must parse to 4095; a version of 0.0.0 must give zero
                     // parts.
                     return c.options.type == 1 && c.options.hwCode == 4095 &&
                            c.options.classByte == 1 && c.options.mode == 0 &&
                            c.options.appMajor == 0 && c.options.appPatch == 0;
                 }},
        GoodCase{"BootLoader",
                 {"--boot-loader", "--boot-version", "2.7", "--leave-boot", "4"},
                 [](const DevSimConfig& c) {
                     // A bare number after --leave-boot selects AfterRequests and stores the
                     // count, here 4; the Never mode is spelled as the word in the next case.
                     return c.options.startInBootLoader && c.options.bootMajor == 2 &&
                            c.options.bootMinor == 7 &&
                            c.options.leaveBoot == LeaveBootMode::AfterRequests &&
                            c.options.leaveBootAfter == 4;
                 }},
        GoodCase{"LeaveBootNever",
                 {"--leave-boot=never"},
                 [](const DevSimConfig& c) { return c.options.leaveBoot == LeaveBootMode::Never; }},
        GoodCase{"Storage",
                 {"--storage-size", "128K", "--erase-block-size", "512", "--chunk-pause", "2",
                  "--erase-time", "25", "--busy-reads", "0", "--strict", "-v"},
                 [](const DevSimConfig& c) {
                     // A K suffix multiplies by 1024, so 128K gives 131072.
                     return c.options.storageSize == 131072 && c.options.eraseBlockSize == 512 &&
                            c.options.chunkPauseMs == 2 && c.options.eraseTime == 25 &&
                            c.options.busyReads == 0 && c.options.strict && c.verbose;
                 }},
        GoodCase{"EveryFault",
                 {"--close-after-writes", "10", "--flip-byte-at", "0x105", "--stop-after-frames",
                  "50", "--reply-delay", "20", "--reply-delay-frames", "40", "--stall-reply",
                  "7:900", "--wrong-start-mark", "--stuck-in-boot", "--ready-bit-clear",
                  "--erase-block-size-zero"},
                 [](const DevSimConfig& c) {
                     // The value 7:900 of --stall-reply splits at the colon into the frame, 7, and
                     // the milliseconds, 900.
                     const DeviceFaults& f = c.faults;
                     return f.closeLinkAfterChunkWrites == 10 && f.flipReadByteAt == 0x105u &&
                            f.stopAnsweringAfterFrames == 50 && f.replyDelayMs == 20 &&
                            f.replyDelayFrames == 40 && f.stallReplyAtFrame == 7 &&
                            f.stallReplyMs == 900 && f.wrongStartMark && f.stuckInBootLoader &&
                            f.readyBitClear && f.eraseBlockSizeZero;
                 }},
        GoodCase{"Help", {"-h"}, [](const DevSimConfig& c) { return c.help; }}),
    [](const auto& info) { return std::string(info.param.name); });

// One rejected command line and the text its error must contain.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* mentions;  // the error names this
};

class BadCommandLine : public ::testing::TestWithParam<BadCase> {};

// The message must name the offending flag, so the user can tell which argument failed.
TEST_P(BadCommandLine, GetsAClearError) {
    ParseResult r = ParseCommandLine(GetParam().args);
    EXPECT_FALSE(r.ok);
    // A substring search, so the error may wrap the flag in any wording; on a miss, the actual
    // error is printed.
    EXPECT_NE(r.error.find(GetParam().mentions), std::string::npos) << r.error;
}

// The cases mark edges: 65536 is past the port range, 4096 past hw-code, 64 past mode, 0x1000000
// past the 24-bit address, and 60001 past the stall time. A frame of 0 and a missing colon are
// rejected too.
INSTANTIATE_TEST_SUITE_P(
    Flags, BadCommandLine,
    ::testing::Values(
        BadCase{"UnknownFlag", {"--colour"}, "--colour"},
        BadCase{"MissingValue", {"--port"}, "--port"},
        BadCase{"PortTooBig", {"--port", "65536"}, "--port"},
        BadCase{"PortNotANumber", {"--port", "80a"}, "--port"},
        BadCase{"NegativeNumber", {"--type", "-1"}, "--type"},
        BadCase{"HwCodeTooBig", {"--hw-code", "4096"}, "--hw-code"},
        BadCase{"ModeTooBig", {"--mode", "64"}, "--mode"},
        BadCase{"AppMajor31", {"--app-version", "31.0.0"}, "--app-version"},
        BadCase{"VersionTwoParts", {"--app-version", "1.2"}, "--app-version"},
        BadCase{"VersionSign", {"--boot-version", "1.+5"}, "--boot-version"},
        BadCase{"LeaveBootWord", {"--leave-boot", "sometimes"}, "--leave-boot"},
        BadCase{"StorageZero", {"--storage-size", "0"}, "--storage-size"},
        BadCase{"StorageHuge", {"--storage-size", "99999999999999999999K"}, "--storage-size"},
        BadCase{"BlockZero", {"--erase-block-size", "0"}, "--erase-block-size"},
        BadCase{"SwitchWithValue", {"--strict=yes"}, "--strict"},
        BadCase{"EmptyStorageName", {"--storage="}, "--storage"},
        BadCase{"FlipPast24Bits", {"--flip-byte-at", "0x1000000"}, "--flip-byte-at"},
        BadCase{"StallWithoutColon", {"--stall-reply", "900"}, "--stall-reply"},
        BadCase{"StallAtFrameZero", {"--stall-reply", "0:900"}, "--stall-reply"},
        BadCase{"StallTooLong", {"--stall-reply", "3:60001"}, "--stall-reply"}),
    [](const auto& info) { return std::string(info.param.name); });

// Guards against a flag that the parser accepts but the help text leaves out.
TEST(CommandLine, UsageListsEveryFlag) {
    const std::string usage = UsageText();
    for (const char* flag : {"--port",
                             "--storage",
                             "--strict",
                             "--verbose",
                             "--type",
                             "--hw-code",
                             "--class-byte",
                             "--mode",
                             "--app-version",
                             "--boot-loader",
                             "--boot-version",
                             "--leave-boot",
                             "--storage-size",
                             "--erase-block-size",
                             "--chunk-pause",
                             "--erase-time",
                             "--busy-reads",
                             "--close-after-writes",
                             "--flip-byte-at",
                             "--stop-after-frames",
                             "--reply-delay",
                             "--reply-delay-frames",
                             "--stall-reply",
                             "--wrong-start-mark",
                             "--stuck-in-boot",
                             "--ready-bit-clear",
                             "--erase-block-size-zero"}) {
        // A substring search, so "--storage" is also found inside "--storage-size"; the failing
        // flag is printed.
        EXPECT_NE(usage.find(flag), std::string::npos) << flag;
    }
}

// Splits on newlines, and a trailing newline adds no empty final element, so the output compares
// line for line against the expected list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A small write job as the tool runs it: identify, status, per block an erase and chunks,
// read-back, finish, identify.
void RunMiniJob(DeviceModel& m) {
    // ack sends a write command with its payload; read sends a read command that asks for n bytes
    // back.
    auto ack = [&m](std::uint8_t code, const Bytes& p) { m.Handle(Cmd(code, true, p)); };
    auto read = [&m](std::uint8_t code, std::uint8_t n) { m.Handle(Cmd(code, false, {}, n)); };
    // Frames the job with connect and disconnect events, so the log shows both connection lines.
    m.NoteConnected("127.0.0.1:5000");
    for (int i = 0; i < 3; ++i) {
        // Each control payload is an opcode followed by its bitwise complement, as in the test
        // clients' helpers.
        ack(0, {OP_IDENTITY, OP_IDENTITY ^ 0xFF});
        read(0, 7);
    }
    ack(0, {OP_INFO, OP_INFO ^ 0xFF});
    read(0, 12);
    read(1, 11);
    // Two blocks at 0x000000 and 0x001000; each gets an address, an erase and a status read before
    // its chunks.
    for (std::uint32_t block = 0; block < 2; ++block) {
        ack(1, test::SetAddressPayload(block * 4096));
        ack(1, {OP_ERASE_BLOCK, OP_ERASE_BLOCK ^ 0xFF});
        read(1, 11);
        // Four 32-byte chunks per block at offsets 0, 32, 64 and 96, so block 1's last chunk lands
        // at 0x001060, the address the verbose test looks for.
        for (std::uint32_t a = block * 4096; a < block * 4096 + 128; a += 32) {
            ack(1, test::SetAddressPayload(a));
            ack(3, Bytes(32, 0));
            read(1, 11);
        }
    }
    // The read-back covers 256 bytes as eight 32-byte reads starting at 0.
    for (std::uint32_t a = 0; a < 256; a += 32) {
        ack(1, test::SetAddressPayload(a));
        read(3, 32);
    }
    ack(0, {OP_FINISH, OP_FINISH ^ 0xFF});
    ack(0, {OP_IDENTITY, OP_IDENTITY ^ 0xFF});
    read(0, 7);
    // The pair matches the opcode-and-complement form, yet the expected log reports it as refused
    // and unknown.
    ack(0, {0x02, 0xFD});  // refused
    m.NoteDisconnected("127.0.0.1:5000");
}

// The three identifies, and the runs of chunk writes and reads, each fold into a single line. The
// info and status reads add no line.
TEST(ActivityLog, OneLinePerConnectionAndPhase) {
    DeviceModel m;
    std::ostringstream out;
    // The last argument is the verbose switch, off here.
    ActivityLog log(m, out, false);
    // The observer captures log by reference; both live in this scope, so every event RunMiniJob
    // raises reaches the log.
    m.SetObserver([&log](const DeviceEvent& e) { log.OnEvent(e); });
    RunMiniJob(m);
    const std::vector<std::string> expected = {
        "connected: 127.0.0.1:5000",
        "identify: type 3, hardware code 2, application 1.2.3",
        "erase block 0x000000..0x000FFF",
        "write chunks from 0x000000",
        "erase block 0x001000..0x001FFF",
        "write chunks from 0x001000",
        "read chunks from 0x000000",
        "finish",
        "identify: type 3, hardware code 2, application 1.2.3",
        "refused: unknown (write code 0, 2 bytes)",
        "disconnected: 127.0.0.1:5000",
    };
    // Comparing whole vectors checks the order and count of the lines as well as their text.
    EXPECT_EQ(Lines(out.str()), expected);
}

// RunMiniJob makes 59 Handle calls: 9 to identify and get status, 15 per block, 16 for the
// read-back, and 4 at the end.
TEST(ActivityLog, VerboseAddsALinePerPacket) {
    DeviceModel m;
    std::ostringstream out;
    ActivityLog log(m, out, true);
    m.SetObserver([&log](const DeviceEvent& e) { log.OnEvent(e); });
    RunMiniJob(m);
    const auto lines = Lines(out.str());
    // The 11 phase lines plus one per command.
    EXPECT_EQ(lines.size(), 11u + m.Counters().frames);
    // Per-command lines are indented by two spaces and give the code, length, address, the
    // command's meaning and the outcome.
    EXPECT_NE(out.str().find("  write code 3 len 32 @0x001060: write chunk -> ack"),
              std::string::npos);
}

}  // namespace
}  // namespace kestro::devsim
