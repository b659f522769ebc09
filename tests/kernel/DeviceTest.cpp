// The device controller and the transfer worker on the real hidraw backend, against the
// emulated hand-held made through /dev/uhid: identification, the full write job of an ExImage
// through the kernel with the storage checked afterwards, the erase, and a device pulled out
// in the middle of a job and plugged in again.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KernelDevice.h"
#include "KernelTest.h"
#include "common/ByteOrder.h"
#include "device/DeviceBase.h"
#include "device/TransferWorker.h"
#include "devsim-uhid/UhidDevice.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "eximage/ExImage.h"

namespace kestro::ktest {
namespace {

using devsim::DeviceModel;
using devsim::HidFrontEnd;
using devsim::UhidDevice;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t JOB_CHUNKS = (EXIMAGE_SIZE + 31) / 32;      // 1307
constexpr std::size_t JOB_BLOCKS = (EXIMAGE_SIZE + 4095) / 4096;  // 11 erase blocks of 4096

struct Notice {
    std::int32_t code;
    std::int32_t value;
    Clock::time_point at;
};

// Every notice of the controller's global slot, in order.
class NoticeLog {
public:
    static void Callback(std::int32_t code, std::int32_t value, void* user) {
        auto* log = static_cast<NoticeLog*>(user);
        std::lock_guard lock(log->m_mutex);
        log->m_notices.push_back({code, value, Clock::now()});
        log->m_cv.notify_all();
    }

