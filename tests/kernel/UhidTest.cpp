// The emulated hand-held on /dev/uhid, reached through the kernel's hidraw nodes directly:
// what the kernel makes of the device, requests and replies through the kernel, unplugging
// and plugging in again, and the standalone program kestro-devsim-uhid under remote control.

#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HidrawTestUtil.h"
#include "KernelTest.h"
#include "devsim-uhid/UhidDescriptor.h"
#include "devsim-uhid/UhidDevice.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"

// Handed to posix_spawn below so the spawned program runs with the same environment as the test.
extern char** environ;

namespace kestro::ktest {
namespace {

using devsim::DeviceModel;
using devsim::HidFrontEnd;
using devsim::UhidDevice;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Absolute path, used both as argv[0] and as the file posix_spawn runs; posix_spawn does not
// search PATH, so the program must be at exactly this place in the machine.
constexpr const char* PROGRAM = "/bin/kestro-devsim-uhid";

// Each test gets its own freshly created device and its hidraw node. The members are built in
// declaration order, and each of m_front and m_uhid takes the one declared before it, so that
// order must stay.
class UhidKernelTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_uhid.Create()) << m_uhid.LastError();
        m_node = m_uhid.WaitForNode(seconds(5));
        ASSERT_FALSE(m_node.empty()) << "no hidraw node for " << m_uhid.UniqueId();
    }
    void TearDown() override {
        m_front.Shutdown();
        m_uhid.Destroy();
    }

    // One request and its reply through the kernel; the reply's bytes (status first).
    std::vector<std::uint8_t> Exchange(int fd, const std::array<std::uint8_t, 36>& request) {
        // A failed send returns an empty reply, so the caller's size or content checks fail as
        // well.
        if (SendOutput(fd, request) < 0) {
            ADD_FAILURE() << "HIDIOCSOUTPUT: " << std::strerror(errno);
            return {};
        }
        int error = 0;
        // Every reply comes back as input report 3, whatever the request was.
        std::vector<std::uint8_t> reply = GetInput(fd, 3, error);
        EXPECT_EQ(error, 0) << std::strerror(error);
        return reply;
    }

    DeviceModel m_model;
    HidFrontEnd m_front{m_model};
    UhidDevice m_uhid{m_front};
    std::string m_node;
};

TEST_F(UhidKernelTest, KernelSeesAUsbHidDeviceWithTheDescriptor) {
    HidrawFd fd(m_node);
    ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(fd.Get(), HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(info.bustype, BUS_USB);
    // hidraw_devinfo holds vendor and product as signed 16-bit fields, so they are compared as
    // unsigned 16-bit values.
    EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), 0x16C0);
    EXPECT_EQ(static_cast<std::uint16_t>(info.product), 0x06F5);

    hidraw_report_descriptor descriptor{};
    int size = 0;
    // The size is read first and checked against the model's descriptor. descriptor.size must be
    // set before HIDIOCGRDESC, because the kernel copies that many bytes.
    ASSERT_EQ(ioctl(fd.Get(), HIDIOCGRDESCSIZE, &size), 0);
    ASSERT_EQ(static_cast<std::size_t>(size), devsim::UHID_REPORT_DESCRIPTOR.size());
    descriptor.size = static_cast<std::uint32_t>(size);
    ASSERT_EQ(ioctl(fd.Get(), HIDIOCGRDESC, &descriptor), 0);
    EXPECT_EQ(0, std::memcmp(descriptor.value, devsim::UHID_REPORT_DESCRIPTOR.data(), size));
}

