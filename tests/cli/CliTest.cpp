// kestro-cli as a user meets it: the program run as a process against kestro-devsim on a free
// port, its output read as text or parsed as JSON, its exit codes and the emulator's storage
// and activity log checked. The cases with a full write are in CliWriteTest.cpp.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CliTestSupport.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

// ---- info ----

TEST_F(CliTest, InfoShowsModelAndVersionAsTextAndJson) {
    struct Row {
        std::vector<std::string> device;
        const char* version;
        bool boot;
        const char* identityReply;
    };
    const Row rows[] = {{{}, "APP:V1.02.03", false, "00 03 04 00 81 02 03"},
                        {{"--boot-loader"}, "BOOT:V1.05", true, "00 03 00 00 9F 01 05"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        // Each row gets its own emulator folder, so the application and boot-loader runs never
        // share storage or an activity log.
        DevSim sim(dir.Path() / (row.boot ? "boot" : "app"), row.device);
        ASSERT_TRUE(sim.Ok());
        // The same emulator answers four runs in turn (text, verbose, JSON and devices), so a
        // difference between them comes from the CLI options and not from the device.
        const RunResult text = Cli({"--link", "socket", "--port", sim.PortText(), "info"});
        ASSERT_EQ(text.exitCode, 0) << Describe(text);
        EXPECT_NE(text.out.find("Haldor V2.0.x"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(row.version), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("65536 bytes"), std::string::npos) << text.out;
        EXPECT_TRUE(text.err.empty()) << text.err;

        // -v: one line per packet on standard error, the output itself unchanged.
        const RunResult verbose = Cli({"--link", "socket", "--port", sim.PortText(), "-v", "info"});
        ASSERT_EQ(verbose.exitCode, 0) << Describe(verbose);
        // Standard output must match the plain run byte for byte; -v may only add to standard
        // error.
        EXPECT_EQ(verbose.out, text.out);
        EXPECT_NE(verbose.err.find("packet write code 0  2 bytes: 04 FB\n"), std::string::npos)
            << verbose.err;
        // The identity reply differs by row, so the expected packet line is built from the row's
        // bytes and not written as one literal.
        EXPECT_NE(verbose.err.find(std::string("packet read  code 0  7 bytes: ") +
                                   row.identityReply + "\n"),
                  std::string::npos)
            << verbose.err;
        EXPECT_NE(verbose.err.find("packet read  code 1 11 bytes: "), std::string::npos)
            << verbose.err;

        const RunResult json =
            Cli({"--link", "socket", "--port", sim.PortText(), "info", "--json", "--wait", "5"});
        ASSERT_EQ(json.exitCode, 0) << Describe(json);
        // parse throws on output that is not pure JSON, which fails the test. So any stray text on
        // standard output with --json is caught here as well.
        const auto j = nlohmann::json::parse(json.out);
        EXPECT_EQ(j.at("model"), "Haldor V2.0.x");
        EXPECT_EQ(j.at("version"), row.version);
        EXPECT_EQ(j.at("boot"), row.boot);
        EXPECT_EQ(j.at("link"), "socket");
        EXPECT_EQ(j.at("deviceType"), 3);
        EXPECT_EQ(j.at("hardwareCode"), 2);
        EXPECT_EQ(j.at("storage").at("storageSize"), 65536);
        EXPECT_EQ(j.at("storage").at("eraseBlockSize"), 4096);
        EXPECT_EQ(j.at("storage").at("eraseTimeMs"), 20);
        EXPECT_EQ(j.at("storage").at("ready"), true);
        // The path reports the loopback address the socket link connects to, followed by the
        // emulator's chosen port.
        EXPECT_EQ(j.at("path"), "127.0.0.1:" + sim.PortText());

        const RunResult devices =
            Cli({"--link", "socket", "--port", sim.PortText(), "devices", "--json"});
        ASSERT_EQ(devices.exitCode, 0) << Describe(devices);
        const auto d = nlohmann::json::parse(devices.out);
        EXPECT_EQ(d.at("bridge").at("answers"), true);
        EXPECT_EQ(d.at("bridge").at("version"), row.version);
        // Stopped at the end of each iteration so the next row starts its own emulator rather than
        // sharing a port with this one.
        sim.Stop();
    }
}

// ---- exit codes without a device, and for bad input ----

TEST_F(CliTest, NoDeviceWithinTheWaitIsExitThree) {
    // A port that was free a moment ago: the emulator is started and stopped to find one.
    std::string port;
    {
        // Started only to learn a port number; the block scope ends its life before any CLI run.
        DevSim sim(dir.Path() / "gone");
        ASSERT_TRUE(sim.Ok());
        port = sim.PortText();
        sim.Stop();
    }
    for (const char* command : {"info", "erase"}) {
        // The second argument is the limit passed to Cli for the run, well above the 0.5 s wait.
        // An exit code of 3 therefore comes from the CLI's own wait, not from the process being
        // cut off.
        const RunResult r =
            Cli({"--link", "socket", "--port", port, command, "--wait", "0.5"}, 20s);
        EXPECT_EQ(r.exitCode, 3) << command << "\n" << Describe(r);
        EXPECT_NE(r.err.find("no device within 0.5 s"), std::string::npos) << r.err;
        // The error must name the address it tried, so a user can see which port was empty.
        EXPECT_NE(r.err.find("127.0.0.1:" + port), std::string::npos) << r.err;
    }
    // No wait is passed here. devices only reports whether the bridge answers, so an empty port
    // still gives exit code 0, with answers false.
    const RunResult devices = Cli({"--link", "socket", "--port", port, "devices", "--json"});
    EXPECT_EQ(devices.exitCode, 0) << "devices needs no device\n" << Describe(devices);
    EXPECT_EQ(nlohmann::json::parse(devices.out).at("bridge").at("answers"), false);
}

TEST_F(CliTest, BridgeThatAnswersLateIsFound) {
    // Every reply 400 ms late, as from a bridge on a machine that is very busy.
    DevSim sim(dir.Path() / "slow", {"--reply-delay", "400"});
    ASSERT_TRUE(sim.Ok());
    // A 400 ms delay on every reply adds up over the several packets info exchanges. The 10 s wait
    // and 60 s run limit leave room for that, so a slow but working bridge is expected to succeed.
    const RunResult r =
        Cli({"--link", "socket", "--port", sim.PortText(), "info", "--wait", "10"}, 60s);
    // Stop's return value is streamed into the failure message, so a failing run shows the
    // emulator's log too.
    EXPECT_EQ(r.exitCode, 0) << Describe(r) << sim.Stop();
    EXPECT_NE(r.out.find("Haldor V2.0.x"), std::string::npos) << r.out;
}

// True when nothing listens on 127.0.0.1:`port` (a listening socket can be bound there).
bool LoopbackPortFree(std::uint16_t port) {
    // Returns false when no socket can be made, so the caller treats that case the same as a taken
    // port.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return false;
    }
    // SO_REUSEADDR lets bind succeed over sockets left in TIME_WAIT by earlier tests. Only a live
    // listener then makes the port count as taken.
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is only bound, never listened on, and is closed at once. The check itself
    // therefore holds the port for no longer than the call.
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return free;
}

// With its defaults (--link auto, the bridge on 127.0.0.1:8987, a wait of 10 s) kestro-cli
// finds the emulator where users run it. The test needs port 8987 itself: it waits up to a
// minute for it (another program's emulator, scripts/run.sh's say), and says plainly that it
// skipped when the port stays taken.
TEST_F(CliTest, DefaultsFindTheBridgeOnItsPort) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    // Polls every 200 ms until the port is free or the minute runs out; the loop alone does not
    // tell which of the two ended it.
    while (!LoopbackPortFree(8987) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(200ms);
    }
    std::unique_ptr<DevSim> sim;
    // Checked again after the loop because the loop may have ended on the deadline with the port
    // still taken.
    if (LoopbackPortFree(8987)) {
        sim = std::make_unique<DevSim>(dir.Path() / "default",
                                       std::vector<std::string>{"--port", "8987"});
    }
    // Skips, rather than fails, both when the port stayed taken and when another program took it
    // between the check and the emulator's start.
    if (!sim || !sim->Ok()) {
        GTEST_SKIP() << "port 8987 is taken by another program for over a minute; this test "
                        "needs it for kestro-devsim";
    }
    ASSERT_EQ(sim->Port(), 8987);
    // No --link, --port or --wait, so the run depends entirely on the CLI's defaults reaching this
    // emulator.
    const RunResult r = Cli({"info"}, 60s);
    sim->Stop();
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("socket 127.0.0.1:8987"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Haldor V2.0.x"), std::string::npos) << r.out;
}

TEST_F(CliTest, BadOptionsAreExitTwo) {
    // Every row must be refused with exit code 2 and a message. The empty row checks that running
    // with no command at all is an error, and the write rows check that argument checks come
    // before any device is looked for.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--bogus", "info"},
        {"--link", "usb", "info"},
        {"--port", "0", "info"},
        {"--port", "70000", "info"},
        {"info", "--wait", "soon"},
        {"info", "--wait", "nan"},
        {"info", "--wait", "inf"},
        {"info", "--wait", "-inf"},
        {"info", "--wait", "0"},
        {"write", "--wait", "NaN", "--text", "a"},
        {"write"},
        {"write", "--font", "15", "--text", "a"},
        {"write", "--config", "x.elg", "--text", "a"},
        {"write", "--text", std::string(32, 'x')},
        {"write", "--text", "\xE4\xB8\xAD"},  // a character the device cannot store
        {"write", "--text", "\xC3"},          // not UTF-8
        {"config"},
        {"config", "show"},
        {"config", "block", "a.elg"},
        {"config", "new", "--text", "a"},
        {"--link", "socket", "--device", "/dev/hidraw0", "info"},
        {"-q", "-v", "info"},
    };
    for (const auto& args : rows) {
        std::string line;
        // Joins the arguments only for the failure message, so a failing row can be identified in
        // the output.
        for (const auto& a : args) {
            line += a + " ";
        }
        const RunResult r = Cli(args, 20s);
        EXPECT_EQ(r.exitCode, 2) << line << "\n" << Describe(r);
        EXPECT_FALSE(r.err.empty()) << line;
    }
    const RunResult help = Cli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Each phrase must appear somewhere in the help text. The order of the phrases is not checked.
    for (const char* text :
         {"Exit codes:", "130", "Examples:", "kestro-cli write --config",
          "logo convert PICTURE --size big|small -o FILE.bmp",
          "-o - writes the bytes to standard output",
          "devices, info, write, erase, read, verify, config show, config check and logo"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
}

TEST_F(CliTest, BadFilesAreExitFiveWithTheirReason) {
    // The first four bytes hold 0xAABBCCDD in little-endian order, which config show reports as
    // the magic.
    Bytes good(CONFIG_SIZE, 0);
    good[0] = 0xDD;
    good[1] = 0xCC;
    good[2] = 0xBB;
    good[3] = 0xAA;
    Bytes swapped = good;
    // Reversing only the first four bytes gives AA BB CC DD, read as 0xDDCCBBAA, which is the
    // magic the expected message names.
    std::reverse(swapped.begin(), swapped.begin() + 4);  // AA BB CC DD: the wrong byte order
    // One byte short and one byte long of CONFIG_SIZE. The expected messages therefore carry
    // CONFIG_SIZE−1 and CONFIG_SIZE+1 (41779 and 41781).
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    Bytes badWidth = good;
    // Offset 36 is where the big logo area starts (the same offset config new copies the big logo
    // to below), and 18 bytes into it is the width field this byte changes.
    badWidth[36 + 18] = 121;  // a big logo area whose width field is not 120
    WriteBytes(Path("swapped.elg"), swapped);
    WriteBytes(Path("short.elg"), shorter);
    WriteBytes(Path("long.elg"), longer);
    WriteBytes(Path("width.elg"), badWidth);
    // A folder with a config-file name, so that opening it must fail with its own reason.
    std::filesystem::create_directories(Path("folder.elg"));

    struct Row {
        std::string file;
        std::string reason;
    };
    const Row rows[] = {
        {Path("missing.elg"), "cannot be opened (no such file or directory)"},
        {Path("folder.elg"), "cannot be opened (is a folder)"},
        {Path("short.elg"), "file size mismatch: 41779 bytes"},
        {Path("long.elg"), "file size mismatch: 41781 bytes"},
        {Path("swapped.elg"), "file format mismatch: magic 0xDDCCBBAA"},
    };
    // Each bad file goes through all four commands, and every one must report the same reason
    // after the file's path.
    for (const Row& row : rows) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"config", "check", row.file},
              std::vector<std::string>{"config", "show", row.file},
              std::vector<std::string>{"config", "block", row.file, "-o", Path("out.bin")},
              // Checked before any device is looked for: no emulator is needed.
              std::vector<std::string>{"--link", "socket", "--port", "1", "write", "--config",
                                       row.file}}) {
            const RunResult r = Cli(args, 20s);
            EXPECT_EQ(r.exitCode, 5) << args[0] << " " << row.file << "\n" << Describe(r);
            EXPECT_NE(r.err.find(row.file + ": " + row.reason), std::string::npos)
                << args[0] << "\n"
                << r.err;
        }
    }
    // config block was run on every bad file, and none of those runs may have left output behind.
    EXPECT_FALSE(std::filesystem::exists(Path("out.bin"))) << "nothing written from a bad file";

    const RunResult width = Cli({"config", "check", Path("width.elg")});
    EXPECT_EQ(width.exitCode, 5) << Describe(width);
    EXPECT_NE(width.err.find("file format error for big logo: width 121"), std::string::npos)
        << width.err;

    // Logo files are checked as the dialog checks them: exact length and width field.
    WriteBytes(Path("wide.bmp"), MakeLogo(80, 28872, 3));
    WriteBytes(Path("long.bmp"), MakeLogo(80, 12873, 4));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } logos[] = {
        {{"--big-logo", Path("wide.bmp")},
         Path("wide.bmp") + ": file format error for big logo: width 80"},
        {{"--small-logo", big}, big + ": file format error for small logo: 28872 bytes"},
        {{"--small-logo", Path("long.bmp")},
         Path("long.bmp") + ": file format error for small logo: 12873 bytes"},
        {{"--big-logo", Path("none.bmp")}, Path("none.bmp") + ": file format error for big logo"},
    };
    // Each logo row becomes config new -o new.elg followed by that row's option, so new.elg must
    // not exist after any of them.
    for (const auto& logo : logos) {
        std::vector<std::string> args = {"config", "new", "-o", Path("new.elg")};
        args.insert(args.end(), logo.args.begin(), logo.args.end());
        const RunResult r = Cli(args);
        EXPECT_EQ(r.exitCode, 5) << Describe(r);
        EXPECT_NE(r.err.find(logo.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("new.elg")));

    // A file that cannot be written: the folder does not exist.
    const RunResult unwritable = Cli({"config", "new", "-o", Path("no/such/folder/x.elg")});
    EXPECT_EQ(unwritable.exitCode, 5) << Describe(unwritable);
    EXPECT_NE(unwritable.err.find("cannot be written"), std::string::npos) << unwritable.err;
}

