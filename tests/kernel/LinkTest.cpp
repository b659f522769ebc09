// Kestro's HID device access and HID link on the real hidraw backend, against the emulated
// hand-held made through /dev/uhid: finding, opening and measuring the device, packets through
// the kernel, unplugging and plugging in again, and a device held by another opener.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KernelTest.h"
#include "devsim-uhid/UhidDevice.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "link/DeviceHID.h"
#include "link/DeviceLinkHID.h"
#include "link/HidPlatform.h"

namespace kestro::ktest {
namespace {

using devsim::DeviceModel;
using devsim::HidFrontEnd;
using devsim::UhidDevice;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One emulated device plugged in through /dev/uhid.
struct PluggedDevice {
    DeviceModel model;
    HidFrontEnd front{model};
    UhidDevice uhid{front};
    std::string node;

    bool Plug() {
        if (!uhid.Create()) {
            ADD_FAILURE() << uhid.LastError();
            return false;
        }
        node = uhid.WaitForNode(seconds(5));
        EXPECT_FALSE(node.empty()) << "no hidraw node for " << uhid.UniqueId();
        return !node.empty();
    }
    ~PluggedDevice() {
        front.Shutdown();
        uhid.Destroy();
    }
};

// A HID link that records its reports.
class RecordingLink : public CDeviceLinkHID {
public:
    RecordingLink() : CDeviceLinkHID(SystemHidPlatform()) {}
    ~RecordingLink() override { TeardownHidLink(); }

    void OnLinkChange(std::int32_t state, std::int32_t linkKind) override {
        std::lock_guard lock(m_mutex);
        m_reports.push_back(linkKind == LINK_KIND_HID ? state : -1);
        m_cv.notify_all();
    }

    // Waits until `count` reports have come; false after `timeout`.
    bool WaitForReports(std::size_t count, milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_reports.size() >= count; });
    }
    std::vector<int> Reports() {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_reports;
};

// The identity query as the controller sends it: write 04 FB on code 0, then read 7 bytes.
bool QueryIdentity(CDeviceLinkHID& link, std::uint8_t (&reply)[7]) {
    const std::uint8_t request[2] = {0x04, 0xFB};
    return link.HidSend(0, 0x1F, 2, request, 5) == CDeviceLinkHID::HID_OK &&
           link.HidReceive(0, reply, 0x1F, 7) == CDeviceLinkHID::HID_OK;
}

int NodeNumber(const std::string& node) {
    return std::stoi(node.substr(node.find("hidraw") + 6));
}

TEST(HidrawDeviceTest, FindsOpensMeasuresAndDrivesTheDevice) {
    PluggedDevice device;
    ASSERT_TRUE(device.Plug());

    CDeviceHID hid(SystemHidPlatform());
    EXPECT_EQ(hid.CountDevices(), 1);
    ASSERT_EQ(hid.Open(0), CDeviceHID::OPEN_OK);
    // The capabilities as the descriptor gives them: the largest report plus the report ID.
    EXPECT_EQ(hid.InputReportLength(), 35u);
    EXPECT_EQ(hid.OutputReportLength(), 36u);
    EXPECT_EQ(hid.Open(0), CDeviceHID::OPEN_ALREADY_OPEN);
    EXPECT_EQ(hid.CountDevices(), 0) << "a device this program holds is not counted";

    CDeviceHID::Packet packet{};
    packet[0] = 0x1F;
    packet[1] = 0x80;  // write, code 0
    packet[2] = 1;     // two bytes
    packet[3] = 0x04;
    packet[4] = 0xFB;
    ASSERT_EQ(hid.WriteOutputReport(packet), CDeviceHID::REPORT_OK);
    std::uint8_t reply[34];
    ASSERT_EQ(hid.ReadInputReport(3, reply, sizeof reply), CDeviceHID::REPORT_OK);
    EXPECT_EQ(reply[0], 2);
    std::uint8_t poll[2];
    ASSERT_EQ(hid.ReadInputReport(1, poll, sizeof poll), CDeviceHID::REPORT_OK);
    EXPECT_EQ(poll[0], 0x01);
    EXPECT_EQ(poll[1], 0x00);
    EXPECT_EQ(device.model.Counters().identityQueries, 1u);

    // Pulled out while open: the report calls fail and leave `dest` zero.
    device.uhid.Destroy();
    poll[0] = 0xEE;
    EXPECT_EQ(hid.ReadInputReport(1, poll, sizeof poll), CDeviceHID::REPORT_REFUSED);
    EXPECT_EQ(poll[0], 0);
    EXPECT_EQ(hid.WriteOutputReport(packet), CDeviceHID::REPORT_REFUSED);
    hid.Close();
    EXPECT_FALSE(hid.IsOpen());
    EXPECT_EQ(hid.WriteOutputReport(packet), CDeviceHID::REPORT_NOT_OPEN);
    EXPECT_EQ(hid.CountDevices(), 0);
    EXPECT_EQ(hid.Open(0), CDeviceHID::OPEN_NOT_FOUND);
}

TEST(HidrawLinkTest, UnplugIsReportedOnceAndReplugBringsTheLinkBack) {
    PluggedDevice device;
    ASSERT_TRUE(device.Plug());
    RecordingLink link;
    ASSERT_TRUE(link.StartHidLink());
    ASSERT_TRUE(link.WaitForReports(1, seconds(10)));
    EXPECT_EQ(link.Reports(), std::vector<int>({1}));

    std::uint8_t identity[7] = {};
    ASSERT_TRUE(QueryIdentity(link, identity));
    const auto expected = devsim::EncodeIdentity(device.model.Options(), false);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), identity));

    device.uhid.Destroy();
    ASSERT_TRUE(link.WaitForReports(2, seconds(10)));
    // Searching goes on every 100 ms without a device; no second loss may be reported.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(link.Reports(), std::vector<int>({1, 0}));
    EXPECT_FALSE(link.IsHidLinkUp());
    EXPECT_EQ(link.HidSend(0, 0x1F, 2, identity, 5), CDeviceLinkHID::HID_LINK_DOWN);

    ASSERT_TRUE(device.Plug());
    ASSERT_TRUE(link.WaitForReports(3, seconds(10)));
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(link.Reports(), std::vector<int>({1, 0, 1}));
    std::uint8_t again[7] = {};
    ASSERT_TRUE(QueryIdentity(link, again));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), again));
}