TEST_F(UhidKernelTest, RequestsAndRepliesTravelThroughTheKernel) {
    HidrawFd fd(m_node);
    ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
    const auto identity = devsim::EncodeIdentity(m_model.Options(), false);
    const auto status = m_model.Status();
    std::vector<std::uint8_t> chunk(32);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    struct Step {
        const char* what;
        bool write;
        std::uint8_t command;
        std::vector<std::uint8_t> payload;  // a write's data
        std::uint8_t readLength;
        std::uint8_t status;                 // expected status byte
        std::vector<std::uint8_t> expected;  // a read's expected payload
    };
    // The order matters: the identity read answers the identity request before it, and the erase
    // and the chunk write use the address set by the step above them. For example, "set address
    // 0x1000" builds the report 02 1F 88 04 03 FC 00 10 00: 0x80 for a write, command 1 shifted
    // left by 3, length 5 - 1, then the address low byte first.
    const std::vector<Step> steps = {
        {"identity request", true, 0, {0x04, 0xFB}, 0, 2, {}},
        {"identity read", false, 0, {}, 7, 2, {identity.begin(), identity.end()}},
        {"storage status", false, 1, {}, 11, 2, {status.begin(), status.end()}},
        {"set address 0x1000", true, 1, {0x03, 0xFC, 0x00, 0x10, 0x00}, 0, 2, {}},
        {"erase block", true, 1, {0x04, 0xFB}, 0, 2, {}},
        {"chunk write", true, 3, chunk, 0, 2, {}},
        {"chunk read", false, 3, {}, 32, 2, chunk},
        {"unknown opcode", true, 0, {0x07, 0xF8}, 0, 3, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::vector<std::uint8_t> reply = Exchange(
            fd.Get(), RequestReport(step.write, step.command, step.payload, step.readLength));
        // Every reply has the full size of input report 3, whatever length was asked for. The
        // status is at index 0 and a read's payload starts at index 2.
        ASSERT_EQ(reply.size(), devsim::UhidInputReportSize(3));
        EXPECT_EQ(reply[0], step.status);
        if (!step.expected.empty()) {
            EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 2,
                                                reply.begin() + 2 + step.expected.size()),
                      step.expected);
        }
    }

    // The poll answer, big-endian, from input report 1; a report the device lacks fails.
    int error = 0;
    // Report 1 answers without a request being sent first.
    const std::vector<std::uint8_t> poll = GetInput(fd.Get(), 1, error);
    ASSERT_EQ(error, 0) << std::strerror(error);
    ASSERT_EQ(poll.size(), devsim::UhidInputReportSize(1));
    EXPECT_EQ(poll[0], 0x01);
    EXPECT_EQ(poll[1], 0x00);
    // The descriptor has no input report 4, so the kernel refuses it with EIO.
    EXPECT_TRUE(GetInput(fd.Get(), 4, error).empty());
    EXPECT_EQ(error, EIO);

    // The chunk landed in the erased block at 0x1000.
    const std::vector<std::uint8_t> storage = m_model.Storage();
    // The 32 chunk bytes sit at 0x1000..0x101F, and the byte just past them still holds the erased
    // value.
    EXPECT_EQ(std::vector<std::uint8_t>(storage.begin() + 0x1000, storage.begin() + 0x1020), chunk);
    EXPECT_EQ(storage[0x1020], 0xFF);
}

// The inner scope closes the handle before the test waits for the node to disappear. The replugged
// device may get a different node name, which is why it is looked up again.
TEST_F(UhidKernelTest, UnplugFailsTheOpenHandleAndReplugComesBack) {
    {
        HidrawFd fd(m_node);
        ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
        m_uhid.Destroy();
        EXPECT_FALSE(m_uhid.IsCreated());
        int error = 0;
        EXPECT_TRUE(GetInput(fd.Get(), 1, error).empty());
        EXPECT_EQ(error, ENODEV);
        EXPECT_LT(SendOutput(fd.Get(), RequestReport(true, 0, {0x04, 0xFB})), 0);
        EXPECT_EQ(errno, ENODEV);
    }
    EXPECT_TRUE(m_uhid.WaitForNoNode(seconds(5)));
    EXPECT_FALSE(std::filesystem::exists(m_node));

    ASSERT_TRUE(m_uhid.Create()) << m_uhid.LastError();
    const std::string again = m_uhid.WaitForNode(seconds(5));
    ASSERT_FALSE(again.empty());
    HidrawFd fd(again);
    ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
    EXPECT_EQ(Exchange(fd.Get(), RequestReport(true, 0, {0x04, 0xFB}))[0], 2);
    const std::vector<std::uint8_t> reply = Exchange(fd.Get(), RequestReport(false, 0, {}, 7));
    const auto identity = devsim::EncodeIdentity(m_model.Options(), false);
    EXPECT_TRUE(std::equal(identity.begin(), identity.end(), reply.begin() + 2));
    // Two creates: one in SetUp and one here. TearDown has not destroyed the device yet, so only
    // the unplug above counts.
    EXPECT_EQ(m_uhid.Counters().creates, 2u);
    EXPECT_EQ(m_uhid.Counters().destroys, 1u);
}

