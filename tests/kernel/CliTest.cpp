// kestro-cli and the core's permission diagnosis on the real hidraw path: the emulated
// hand-held made through /dev/uhid, kestro-cli (placed in /bin of the machine) run as a
// process for info and write, then the node made root's alone (mode 0600) and tried by another
// user, and then held by another opener.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/ExpectedBlock.h"
#include "CliRun.h"
#include "KernelDevice.h"
#include "KernelTest.h"
#include "device/DeviceBase.h"
#include "devsim-uhid/UhidDevice.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "eximage/ExImage.h"

namespace kestro::ktest {
namespace {

using devsim::DeviceModel;
using devsim::HidFrontEnd;
using devsim::UhidDevice;
using std::chrono::seconds;

constexpr uid_t NOBODY = 65534;

std::vector<std::uint8_t> ReadFile(const char* path) {
    std::vector<std::uint8_t> bytes;
    if (FILE* in = std::fopen(path, "rb")) {
        std::uint8_t buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        std::fclose(in);
    }
    return bytes;
}

// What the controller tells its subscribers about blocked interfaces, as the dialog hears it.
struct BlockedNotices {
    std::mutex mutex;
    std::vector<std::int32_t> values;
    static void Callback(std::int32_t code, std::int32_t value, void* user) {
        if (code == NOTIFY_LINK_BLOCKED) {
            auto* self = static_cast<BlockedNotices*>(user);
            std::lock_guard lock(self->mutex);
            self->values.push_back(value);
        }
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return values.size();
    }
};

// A controller on the HID link alone, started in this process: waits up to 10 s for a blocked
// interface, then watches another half second of search passes. Returns 0 when exactly one
// notice came, for `node` with `reason`, and its text begins with `text`; another number
// saying what went wrong otherwise.
int ControllerReportsBlocked(const std::string& node, HidBlock reason, const std::string& text) {
    BlockedNotices notices;
    int result = 0;
    {
        CDeviceBase device(SystemHidPlatform(), 1);
        device.SetGlobalCallback(&BlockedNotices::Callback, &notices);
        device.Start(true, false);
        for (int i = 0; i < 1000 && notices.Count() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto blocked = device.BlockedInterfaces();
        if (notices.Count() != 1) {
            result = 10 + static_cast<int>(std::min<std::size_t>(notices.Count(), 9));
        } else if (notices.values[0] != static_cast<std::int32_t>(reason)) {
            result = 20;
        } else if (blocked.size() != 1 || blocked[0].path != node) {
            result = 21;
        } else if (blocked[0].Text().rfind(text, 0) != 0) {
            result = 22;
        } else if (device.m_bLinkPresent.load() != 0) {
            result = 23;
        }
    }
    return result;
}

class KernelCliTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_uhid.Create()) << m_uhid.LastError();
        m_node = m_uhid.WaitForNode(seconds(5));
        ASSERT_FALSE(m_node.empty());
    }
    void TearDown() override { m_uhid.Destroy(); }

    DeviceModel m_model{NoDevicePauses()};
    HidFrontEnd m_front{m_model};
    UhidDevice m_uhid{m_front};
    std::string m_node;
};

