// The HID reader and its arrival source: one search at start, then a search only when a
// device comes or goes (or a matching interface stays blocked), and the timed search where no
// monitor can be had.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestLimits.h"
#include "ScriptedHidDevice.h"
#include "link/DeviceLinkHID.h"
#include "link/HidArrivals.h"
#include "link/SimHidPlatform.h"

#ifndef _WIN32
#include "link/UdevHidArrivals.h"
#endif

namespace {

using namespace std::chrono_literals;
using kestro::CDeviceLinkHID;
using kestro::IHidArrivals;
using kestro::SimHidPlatform;
using kestro::test::kHang;
using kestro::test::ScriptedHidDevice;

// A link that counts its ups and downs and the blocked interfaces it is told of.
class CountingLink : public CDeviceLinkHID {
public:
    explicit CountingLink(kestro::IHidPlatform& platform) : CDeviceLinkHID(platform) {}
    ~CountingLink() override { TeardownHidLink(); }

    void OnLinkChange(std::int32_t state, std::int32_t /*linkKind*/) override {
        std::lock_guard lock(m_mutex);
        (state == 1 ? m_ups : m_downs)++;
        m_cv.notify_all();
    }
    void OnInterfaceBlocked(const kestro::BlockedInterface& /*blocked*/) override {
        std::lock_guard lock(m_mutex);
        ++m_blocked;
        m_cv.notify_all();
    }
    bool WaitCounts(int ups, int downs, int blocked = 0) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(
            lock, kHang, [&] { return m_ups >= ups && m_downs >= downs && m_blocked >= blocked; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_ups = 0;
    int m_downs = 0;
    int m_blocked = 0;
};

// Waits until the reader sleeps in its arrival source with no time limit.
bool WaitIdle(const SimHidPlatform& sim) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (sim.IdleWaiters() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// With a monitor: one search at start; then the reader sleeps until an event, and every event
// (even one that changes nothing the link wants) is one more search, not more.
TEST(HidArrivals, OneSearchAtStartThenOnePerEvent) {
    SimHidPlatform sim;
    sim.Plug(std::make_shared<ScriptedHidDevice>(kestro::HidAttributes{0x1234, 0x5678}));
    CountingLink link(sim);
    ASSERT_TRUE(link.StartHidLink());
    EXPECT_EQ(link.HidArrivalSource(), "simulated device events");
    ASSERT_TRUE(WaitIdle(sim));
    EXPECT_EQ(sim.Searches(), 1u);

    sim.NotifyArrivalWithoutChange();
    // The event is taken, a search made, and the reader sleeps again.
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (sim.Searches() < 2u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WaitIdle(sim));
    EXPECT_EQ(sim.Searches(), 2u);
}

struct SourceCase {
    const char* name;
    bool refuseMonitor;
    const char* sourceStart;  // how HidArrivalSource begins
};

class HidArrivalSources : public ::testing::TestWithParam<SourceCase> {};

// A device plugged in after the start is found and its removal declared, with the monitor and
// with the timed search that stands in where no monitor can be had; and again after a replug.
TEST_P(HidArrivalSources, DevicePluggedLaterIsFoundAndItsRemovalDeclared) {
    SimHidPlatform sim;
    sim.RefuseMonitor(GetParam().refuseMonitor);
    CountingLink link(sim);
    ASSERT_TRUE(link.StartHidLink());
    EXPECT_EQ(link.HidArrivalSource().rfind(GetParam().sourceStart, 0), 0u)
        << link.HidArrivalSource();
    for (int round = 1; round <= 2; ++round) {
        const int slot = sim.Plug(std::make_shared<ScriptedHidDevice>());
        ASSERT_TRUE(link.WaitCounts(round, round - 1)) << "round " << round;
        EXPECT_TRUE(link.IsHidLinkUp());
        sim.Unplug(slot);
        ASSERT_TRUE(link.WaitCounts(round, round)) << "round " << round;
        EXPECT_FALSE(link.IsHidLinkUp());
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, HidArrivalSources,
                         ::testing::Values(SourceCase{"Monitor", false, "simulated device events"},
                                           SourceCase{"MonitorRefused", true,
                                                      "timed search every 100 ms"}),
                         [](const auto& info) { return info.param.name; });

// An interface held by another program, or closed to this user, opens later without any
// arrival event: the reader keeps trying it on a timer and takes it once it opens.
TEST(HidArrivals, BlockedInterfaceIsTakenOnceReleasedWithoutAnEvent) {
    for (const bool heldElsewhere : {true, false}) {
        SCOPED_TRACE(heldElsewhere ? "held elsewhere" : "permission denied");
        SimHidPlatform sim;
        const int slot = sim.Plug(std::make_shared<ScriptedHidDevice>());
        if (heldElsewhere) {
            sim.SetHeldElsewhere(slot, true, "other (pid 7)");
        } else {
            sim.SetPermissionDenied(slot, true);
        }
        CountingLink link(sim);
        ASSERT_TRUE(link.StartHidLink());
        ASSERT_TRUE(link.WaitCounts(0, 0, 1));
        if (heldElsewhere) {
            sim.SetHeldElsewhere(slot, false);
        } else {
            sim.SetPermissionDenied(slot, false);
        }
        ASSERT_TRUE(link.WaitCounts(1, 0, 1));
        EXPECT_TRUE(link.IsHidLinkUp());
    }
}

// The teardown ends a wait that has no time limit.
TEST(HidArrivals, TeardownEndsTheWaitForAnEvent) {
    SimHidPlatform sim;
    CountingLink link(sim);
    ASSERT_TRUE(link.StartHidLink());
    ASSERT_TRUE(WaitIdle(sim));
    link.TeardownHidLink();
    EXPECT_EQ(sim.IdleWaiters(), 0);
}

TEST(HidArrivals, TimedSearchEndsItsPauseWithAChangeAndStopsAtOnce) {
    kestro::TimedHidArrivals timed(20, "test");
    EXPECT_FALSE(timed.IsMonitor());
    EXPECT_EQ(timed.Describe(), "timed search every 20 ms (test)");
    EXPECT_EQ(timed.WaitForChange(IHidArrivals::NO_TIMEOUT), IHidArrivals::Wait::Changed);
    EXPECT_EQ(timed.WaitForChange(1), IHidArrivals::Wait::Changed);
    timed.Stop();
    EXPECT_EQ(timed.WaitForChange(60'000), IHidArrivals::Wait::Stopped);
}

#ifndef _WIN32
struct MountCase {
    const char* name;
    const char* mountInfo;
    bool devtmpfs;
};

class DevMounts : public ::testing::TestWithParam<MountCase> {};

TEST_P(DevMounts, DevtmpfsOnDevIsFound) {
    EXPECT_EQ(kestro::MountsDevtmpfsOn(GetParam().mountInfo, "/dev"), GetParam().devtmpfs);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DevMounts,
    ::testing::Values(
        MountCase{"Devtmpfs",
                  "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
                  "24 22 0:6 / /dev rw,relatime shared:2 - devtmpfs devtmpfs rw,mode=755\n",
                  true},
        MountCase{"ContainerTmpfs", "300 299 0:50 / /dev rw,nosuid - tmpfs tmpfs rw,mode=755\n",
                  false},
        MountCase{"DevtmpfsElsewhere", "24 22 0:6 / /mnt/dev rw - devtmpfs devtmpfs rw\n", false},
        MountCase{"CoveredByTmpfs",
                  "24 22 0:6 / /dev rw - devtmpfs devtmpfs rw\n"
                  "40 24 0:60 / /dev rw - tmpfs tmpfs rw\n",
                  false},
        MountCase{"Garbage", "nonsense\n\n - devtmpfs\n", false}),
    [](const auto& info) { return info.param.name; });

struct EventCase {
    const char* name;
    std::string message;  // fields each ended by a zero byte
    bool counts;
};

class KernelEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(KernelEvents, OnlyHidrawAddAndRemoveCount) {
    const std::string& m = GetParam().message;
    EXPECT_EQ(kestro::IsHidrawArrivalOrRemoval(m.data(), m.size()), GetParam().counts);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Tables, KernelEvents,
    ::testing::Values(
        EventCase{"HidrawAdd",
                  "add@/devices/virtual/misc/uhid/0003:16C0:06F5.0001/hidraw/hidraw0\0"
                  "ACTION=add\0DEVPATH=/devices/x/hidraw/hidraw0\0SUBSYSTEM=hidraw\0"
                  "MAJOR=243\0MINOR=0\0DEVNAME=hidraw0\0SEQNUM=1999\0"s,
                  true},
        EventCase{"HidrawRemove", "remove@/x\0ACTION=remove\0SUBSYSTEM=hidraw\0"s, true},
        EventCase{"HidrawChange", "change@/x\0ACTION=change\0SUBSYSTEM=hidraw\0"s, false},
        EventCase{"HidBusAdd", "add@/x\0ACTION=add\0SUBSYSTEM=hid\0"s, false},
        EventCase{"NoEndingZero", "add@/x\0ACTION=add\0SUBSYSTEM=hidraw"s, true},
        EventCase{"SubsystemPrefixOnly", "add@/x\0ACTION=add\0SUBSYSTEM=hidrawx\0"s, false},
        EventCase{"Empty", ""s, false}),
    [](const auto& info) { return info.param.name; });

// A folder other than /dev has no monitor: its nodes are searched on the timer.
TEST(HidArrivals, OtherFolderTakesTheTimedSearch) {
    const auto arrivals = kestro::OpenUdevHidArrivals("/tmp/no-such-hidraw-folder");
    EXPECT_FALSE(arrivals->IsMonitor());
    EXPECT_EQ(arrivals->Describe().rfind("timed search every 100 ms", 0), 0u);
}
#endif

}  // namespace