// No output report is sent here. The read of report 3 alone makes the kernel ask the device, and
// the 2000 ms delay keeps that request pending.
TEST_F(UhidKernelTest, UnplugEndsAReportReadTheKernelIsWaitingOn) {
    devsim::DeviceFaults faults;
    faults.replyDelayMs = 2000;  // replies (report 3) are held back; the unplug comes first
    m_model.SetFaults(faults);
    HidrawFd fd(m_node);
    ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
    auto read = std::async(std::launch::async, [&] {
        int error = 0;
        std::vector<std::uint8_t> got = GetInput(fd.Get(), 3, error);
        return std::make_pair(got, error);
    });
    // Unplug once the request has reached the device and its reply is being held back.
    const auto giveUp = std::chrono::steady_clock::now() + seconds(5);
    // The counter is polled every millisecond for up to 5 s, so the unplug comes only after the
    // kernel's request has reached the device.
    while (m_uhid.Counters().inputRequests == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(m_uhid.Counters().inputRequests, 1u);
    m_uhid.Destroy();
    // get() waits for the async read, which returns only after the unplug has ended it.
    const auto [got, error] = read.get();
    EXPECT_TRUE(got.empty()) << "the held-back reply arrived after the unplug";
    EXPECT_EQ(error, EIO);
}

// The loop stops at the first failed send, failed read or status other than 2, so good counts
// consecutive successful round trips.
TEST_F(UhidKernelTest, ThousandRoundTrips) {
    HidrawFd fd(m_node);
    ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
    const auto request = RequestReport(false, 1, {}, 11);
    const auto start = std::chrono::steady_clock::now();
    int good = 0;
    for (int i = 0; i < 1000; ++i) {
        int error = 0;
        if (SendOutput(fd.Get(), request) < 0) {
            break;
        }
        const std::vector<std::uint8_t> reply = GetInput(fd.Get(), 3, error);
        if (error != 0 || reply.empty() || reply[0] != 2) {
            break;
        }
        ++good;
    }
    const double took = SecondsSince(start);
    EXPECT_EQ(good, 1000);
    Info("1000 output+input report round trips through uhid/hidraw: " + std::to_string(took) +
         " s");
}

// The standalone program as a separate process, driven through its standard input.
class Program {
public:
    // Both pipes are created with O_CLOEXEC. The dup2 actions give the child its stdin and stdout
    // without that flag, while every other pipe end closes when the program starts. If pipe2
    // fails, m_pid stays -1 and Started() returns false.
    explicit Program(const std::vector<std::string>& args = {}) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The argv pointers point into PROGRAM and into args, which both outlive the posix_spawn
        // call that reads them.
        std::vector<char*> argv = {const_cast<char*>(PROGRAM)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        // When the spawn fails, m_pid is reset to -1 and the descriptors are still stored.
        if (posix_spawn(&m_pid, PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    // The input is closed before waiting; otherwise the program would keep waiting for commands
    // and Wait would block.
    ~Program() {
        if (m_in >= 0) {
            ::close(m_in);  // the end of its input ends it
        }
        if (m_pid > 0) {
            Wait();
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
    }
    bool Started() const { return m_pid > 0; }

    // Commands are newline-terminated lines on the program's standard input.
    void Send(const std::string& command) {
        const std::string line = command + "\n";
        EXPECT_EQ(::write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The next line of its output that begins with `prefix` (activity lines in between are
    // passed over); empty when none comes within 10 s or the output ends.
    std::string LineStarting(const std::string& prefix) {
        // Lines with other prefixes are dropped. An empty line from the program is treated the
        // same as a timeout and ends the search.
        for (;;) {
            std::string line = Line();
            if (line.empty() || line.rfind(prefix, 0) == 0) {
                return line;
            }
        }
    }

    // The next line of its output; empty after 10 s without one.
    std::string Line() {
        // Data read past the first newline stays in m_buffer for the next call. The 10 s limit
        // applies to each poll, not to the whole line.
        for (;;) {
            const std::size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            // poll returning 0 is a timeout and a negative value is an error; both give an empty
            // result.
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                return {};
            }
            char chunk[256];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            // A read of 0 means the program closed its output, usually because it exited.
            if (n <= 0) {
                return {};
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Its exit status, or -1 when it did not end normally.
    int Wait() {
        // m_pid is cleared before waiting, so a second Wait, including the one in the destructor,
        // returns -1 and does not reap again.
        int status = 0;
        const pid_t pid = m_pid;
        m_pid = -1;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// For example, "plugged /dev/hidraw3" gives "/dev/hidraw3"; any line without that prefix gives an
// empty string.
std::string NodeOf(const std::string& line) {
    const std::string prefix = "plugged /dev/hidraw";
    return line.rfind(prefix, 0) == 0 ? line.substr(std::strlen("plugged ")) : std::string();
}

// The expected identity is encoded from default DeviceOptions, because the program here is started
// without options that would change it.
void ExpectIdentityAnswered(const std::string& node) {
    HidrawFd fd(node);
    ASSERT_TRUE(fd.IsOpen()) << node << ": " << std::strerror(errno);
    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(fd.Get(), HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), 0x16C0);
    EXPECT_EQ(static_cast<std::uint16_t>(info.product), 0x06F5);
    ASSERT_GE(SendOutput(fd.Get(), RequestReport(true, 0, {0x04, 0xFB})), 0);
    int error = 0;
    std::vector<std::uint8_t> reply = GetInput(fd.Get(), 3, error);
    ASSERT_FALSE(reply.empty()) << std::strerror(error);
    EXPECT_EQ(reply[0], 2);
    ASSERT_GE(SendOutput(fd.Get(), RequestReport(false, 0, {}, 7)), 0);
    reply = GetInput(fd.Get(), 3, error);
    ASSERT_FALSE(reply.empty()) << std::strerror(error);
    const auto identity = devsim::EncodeIdentity(devsim::DeviceOptions{}, false);
    EXPECT_TRUE(std::equal(identity.begin(), identity.end(), reply.begin() + 2));
}

// quit is expected to unplug the device, print "unplugged" and exit with status 0, after which the
// second node is gone.
TEST(UhidProgramTest, PlugsAndUnplugsOnCommand) {
    Program program;
    ASSERT_TRUE(program.Started()) << PROGRAM << " cannot be started";
    const std::string first = NodeOf(program.LineStarting("plugged"));
    ASSERT_FALSE(first.empty());
    ExpectIdentityAnswered(first);

    program.Send("unplug");
    EXPECT_EQ(program.LineStarting("unplugged"), "unplugged");
    EXPECT_FALSE(std::filesystem::exists(first));

    program.Send("plug");
    const std::string second = NodeOf(program.LineStarting("plugged"));
    ASSERT_FALSE(second.empty());
    ExpectIdentityAnswered(second);

    program.Send("bogus");
    EXPECT_EQ(program.LineStarting("error"), "error: unknown command 'bogus'");
    program.Send("quit");
    EXPECT_EQ(program.LineStarting("unplugged"), "unplugged");
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(second));
}

// Writes one chunk at `address` (erasing its block first), or reads it back.
void WriteChunk(const std::string& node, std::uint32_t address,
                const std::vector<std::uint8_t>& chunk) {
    HidrawFd fd(node);
    ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
    // The address goes after 03 FC as three bytes, low byte first; for example, 0x2000 becomes 00
    // 20 00.
    const std::vector<std::uint8_t> setAddress = {0x03, 0xFC, static_cast<std::uint8_t>(address),
                                                  static_cast<std::uint8_t>(address >> 8),
                                                  static_cast<std::uint8_t>(address >> 16)};
    // The order matters: the address must be set before the erase and the chunk write that act on
    // it. Each step must answer with status 2.
    for (const auto& request :
         {RequestReport(true, 1, setAddress), RequestReport(true, 1, {0x04, 0xFB}),
          RequestReport(true, 3, chunk)}) {
        ASSERT_GE(SendOutput(fd.Get(), request), 0);
        int error = 0;
        const std::vector<std::uint8_t> reply = GetInput(fd.Get(), 3, error);
        ASSERT_FALSE(reply.empty()) << std::strerror(error);
        EXPECT_EQ(reply[0], 2);
    }
}

// Reads the 32-byte chunk at `address` back. Any failed step returns an empty vector, which then
// compares unequal to the expected chunk.
std::vector<std::uint8_t> ReadChunk(const std::string& node, std::uint32_t address) {
    HidrawFd fd(node);
    const std::vector<std::uint8_t> setAddress = {0x03, 0xFC, static_cast<std::uint8_t>(address),
                                                  static_cast<std::uint8_t>(address >> 8),
                                                  static_cast<std::uint8_t>(address >> 16)};
    int error = 0;
    if (SendOutput(fd.Get(), RequestReport(true, 1, setAddress)) < 0 ||
        GetInput(fd.Get(), 3, error).empty() ||
        SendOutput(fd.Get(), RequestReport(false, 3, {}, 32)) < 0) {
        return {};
    }
    const std::vector<std::uint8_t> reply = GetInput(fd.Get(), 3, error);
    // 34 bytes are needed: the status at index 0, the byte at index 1, and 32 data bytes from
    // index 2.
    if (reply.size() < 34 || reply[0] != 2) {
        return {};
    }
    return std::vector<std::uint8_t>(reply.begin() + 2, reply.begin() + 34);
}

TEST(UhidProgramTest, KeepsItsStorageInAFile) {
    const std::string file = "/tmp/kestro-uhid-storage.bin";
    // Removing the file first makes the first run start without a saved storage file.
    std::filesystem::remove(file);
    std::vector<std::uint8_t> chunk(32);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<std::uint8_t>(0x40 + 3 * i);
    }
    {
        Program program({"--storage", file});
        ASSERT_TRUE(program.Started());
        const std::string node = NodeOf(program.LineStarting("plugged"));
        ASSERT_FALSE(node.empty());
        WriteChunk(node, 0x2000, chunk);
        program.Send("quit");
        EXPECT_EQ(program.LineStarting("storage saved"), "storage saved to " + file);
        EXPECT_EQ(program.Wait(), 0);
    }
    // The saved file holds the whole storage, with the size of the default storageSize.
    ASSERT_EQ(std::filesystem::file_size(file), DeviceModel().Options().storageSize);
    {
        Program program({"--storage", file});
        ASSERT_TRUE(program.Started());
        const std::string node = NodeOf(program.LineStarting("plugged"));
        ASSERT_FALSE(node.empty());
        EXPECT_EQ(ReadChunk(node, 0x2000), chunk);
        program.Send("quit");
        EXPECT_EQ(program.Wait(), 0);
    }
    // A file of the wrong size is refused before the device is plugged in, and stays as it was.
    std::filesystem::resize_file(file, 10);
    Program program({"--storage", file});
    ASSERT_TRUE(program.Started());
    // The program exits without printing a "plugged" line, so its output ends and LineStarting
    // returns empty.
    EXPECT_EQ(program.LineStarting("plugged"), "");
    EXPECT_EQ(program.Wait(), 1);
    EXPECT_EQ(std::filesystem::file_size(file), 10u);
}

}  // namespace
}  // namespace kestro::ktest