    std::size_t Size() {
        std::lock_guard lock(m_mutex);
        return m_notices.size();
    }
    std::vector<Notice> From(std::size_t mark) {
        std::lock_guard lock(m_mutex);
        return std::vector<Notice>(m_notices.begin() + static_cast<std::ptrdiff_t>(mark),
                                   m_notices.end());
    }
    // Waits for a notice with `code` at or after position `mark`; its position, or -1 after
    // `timeout`.
    long WaitFor(std::int32_t code, std::size_t mark, milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        long found = -1;
        m_cv.wait_for(lock, timeout, [&] {
            for (std::size_t i = mark; i < m_notices.size(); ++i) {
                if (m_notices[i].code == code) {
                    found = static_cast<long>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    Notice At(long index) {
        std::lock_guard lock(m_mutex);
        return m_notices.at(static_cast<std::size_t>(index));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Notice> m_notices;
};

// The controller, counting the HID link's reports as they arrive.
class CountingDevice : public CDeviceBase {
public:
    explicit CountingDevice(std::uint16_t port) : CDeviceBase(SystemHidPlatform(), port) {}
    ~CountingDevice() override {
        TeardownSocketLink();
        TeardownHidLink();
    }
    void OnLinkChange(std::int32_t state, std::int32_t linkKind) override {
        if (linkKind == LINK_KIND_HID) {
            (state != 0 ? m_hidUps : m_hidLosses)++;
        }
        CDeviceBase::OnLinkChange(state, linkKind);
    }
    std::atomic<int> m_hidUps{0};
    std::atomic<int> m_hidLosses{0};
};

// A loopback port with no server behind it, for the socket link, which stays down throughout.
std::uint16_t UnusedLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(s);
    return port;
}

std::unique_ptr<ExImageBlock> MakeBlock(std::u16string_view owner, int font, std::uint8_t seed) {
    auto config = std::make_unique<ExImageConfig>();
    config->Clear();
    CaptureSettings(*config, owner, font);
    auto big = config->BigLogo();
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    auto small = config->SmallLogo();
    for (std::size_t i = 0; i < small.size(); ++i) {
        small[i] = static_cast<std::uint8_t>(i * 13 + seed);
    }
    return BuildExImageBlock(*config);
}

// The storage holds `block` from address 0, and its checksum word is right.
void ExpectStorageHolds(const std::vector<std::uint8_t>& storage, const ExImageBlock& block) {
    ASSERT_GE(storage.size(), EXIMAGE_SIZE);
    EXPECT_TRUE(std::equal(block.bytes, block.bytes + EXIMAGE_SIZE, storage.begin()))
        << "the storage differs from the block";
    EXPECT_EQ(GetLe32(storage.data() + BLOCK_OFF_CHECKSUM), ExImageChecksum(storage.data()));
    std::uint32_t all = 0;
    for (std::size_t i = 0; i < EXIMAGE_SIZE; i += 4) {
        all ^= GetLe32(storage.data() + i);
    }
    EXPECT_EQ(all, 0xFFFFFFFFu) << "the XOR of all words of a valid block";
}

class KernelDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_uhid.Create()) << m_uhid.LastError();
        ASSERT_FALSE(m_uhid.WaitForNode(seconds(5)).empty());
        const std::uint16_t port = UnusedLoopbackPort();
        ASSERT_NE(port, 0) << "no loopback port";
        m_device = std::make_unique<CountingDevice>(port);
        m_worker = std::make_unique<TransferWorker>();
        m_worker->m_pDevice = m_device.get();
        m_device->m_typeCallback[TransferWorker::SERVED_DEVICE_TYPE] =
            &TransferWorker::OnDeviceEvent;
        m_device->m_typeUser[TransferWorker::SERVED_DEVICE_TYPE] = m_worker.get();
        m_device->m_globalCallback = &NoticeLog::Callback;
        m_device->m_globalUser = &m_log;
        m_device->Start();
    }
    void TearDown() override {
        m_worker.reset();  // the worker goes before the controller
        m_device.reset();
    }

    // Waits until the device is declared present after `mark`.
    void WaitPresent(std::size_t mark = 0) {
        for (;;) {
            const long at = m_log.WaitFor(NOTIFY_DEVICE, mark, seconds(20));
            ASSERT_GE(at, 0) << "the device was never declared present";
            if (m_log.At(at).value == 1) {
                return;
            }
            mark = static_cast<std::size_t>(at) + 1;
        }
    }

    // Runs one write job of `block` to its end: the notices from its start on.
    std::vector<Notice> RunJob(const ExImageBlock& block, devsim::DeviceCounters* atStart,
                               devsim::DeviceCounters* atEnd) {
        const std::size_t mark = m_log.Size();
        EXPECT_TRUE(m_worker->RequestWrite(block));
        const long start = m_log.WaitFor(NOTIFY_JOB_START, mark, seconds(20));
        if (start < 0) {
            ADD_FAILURE() << "the job never started";
            return {};
        }
        if (atStart != nullptr) {
            *atStart = m_model.Counters();  // the job is in its 3-second pause now
        }
        const long end =
            m_log.WaitFor(NOTIFY_JOB_END, static_cast<std::size_t>(start), seconds(240));
        if (end < 0) {
            ADD_FAILURE() << "the job never ended";
            return {};
        }
        if (atEnd != nullptr) {
            *atEnd = m_model.Counters();
        }
        std::vector<Notice> all = m_log.From(static_cast<std::size_t>(start));
        all.resize(static_cast<std::size_t>(end - start) + 1);
        return all;
    }

    DeviceModel m_model{NoDevicePauses()};
    HidFrontEnd m_front{m_model};
    UhidDevice m_uhid{m_front};
    NoticeLog m_log;
    std::unique_ptr<CountingDevice> m_device;
    std::unique_ptr<TransferWorker> m_worker;
};

TEST_F(KernelDeviceTest, IdentifiesTheDevice) {
    WaitPresent();
    EXPECT_EQ(m_device->m_bLinkPresent.load(), 1);
    EXPECT_EQ(m_device->m_bUseSocket.load(), 0) << "the HID link carries the commands";
    EXPECT_EQ(m_device->m_deviceType.load(), 3);
    EXPECT_EQ(m_device->m_hwCode.load(), 2);
    EXPECT_EQ(m_device->m_bBoot.load(), 0);
    EXPECT_EQ(m_device->m_verMajor.load(), 1);
    EXPECT_EQ(m_device->m_verMinor.load(), 2);
    EXPECT_EQ(m_device->m_verPatch.load(), 3);
    EXPECT_GE(m_model.Counters().infoReads, 1u);
    const std::vector<Notice> notices = m_log.From(0);
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ(notices[0].code, NOTIFY_LINK);
    EXPECT_EQ(notices[0].value, 1);
    EXPECT_EQ(m_device->m_hidUps.load(), 1);
}

TEST_F(KernelDeviceTest, WritesVerifiesAndErasesTheExImage) {
    WaitPresent();
    const std::unique_ptr<ExImageBlock> block = MakeBlock(u"owner@example.com", 2, 1);
    ASSERT_NE(block, nullptr);

    devsim::DeviceCounters c0;
    devsim::DeviceCounters c1;
    const std::vector<Notice> job = RunJob(*block, &c0, &c1);
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(job.back().value, 1) << "NOTIFY_JOB_END";

    std::vector<std::int32_t> progress;
    for (const Notice& n : job) {
        if (n.code == NOTIFY_JOB_PROGRESS) {
            progress.push_back(n.value);
        }
    }
    ASSERT_EQ(progress.size(), 2 * JOB_CHUNKS);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress[JOB_CHUNKS - 1], 50) << "end of the write phase";
    EXPECT_EQ(progress.back(), 100);

    EXPECT_EQ(c1.erases - c0.erases, JOB_BLOCKS);
    EXPECT_EQ(c1.chunkWrites - c0.chunkWrites, JOB_CHUNKS);
    EXPECT_EQ(c1.chunkReads - c0.chunkReads, JOB_CHUNKS);
    EXPECT_EQ(c1.finishes - c0.finishes, 1u);
    ExpectStorageHolds(m_model.Storage(), *block);

    // The job's time from its start notice to its end notice against what its own pauses and
    // the fixed waits of its packets add up to: 3000 ms, then per packet its wait (status read
    // 5, address 3, erase 3, chunk 3, chunk read 5, finish 20), 1500 ms, and the closing
    // identity query (5 + 5). The emulated device makes no pauses of its own here.
    const double jobMs =
        std::chrono::duration<double, std::milli>(job.back().at - job.front().at).count();
    const double floorMs = 3000.0 + 1500.0 + 10.0 +
                           5.0 * static_cast<double>(c1.statusReads - c0.statusReads) +
                           3.0 * static_cast<double>(c1.addressSets - c0.addressSets) +
                           3.0 * static_cast<double>(c1.erases - c0.erases) +
                           3.0 * static_cast<double>(c1.chunkWrites - c0.chunkWrites) +
                           5.0 * static_cast<double>(c1.chunkReads - c0.chunkReads) +
                           20.0 * static_cast<double>(c1.finishes - c0.finishes);
    char line[200];
    std::snprintf(line, sizeof line,
                  "write job of %zu bytes over hidraw: %.2f s; floor %.2f s; ratio %.3f",
                  EXIMAGE_SIZE, jobMs / 1000.0, floorMs / 1000.0, jobMs / floorMs);
    Info(line);
    // A job can never be faster than its own pauses: one that is has left a pause or a wait out.
    EXPECT_GE(jobMs, floorMs) << line;
    // What the machine makes of a pause, which every packet of the job pays once.
    for (const int ms : {3, 5}) {
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(milliseconds(ms));
        }
        std::snprintf(line, sizeof line, "a pause of %d ms takes %.2f ms in this machine", ms,
                      SecondsSince(t0) * 1000.0 / 50);
        Info(line);
    }