TEST_F(CliTest, ConfigNewShowAndBlock) {
    // The text holds é in UTF-8 (C3 A9). The file stores it as the single byte 0xE9, followed by a
    // NUL.
    const RunResult made = Cli({"config", "new", "-o", Path("a.elg"), "--text", "owner\xC3\xA9",
                                "--font", "24", "--big-logo", big, "--small-logo", small});
    ASSERT_EQ(made.exitCode, 0) << Describe(made);
    const Bytes elg = ReadBytes(Path("a.elg"));
    ASSERT_EQ(elg.size(), CONFIG_SIZE);
    // Bytes 0–3 are the magic and byte 4 is the font index, 2 for font size 24 as the JSON below
    // confirms. The text starts at byte 5.
    EXPECT_EQ(Bytes(elg.begin(), elg.begin() + 12),
              (Bytes{0xDD, 0xCC, 0xBB, 0xAA, 2, 'o', 'w', 'n', 'e', 'r', 0xE9, 0}));
    EXPECT_EQ(Bytes(elg.begin() + 36, elg.begin() + 36 + 28872), ReadBytes(big));
    // The small logo follows the big one directly: 36 + 28872 = 28908, and it runs to the end of
    // the file.
    EXPECT_EQ(Bytes(elg.begin() + 28908, elg.end()), ReadBytes(small));

    const RunResult shown = Cli({"--json", "config", "show", Path("a.elg")});
    ASSERT_EQ(shown.exitCode, 0) << Describe(shown);
    const auto j = nlohmann::json::parse(shown.out);
    EXPECT_EQ(j.at("magic"), "0xAABBCCDD");
    EXPECT_EQ(j.at("fontIndex"), 2);
    EXPECT_EQ(j.at("fontSize"), 24);
    EXPECT_EQ(j.at("text"), "owner\xC3\xA9");
    EXPECT_EQ(j.at("bigLogo").at("width"), 120);
    EXPECT_EQ(j.at("bigLogo").at("length"), 28872);
    EXPECT_EQ(j.at("smallLogo").at("width"), 80);
    EXPECT_EQ(Cli({"config", "check", Path("a.elg")}).exitCode, 0);

    // The block: header, settings, the small logo before the big one, and a checksum that
    // makes the XOR of all words 0xFFFFFFFF.
    ASSERT_EQ(Cli({"config", "block", Path("a.elg"), "-o", Path("a.bin")}).exitCode, 0);
    const Bytes block = ReadBytes(Path("a.bin"));
    ASSERT_EQ(block.size(), BLOCK_SIZE);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 12),
              (Bytes{0x22, 0x11, 0x55, 0xAA, 1, 0, 0, 0, 0x48, 0xA3, 0, 0}));
    // The 32 bytes after the magic in the file (4..36) are copied as one unit to bytes 24..56 of
    // the block.
    EXPECT_EQ(Bytes(block.begin() + 24, block.begin() + 56),
              Bytes(elg.begin() + 4, elg.begin() + 36));
    // In the block the order is reversed. The small logo starts at 56, and the big logo starts
    // where it ends, at 12928, running to the block's end.
    EXPECT_EQ(Bytes(block.begin() + 56, block.begin() + 12928), ReadBytes(small));
    EXPECT_EQ(Bytes(block.begin() + 12928, block.end()), ReadBytes(big));
    std::uint32_t x = 0;
    // Reads each four bytes as a little-endian word. Byte 3 is cast before the shift so the top
    // bit lands in an unsigned value.
    for (std::size_t i = 0; i < BLOCK_SIZE; i += 4) {
        x ^= block[i] | (block[i + 1] << 8) | (block[i + 2] << 16) |
             (static_cast<std::uint32_t>(block[i + 3]) << 24);
    }
    EXPECT_EQ(x, 0xFFFFFFFFu);

    // config new replaces an existing file.
    ASSERT_EQ(Cli({"config", "new", "-o", Path("a.elg"), "--text", "b"}).exitCode, 0);
    // Byte 5 is the first text byte, so it shows the old file was replaced and not left as it was.
    EXPECT_EQ(ReadBytes(Path("a.elg"))[5], 'b');
}