// Two matching devices; `held` names those another opener holds. The link takes the last one
// in the list that it can open, and none when both are held.
struct HeldCase {
    const char* name;
    bool holdFirst;
    bool holdLast;
    int expectedUser;  // 0 first, 1 last, -1 none
};

class HidrawHeldTest : public testing::TestWithParam<HeldCase> {};

TEST_P(HidrawHeldTest, DeviceHeldByAnotherOpenerIsSkipped) {
    const HeldCase& c = GetParam();
    PluggedDevice a;
    PluggedDevice b;
    ASSERT_TRUE(a.Plug());
    ASSERT_TRUE(b.Plug());
    PluggedDevice* first = NodeNumber(a.node) < NodeNumber(b.node) ? &a : &b;
    PluggedDevice* last = first == &a ? &b : &a;

    // Another program holding a node, the way every hidraw user of this tool holds one.
    IHidPlatform& platform = SystemHidPlatform();
    std::vector<HidHandle> held;
    if (c.holdFirst) {
        held.push_back(platform.Open(first->node));
        ASSERT_NE(held.back(), INVALID_HID_HANDLE);
    }
    if (c.holdLast) {
        held.push_back(platform.Open(last->node));
        ASSERT_NE(held.back(), INVALID_HID_HANDLE);
    }
    const int open = 2 - static_cast<int>(held.size());
    EXPECT_EQ(CDeviceHID(platform).CountDevices(), open);

    {
        RecordingLink link;
        ASSERT_TRUE(link.StartHidLink());
        if (c.expectedUser < 0) {
            // Several searches (every 100 ms) find nothing to open.
            EXPECT_FALSE(link.WaitForReports(1, milliseconds(1500)));
        } else {
            ASSERT_TRUE(link.WaitForReports(1, seconds(10)));
            std::uint8_t identity[7] = {};
            ASSERT_TRUE(QueryIdentity(link, identity));
        }
    }
    PluggedDevice* user = c.expectedUser == 0 ? first : c.expectedUser == 1 ? last : nullptr;
    for (PluggedDevice* d : {first, last}) {
        EXPECT_EQ(d->model.Counters().identityQueries, d == user ? 1u : 0u)
            << (d == first ? "first" : "last") << " device";
    }
    for (HidHandle h : held) {
        platform.Close(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HidrawHeldTest,
    testing::Values(HeldCase{"NoneHeld", false, false, 1}, HeldCase{"LastHeld", false, true, 0},
                    HeldCase{"FirstHeld", true, false, 1}, HeldCase{"BothHeld", true, true, -1}),
    [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro::ktest
