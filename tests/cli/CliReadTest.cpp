// kestro-cli read and verify against kestro-devsim: a device written from a .elg file gives
// that file back, verify tells the same ExImage from one with a byte changed in the emulator's
// storage, and a storage that holds no valid ExImage is reported as such.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/ExpectedBlock.h"
#include "CliTestSupport.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

class CliReadTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        elg = Path("k.elg");
        ASSERT_EQ(Cli({"config", "new", "-o", elg, "--text", "read@example.org", "--font", "32",
                       "--big-logo", big, "--small-logo", small})
                      .exitCode,
                  0);
    }
    std::vector<std::string> Link(const DevSim& sim) const {
        return {"--link", "socket", "--port", sim.PortText()};
    }
    RunResult On(const DevSim& sim, std::vector<std::string> args) {
        const std::vector<std::string> link = Link(sim);
        args.insert(args.begin(), link.begin(), link.end());
        return Cli(args);
    }

    std::string elg;
};

// write, then read: the .elg that comes back is the one written, the bytes are the block;
// verify says 0 for it, and 1 with the address once a byte of the emulator's storage changed.
TEST_F(CliReadTest, ReadGivesBackTheWrittenFileAndVerifyFindsAChangedByte) {
    const std::filesystem::path folder = dir.Path() / "sim";
    {
        DevSim sim(folder, FastDevice());
        ASSERT_TRUE(sim.Ok());
        const RunResult written = On(sim, {"-q", "write", "--config", elg});
        ASSERT_EQ(written.exitCode, 0) << Describe(written);
        const RunResult r =
            On(sim, {"read", "--config", Path("back.elg"), "-o", Path("image.bin")});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        EXPECT_NE(r.out.find("owner text \"read@example.org\", font index 3"), std::string::npos)
            << r.out;
        EXPECT_EQ(ReadBytes(Path("back.elg")), ReadBytes(elg));
        EXPECT_EQ(ReadBytes(Path("image.bin")), ExpectedBlockFromElg(ReadBytes(elg)));

        const RunResult same = On(sim, {"--json", "verify", "--config", elg});
        EXPECT_EQ(same.exitCode, 0) << Describe(same);
        const auto j = nlohmann::json::parse(same.out);
        EXPECT_EQ(j.at("same"), true);
        EXPECT_TRUE(j.at("address").is_null());
        // The same settings given as options verify as well.
        EXPECT_EQ(On(sim, {"verify", "--text", "read@example.org", "--font", "32", "--big-logo",
                           big, "--small-logo", small})
                      .exitCode,
                  0);
        const std::string log = sim.Stop();
        EXPECT_NE(log.find("\nfinish"), std::string::npos) << "reads end with the finish command";
    }
    // One byte of the storage changed while the emulator was off.
    Bytes storage = ReadBytes(folder / "storage.bin");
    ASSERT_GE(storage.size(), BLOCK_SIZE);
    storage[0x5A5A] ^= 0x10;
    WriteBytes(folder / "storage.bin", storage);
    DevSim sim(folder, FastDevice());
    ASSERT_TRUE(sim.Ok());
    const RunResult changed = On(sim, {"verify", "--config", elg});
    EXPECT_EQ(changed.exitCode, 1) << Describe(changed);
    EXPECT_NE(changed.err.find("the device's ExImage differs at address 0x005A5A"),
              std::string::npos)
        << changed.err;
    const RunResult json = On(sim, {"--json", "verify", "--config", elg});
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(json.out).at("address"), 0x5A5A);
    // The changed byte is in a logo: the checksum no longer matches, read says so, writes the
    // bytes as they are and no .elg.
    const RunResult bad = On(sim, {"read", "-o", Path("bad.bin"), "--config", Path("bad.elg")});
    EXPECT_EQ(bad.exitCode, 1) << Describe(bad);
    EXPECT_NE(bad.err.find("the device's ExImage is not valid: its checksum"), std::string::npos)
        << bad.err;
    EXPECT_EQ(ReadBytes(Path("bad.bin")), Bytes(storage.begin(), storage.begin() + BLOCK_SIZE));
    EXPECT_FALSE(std::filesystem::exists(Path("bad.elg")));
}

// An erased device: read reports the erased storage (exit 1) and still gives the bytes, on
// standard output too; verify finds the first byte different.
TEST_F(CliReadTest, ErasedStorageIsNoExImage) {
    DevSim sim(dir.Path() / "sim", FastDevice());
    ASSERT_TRUE(sim.Ok());
    const RunResult r = On(sim, {"read", "-o", "-"});
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_NE(r.err.find("its magic is 0xFFFFFFFF, not 0xAA551122 (the storage is erased)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), Bytes(BLOCK_SIZE, 0xFF));
    const RunResult json = On(sim, {"--json", "read", "--config", Path("none.elg")});
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(json.out).at("valid"), false);
    EXPECT_FALSE(std::filesystem::exists(Path("none.elg")));
    const RunResult v = On(sim, {"verify", "--config", elg});
    EXPECT_EQ(v.exitCode, 1);
    EXPECT_NE(v.err.find("differs at address 0x000000"), std::string::npos) << v.err;
    // Usage: read needs somewhere to put what it read.
    EXPECT_EQ(On(sim, {"read"}).exitCode, 2);
    EXPECT_EQ(On(sim, {"verify"}).exitCode, 2);
}

}  // namespace
}  // namespace kestro::test