TEST_F(CliTest, EraseAndTheDevicesItRefuses) {
    // A storage of zero bytes: the erase must leave the first block (4096 bytes) blank and
    // the rest as it was.
    std::filesystem::create_directories(dir.Path() / "sim");
    // All zeros, unlike the 0xFF an erased block holds, so the check below can tell exactly which
    // bytes the erase touched.
    WriteBytes((dir.Path() / "sim" / "storage.bin").string(), Bytes(64 * 1024, 0x00));
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    const RunResult erased = Cli({"--link", "socket", "--port", sim.PortText(), "--json", "erase"});
    ASSERT_EQ(erased.exitCode, 0) << Describe(erased);
    EXPECT_EQ(nlohmann::json::parse(erased.out).at("ok"), true);
    const std::string log = sim.Stop();
    // The log must show an erase of exactly the first 4096-byte block.
    const std::size_t eraseLine = log.find("erase block 0x000000..0x000FFF");
    ASSERT_NE(eraseLine, std::string::npos) << log;
    // The search for finish starts at the erase line, so a finish logged before the erase does not
    // count.
    EXPECT_NE(log.find("\nfinish", eraseLine), std::string::npos) << "finish after the erase\n"
                                                                  << log;
    const Bytes storage = ReadBytes(sim.StorageFile());
    ASSERT_EQ(storage.size(), 64u * 1024);
    EXPECT_EQ(Bytes(storage.begin(), storage.begin() + 4096), Bytes(4096, 0xFF));
    EXPECT_EQ(Bytes(storage.begin() + 4096, storage.end()), Bytes(60 * 1024, 0x00));

    DevSim boot(dir.Path() / "boot", {"--boot-loader"});
    ASSERT_TRUE(boot.Ok());
    const RunResult refused = Cli({"--link", "socket", "--port", boot.PortText(), "erase"});
    boot.Stop();
    // A boot loader answers but is refused with exit code 1, and the message names the reason.
    EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
    EXPECT_NE(refused.err.find("boot loader"), std::string::npos) << refused.err;

    // Another device of the family takes no ExImage: neither write nor erase reaches it.
    DevSim other(dir.Path() / "other", {"--type", "4", "--hw-code", "1"});
    ASSERT_TRUE(other.Ok());
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"erase"}, std::vector<std::string>{"write", "--text", "x"}}) {
        std::vector<std::string> args = {"--link", "socket", "--port", other.PortText()};
        args.insert(args.end(), command.begin(), command.end());
        const RunResult r = Cli(args);
        EXPECT_EQ(r.exitCode, 1) << Describe(r);
        EXPECT_NE(r.err.find("Quillet V1.0.x is not the hand-held that takes an ExImage"),
                  std::string::npos)
            << r.err;
    }
    const std::string otherLog = other.Stop();
    // The emulator's own counts confirm that neither command reached its storage, beyond what the
    // CLI printed.
    EXPECT_NE(otherLog.find(" 0 erases, 0 chunk writes"), std::string::npos) << otherLog;
}

}  // namespace
}  // namespace kestro::test

