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

constexpr const char* CLI = "/bin/kestro-cli";
constexpr uid_t NOBODY = 65534;

struct CliRun {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Runs kestro-cli with `args`; as user `uid` when it is not root's. At most 60 s.
CliRun RunCli(const std::vector<std::string>& args, uid_t uid = 0) {
    CliRun run;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        if (uid != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(120);
        }
        ::setenv("HOME", "/tmp", 1);
        std::vector<char*> argv{const_cast<char*>(CLI)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(CLI, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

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

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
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

namespace kestro::ktest {
namespace {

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
    {
        FILE* list = std::fopen("/tmp/station.csv", "w");
        ASSERT_NE(list, nullptr);
        std::fputs("text,font\n", list);
        for (const std::string& t : texts) {
            std::fprintf(list, "%s,20\n", t.c_str());
        }
        std::fclose(list);
    }
    std::remove("/tmp/station.jsonl");
    const auto start = std::chrono::steady_clock::now();
    const CliRun run = RunCli({"--link", "hid", "-q", "station", "--list", "/tmp/station.csv",
                               "--once", "--report", "/tmp/station.jsonl"});
    Info("kestro-cli station, three devices over hidraw: " + std::to_string(SecondsSince(start)) +
         " s");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    FILE* report = std::fopen("/tmp/station.jsonl", "r");
    ASSERT_NE(report, nullptr);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, report) != nullptr) {
        lines.emplace_back(buffer);
    }
    std::fclose(report);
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
        int row = -1;
        for (int r = 2; r < 2 + static_cast<int>(texts.size()); ++r) {
            if (Contains(line, "\"row\":" + std::to_string(r) + ",")) {
                row = r;
            }
        }
        ASSERT_GE(row, 2) << line;
        seenRows.push_back(row);
        const std::string& text = texts[static_cast<std::size_t>(row - 2)];
        EXPECT_TRUE(Contains(line, "\"text\":\"" + text + "\"")) << line;
        std::vector<std::uint8_t> elg(41780, 0);
        elg[0] = 0xDD;
        elg[1] = 0xCC;
        elg[2] = 0xBB;
        elg[3] = 0xAA;
        elg[4] = 1;  // font 20
        std::copy(text.begin(), text.end(), elg.begin() + 5);
        const std::vector<std::uint8_t> expected = test::ExpectedBlockFromElg(elg);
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

}  // namespace
}  // namespace kestro::ktest