TEST_F(KernelCliTest, InfoAndWriteOverHidraw) {
    const CliRun info = RunCli({"--link", "hid", "info", "--json", "--wait", "20"});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_TRUE(Contains(info.output, "\"model\": \"Haldor V2.0.x\"")) << info.output;
    EXPECT_TRUE(Contains(info.output, "\"version\": \"APP:V1.02.03\"")) << info.output;
    EXPECT_TRUE(Contains(info.output, "\"link\": \"hid\"")) << info.output;
    EXPECT_TRUE(Contains(info.output, "\"path\": \"" + m_node + "\"")) << info.output;

    const CliRun devices = RunCli({"--link", "hid", "devices"});
    EXPECT_EQ(devices.exitCode, 0) << devices.output;
    EXPECT_TRUE(Contains(devices.output, "hid " + m_node + " (16C0:06F5): can be opened"))
        << devices.output;

    const auto start = std::chrono::steady_clock::now();
    const CliRun write = RunCli({"--link", "hid", "--device", m_node, "-q", "write", "--text",
                                 "kernel@example.org", "--font", "32", "--wait", "20"});
    Info("kestro-cli write over hidraw: " + std::to_string(SecondsSince(start)) + " s");
    ASSERT_EQ(write.exitCode, 0) << write.output;

    // The .elg record of these settings and the block the test builds from it.
    const std::vector<std::uint8_t> elg = ElgOf("kernel@example.org", 3);
    const std::vector<std::uint8_t> expected = test::ExpectedBlockFromElg(elg);
    std::vector<std::uint8_t> storage = m_model.Storage();
    ASSERT_GE(storage.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), storage.begin()))
        << "the storage holds the block of these settings";

    // read gives back those bytes and their settings; verify against the .elg file agrees.
    {
        FILE* out = std::fopen("/tmp/kernel.elg", "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(elg.data(), 1, elg.size(), out), elg.size());
        ASSERT_EQ(std::fclose(out), 0);
    }
    const CliRun read = RunCli({"--link", "hid", "-q", "read", "-o", "/tmp/read.bin", "--config",
                                "/tmp/read.elg", "--wait", "20"});
    ASSERT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(ReadFile("/tmp/read.bin"), expected);
    EXPECT_EQ(ReadFile("/tmp/read.elg"), elg);
    const CliRun same =
        RunCli({"--link", "hid", "verify", "--config", "/tmp/kernel.elg", "--wait", "20"});
    EXPECT_EQ(same.exitCode, 0) << same.output;

    // One byte of the owner text changed in the device: verify names its address.
    storage[30] ^= 0x01;
    ASSERT_TRUE(m_model.LoadStorage(storage));
    const CliRun differs =
        RunCli({"--link", "hid", "verify", "--config", "/tmp/kernel.elg", "--wait", "20"});
    EXPECT_EQ(differs.exitCode, 1) << differs.output;
    EXPECT_TRUE(Contains(differs.output, "the device's ExImage differs at address 0x00001E"))
        << differs.output;
}

TEST_F(KernelCliTest, ANodeThisUserMayNotOpenIsPermissionDenied) {
    ASSERT_EQ(::chown(m_node.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(m_node.c_str(), 0600), 0);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--link", "hid", "devices"},
          std::vector<std::string>{"--link", "hid", "info", "--wait", "3"}}) {
        const CliRun r = RunCli(args, NOBODY);
        EXPECT_EQ(r.exitCode, 4) << args[2] << "\n" << r.output;
        EXPECT_TRUE(Contains(r.output, m_node + ": permission denied")) << r.output;
        EXPECT_TRUE(Contains(r.output, "TAG+=\"uaccess\"")) << "the fix is named\n" << r.output;
    }

    // The core itself, run by the other user: the controller's subscribers hear the path and
    // "permission denied" once.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
            ::_exit(120);
        }
        ::_exit(ControllerReportsBlocked(m_node, HidBlock::PermissionDenied, "permission denied"));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see ControllerReportsBlocked for the code";
    // Root still opens it.
    const CliRun root = RunCli({"--link", "hid", "info", "--wait", "20"});
    EXPECT_EQ(root.exitCode, 0) << root.output;
}

TEST_F(KernelCliTest, ANodeHeldByAnotherOpenerIsInUse) {
    const int holder = ::open(m_node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string pid = "(pid " + std::to_string(::getpid()) + ")";

    EXPECT_EQ(ControllerReportsBlocked(m_node, HidBlock::InUse, "in use by "), 0);

    const CliRun r = RunCli({"--link", "hid", "info", "--wait", "3"});
    EXPECT_EQ(r.exitCode, 4) << r.output;
    EXPECT_TRUE(Contains(r.output, m_node + ": in use by ")) << r.output;
    EXPECT_TRUE(Contains(r.output, pid)) << "the holder is named\n" << r.output;
    ::close(holder);

    const CliRun free = RunCli({"--link", "hid", "info", "--wait", "20"});
    EXPECT_EQ(free.exitCode, 0) << free.output;
}

}  // namespace
}  // namespace kestro::ktest