    // The erase: the one block at address 0 is blank again, the rest of the image stays.
    const devsim::DeviceCounters beforeErase = m_model.Counters();
    EXPECT_TRUE(m_worker->Erase());
    const devsim::DeviceCounters afterErase = m_model.Counters();
    EXPECT_EQ(afterErase.erases - beforeErase.erases, 1u);
    EXPECT_EQ(afterErase.finishes - beforeErase.finishes, 1u);
    const std::vector<std::uint8_t> storage = m_model.Storage();
    EXPECT_TRUE(std::all_of(storage.begin(), storage.begin() + 4096,
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(
        std::equal(block->bytes + 4096, block->bytes + EXIMAGE_SIZE, storage.begin() + 4096));
}

TEST_F(KernelDeviceTest, UnplugDuringAJobFailsItAndReplugRecovers) {
    WaitPresent();
    const std::unique_ptr<ExImageBlock> first = MakeBlock(u"first owner", 0, 3);
    const std::unique_ptr<ExImageBlock> second = MakeBlock(u"second owner", 3, 9);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    const std::size_t mark = m_log.Size();
    ASSERT_TRUE(m_worker->RequestWrite(*first));
    ASSERT_GE(m_log.WaitFor(NOTIFY_JOB_START, mark, seconds(20)), 0);
    // Pull the device out in the middle of the write phase.
    const Clock::time_point giveUp = Clock::now() + seconds(60);
    while (m_model.Counters().chunkWrites < 300 && Clock::now() < giveUp) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_GE(m_model.Counters().chunkWrites, 300u);
    const int lossesBefore = m_device->m_hidLosses.load();
    const std::size_t unplugMark = m_log.Size();
    m_uhid.Destroy();

    const long end = m_log.WaitFor(NOTIFY_JOB_END, unplugMark, seconds(30));
    ASSERT_GE(end, 0) << "the job did not end after the unplug";
    EXPECT_EQ(m_log.At(end).value, 0);
    const long absent = m_log.WaitFor(NOTIFY_DEVICE, unplugMark, seconds(10));
    ASSERT_GE(absent, 0) << "the device was not declared absent";
    EXPECT_EQ(m_log.At(absent).value, 0);
    EXPECT_LT(end, absent) << "the absence notice waits for the job";
    // The reader goes on searching every 100 ms; a loss is reported only once.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(m_device->m_hidLosses.load() - lossesBefore, 1);
    int linkLost = 0;
    int deviceLost = 0;
    for (const Notice& n : m_log.From(unplugMark)) {
        linkLost += n.code == NOTIFY_LINK && n.value == 0;
        deviceLost += n.code == NOTIFY_DEVICE && n.value == 0;
        EXPECT_FALSE(n.code == NOTIFY_LINK && n.value == 1);
        EXPECT_FALSE(n.code == NOTIFY_JOB_END && n.value == 1);
    }
    EXPECT_EQ(linkLost, 1);
    EXPECT_EQ(deviceLost, 1);
    EXPECT_EQ(m_device->m_bLinkPresent.load(), 0);
    EXPECT_EQ(m_device->m_bDevicePresent.load(), 0);

    // Plugged in again: the link comes back, the device is identified, the next job succeeds.
    const int upsBefore = m_device->m_hidUps.load();
    const std::size_t replugMark = m_log.Size();
    ASSERT_TRUE(m_uhid.Create()) << m_uhid.LastError();
    WaitPresent(replugMark);
    EXPECT_EQ(m_device->m_hidUps.load() - upsBefore, 1);
    const std::vector<Notice> job = RunJob(*second, nullptr, nullptr);
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(job.back().value, 1) << "NOTIFY_JOB_END after the replug";
    ExpectStorageHolds(m_model.Storage(), *second);
}

}  // namespace
}  // namespace kestro::ktest