namespace kestro::test {
namespace {

// devices -v names the source of HID arrivals; KESTRO_HID_ARRIVALS=timed turns the monitor
// down and the timed search is named instead. Without -v no such line.
TEST_F(CliTest, DevicesVerboseNamesTheArrivalSource) {
    const std::vector<std::string> args = {"--link", "hid", "devices"};
    std::vector<std::string> verbose = args;
    verbose.insert(verbose.begin(), "-v");
    // This run and the JSON run below set KESTRO_HID_ARRIVALS=timed through Cli's third argument,
    // and their output must name the timed search and the variable.
    const RunResult refused =
        Cli(verbose, std::chrono::seconds(60), {{"KESTRO_HID_ARRIVALS", "timed"}});
    EXPECT_EQ(refused.exitCode, 0) << Describe(refused);
    EXPECT_NE(refused.out.find("hid arrivals: timed search every 100 ms (monitor refused by "
                               "KESTRO_HID_ARRIVALS=timed)"),
              std::string::npos)
        << refused.out;
    // Without the variable, only some arrival source must be named. Which one it is depends on the
    // machine, so only the prefix is checked.
    const RunResult plain = Cli(verbose);
    EXPECT_EQ(plain.exitCode, 0) << Describe(plain);
    EXPECT_NE(plain.out.find("hid arrivals: "), std::string::npos) << plain.out;
    // No -v, so the line must be absent entirely.
    const RunResult quiet = Cli(args);
    EXPECT_EQ(quiet.out.find("hid arrivals"), std::string::npos) << quiet.out;
    std::vector<std::string> json = verbose;
    json.push_back("--json");
    const RunResult j = Cli(json, std::chrono::seconds(60), {{"KESTRO_HID_ARRIVALS", "timed"}});
    ASSERT_EQ(j.exitCode, 0) << Describe(j);
    // rfind with position 0 returns 0 only when the string starts with "timed search", so this is
    // a prefix check on the JSON field.
    EXPECT_EQ(
        nlohmann::json::parse(j.out).at("hid_arrivals").get<std::string>().rfind("timed search", 0),
        0u);
}

}  // namespace
}  // namespace kestro::test
