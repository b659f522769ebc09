// The controller against the emulated device, over the socket link (real loopback TCP) and
// over the HID link (simulated HID platform): identification and its acceptance rule, the
// watch, the notification sequences, the choice of link, and the teardown.

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include "DeviceRig.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using Bytes7 = std::array<std::uint8_t, 7>;

constexpr unsigned ALL_TYPE_SLOTS = (1u << DEVICE_TYPE_SLOTS) - 1;

int IndexOf(const std::vector<Notice>& all, std::int32_t code, std::int32_t value, int slot) {
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].code == code && all[i].value == value && all[i].slot == slot) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---- Identification ----

struct IdentityCase {
    const char* name;
    std::uint8_t classByte;
    std::uint8_t mode;
    std::uint8_t type;
    std::uint16_t hwCode;
    std::uint8_t major, minor, patch;
    Bytes7 reply;  // what the device answers
    bool accepted;
};

const IdentityCase IDENTITY_CASES[] = {
    {"Application", 0, 1, 3, 2, 1, 2, 3, {0x00, 0x03, 0x04, 0x00, 0x81, 0x02, 0x03}, true},
    {"ClassOneModeZero", 1, 0, 3, 2, 1, 2, 3, {0x01, 0x03, 0x00, 0x00, 0x81, 0x02, 0x03}, false},
    {"ClassOneModeOne", 1, 1, 3, 2, 1, 2, 3, {0x01, 0x03, 0x04, 0x00, 0x81, 0x02, 0x03}, true},
    {"TypeOneHardware4095",
     0,
     1,
     1,
     4095,
     0,
     0,
     0,
     {0x00, 0x01, 0x07, 0xFF, 0xC0, 0x00, 0x00},
     true},
    {"TypeNine", 0, 1, 9, 2, 1, 2, 3, {0x00, 0x09, 0x04, 0x00, 0x81, 0x02, 0x03}, true},
};

class IdentityTest : public ::testing::TestWithParam<std::tuple<LinkKind, IdentityCase>> {};

TEST_P(IdentityTest, DecodesAndAccepts) {
    const auto& [link, c] = GetParam();
    RigSetup setup = SetupFor(link);
    setup.typeSlots = ALL_TYPE_SLOTS;
    setup.options.classByte = c.classByte;
    setup.options.mode = c.mode;
    setup.options.type = c.type;
    setup.options.hwCode = c.hwCode;
    setup.options.appMajor = c.major;
    setup.options.appMinor = c.minor;
    setup.options.appPatch = c.patch;
    Rig rig(setup);
    ASSERT_EQ(rig.Model().Identity(), c.reply);
    rig.StartController();
    CDeviceBase& d = rig.Device();

    if (c.accepted) {
        ASSERT_TRUE(rig.WaitPresent());
        EXPECT_EQ(d.m_bDevicePresent.load(), 1);
    } else {
        // Many queries answered, the fields written by each, and still no presence.
        ASSERT_TRUE(Eventually([&] { return rig.Model().Counters().identityQueries >= 6; }));
        EXPECT_EQ(d.m_bDevicePresent.load(), 0);
        EXPECT_EQ(rig.Model().Counters().infoReads, 0u);
    }
    EXPECT_EQ(d.m_deviceType.load(), c.type);
    EXPECT_EQ(d.m_hwCode.load(), c.hwCode);
    EXPECT_EQ(d.m_bBoot.load(), 0);
    EXPECT_EQ(d.m_verMajor.load(), c.major);
    EXPECT_EQ(d.m_verMinor.load(), c.minor);
    EXPECT_EQ(d.m_verPatch.load(), c.patch);

    const auto all = rig.Notices().Notices();
    if (!c.accepted) {
        EXPECT_EQ(IndexOf(all, NOTIFY_DEVICE, 1, GLOBAL_SLOT), -1);
        return;
    }
    const int global = IndexOf(all, NOTIFY_DEVICE, 1, GLOBAL_SLOT);
    if (c.type < DEVICE_TYPE_SLOTS) {
        // The slot of the type first, then the global slot; no other type slot.
        const int typed = IndexOf(all, NOTIFY_DEVICE, 1, c.type);
        ASSERT_GE(typed, 0);
        EXPECT_LT(typed, global);
    }
    for (const Notice& n : all) {
        if (n.slot != GLOBAL_SLOT) {
            EXPECT_EQ(n.slot, c.type) << "notice " << n.code << " reached slot " << n.slot;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, IdentityTest,
                         ::testing::Combine(::testing::Values(LinkKind::Socket, LinkKind::Hid),
                                            ::testing::ValuesIn(IDENTITY_CASES)),
                         [](const auto& info) {
                             return LinkName(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

class LinkTest : public ::testing::TestWithParam<LinkKind> {};

std::string LinkParamName(const ::testing::TestParamInfo<LinkKind>& info) {
    return LinkName(info.param);
}

// A boot-loader reply while present: accepted, boot version in major and minor, patch kept.
TEST_P(LinkTest, BootReplyKeepsPatch) {
    RigSetup setup = SetupFor(GetParam());
    Rig rig(setup);
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    CDeviceBase& d = rig.Device();
    ASSERT_EQ(d.m_verPatch.load(), 3);

    devsim::DeviceFaults faults;
    faults.stuckInBootLoader = true;
    rig.Model().SetFaults(faults);
    ASSERT_EQ(rig.Model().Identity(), (Bytes7{0x00, 0x03, 0x00, 0x00, 0x9F, 0x01, 0x05}));
    ASSERT_TRUE(Eventually([&] { return d.m_bBoot.load() == 1; }));
    EXPECT_EQ(d.m_deviceType.load(), 3);
    EXPECT_EQ(d.m_hwCode.load(), 2);
    EXPECT_EQ(d.m_verMajor.load(), 1);
    EXPECT_EQ(d.m_verMinor.load(), 5);
    EXPECT_EQ(d.m_verPatch.load(), 3);
    // Accepted: the watch goes on and the device stays present.
    const auto queries = rig.Model().Counters().identityQueries;
    ASSERT_TRUE(Eventually([&] { return rig.Model().Counters().identityQueries >= queries + 12; }));
    EXPECT_EQ(d.m_bDevicePresent.load(), 1);
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 0, GLOBAL_SLOT), 0);
}

// A device that answers the identity query but not the info read is never present; the poller
// keeps trying.
TEST_P(LinkTest, IdentityWithoutInfoIsNeverPresent) {
    RigSetup setup = SetupFor(GetParam());
    setup.filter = true;
    Rig rig(setup);
    rig.Filter().dropInfo = true;
    rig.StartController();
    ASSERT_TRUE(Eventually([&] { return rig.Filter().infoDropped.load() >= 4; }));
    EXPECT_GE(rig.Model().Counters().identityQueries, 4u);
    EXPECT_EQ(rig.Device().m_bDevicePresent.load(), 0);
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 1, GLOBAL_SLOT), 0);
    // Once the info read is answered the device is identified.
    rig.Filter().dropInfo = false;
    EXPECT_TRUE(rig.WaitPresent());
}

// Nine failed identity queries and then a good one keep the device; ten in a row lose it.
TEST_P(LinkTest, WatchToleratesNineMisses) {
    RigSetup setup = SetupFor(GetParam());
    setup.filter = true;
    Rig rig(setup);
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    CommandFilter& f = rig.Filter();

    f.failIdentity = 9;
    ASSERT_TRUE(Eventually([&] { return f.identityDropped.load() == 9; }));
    // A few good queries after the nine misses.
    const auto answered = rig.Model().Counters().identityQueries;
    ASSERT_TRUE(Eventually([&] { return rig.Model().Counters().identityQueries >= answered + 3; }));
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 0, GLOBAL_SLOT), 0);
    EXPECT_EQ(rig.Device().m_bDevicePresent.load(), 1);

    f.failIdentity = 10;
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    EXPECT_EQ(f.identityDropped.load(), 19);
    // The link stays: the poller identifies the device again.
    EXPECT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 1, GLOBAL_SLOT, 2, PRESENCE_LIMIT));
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 0, GLOBAL_SLOT), 1);
    EXPECT_EQ(rig.Notices().Count(NOTIFY_LINK, 0, GLOBAL_SLOT), 0);
}

// Link up, identification, link lost while present: the exact notices and their slots.
TEST_P(LinkTest, NoticesOfLinkAndDevice) {
    RigSetup setup = SetupFor(GetParam());
    setup.typeSlots = 1u << 3;
    Rig rig(setup);
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    CDeviceBase& d = rig.Device();
    EXPECT_EQ(d.m_bLinkPresent.load(), 1);
    EXPECT_EQ(d.m_bUseSocket.load(), GetParam() == LinkKind::Socket ? 1 : 0);

    if (GetParam() == LinkKind::Socket) {
        rig.StopTcp();
    } else {
        rig.UnplugHid();
    }
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    // Long enough for ten failed queries of the watch and the poller's loss step.
    std::this_thread::sleep_for(1500ms);

    const std::vector<std::tuple<std::int32_t, std::int32_t, int>> expected = {
        {NOTIFY_LINK, 1, GLOBAL_SLOT},  // no device yet: type 7, the global slot only
        {NOTIFY_DEVICE, 1, 3},         {NOTIFY_DEVICE, 1, GLOBAL_SLOT},
        {NOTIFY_LINK, 0, 3},           {NOTIFY_LINK, 0, GLOBAL_SLOT},
        {NOTIFY_DEVICE, 0, 3},         {NOTIFY_DEVICE, 0, GLOBAL_SLOT},
    };
    const auto all = rig.Notices().Notices();
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(std::make_tuple(all[i].code, all[i].value, all[i].slot), expected[i])
            << "notice " << i;
    }
    // The absence notice still saw type 3; the type is 7 after it.
    EXPECT_EQ(all[6].typeAtCall, 3);
    EXPECT_EQ(d.m_deviceType.load(), DEVICE_TYPE_NONE);
    EXPECT_EQ(d.m_bLinkPresent.load(), 0);
    EXPECT_EQ(d.m_bDevicePresent.load(), 0);
}

// A type that changes while the device is present: the absence notice goes to the slot that
// heard the presence notice.
TEST_P(LinkTest, AbsenceReachesThePresenceSlot) {
    RigSetup setup = SetupFor(GetParam());
    setup.typeSlots = (1u << 3) | (1u << 5);
    setup.options.type = 5;
    Rig rig(setup);
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    devsim::DeviceOptions options = rig.Model().Options();
    options.type = 3;
    rig.Model().SetOptions(options);
    ASSERT_TRUE(Eventually([&] { return rig.Device().m_deviceType.load() == 3; }));

    if (GetParam() == LinkKind::Socket) {
        rig.StopTcp();
    } else {
        rig.UnplugHid();
    }
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 1, 5), 1);
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 0, 5), 1);
    EXPECT_TRUE(rig.Notices().Slot(3).size() == 1u)  // only the link-lost notice
        << "slot 3 heard " << rig.Notices().Slot(3).size() << " notices";
    EXPECT_EQ(rig.Notices().Count(NOTIFY_LINK, 0, 3), 1);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTest, ::testing::Values(LinkKind::Socket, LinkKind::Hid),
                         LinkParamName);

// ---- Both links ----

// The link that reported last carries the packets; one flag serves both links.
TEST(BothLinks, LastReportedLinkCarriesThePackets) {
    RigSetup setup;
    setup.tcp = true;
    setup.hid = true;
    setup.connectAtStart = true;
    Rig rig(setup);
    rig.UnplugHid();
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    CDeviceBase& d = rig.Device();
    EXPECT_EQ(d.m_bUseSocket.load(), 1);
    EXPECT_GT(rig.tcpModel.Counters().identityQueries, 0u);
    EXPECT_EQ(rig.hidModel.Counters().identityQueries, 0u);

    // The HID link comes up: the commands move to it, nothing is notified.
    rig.PlugHid();
    ASSERT_TRUE(Eventually([&] { return d.m_bUseSocket.load() == 0; }));
    ASSERT_TRUE(Eventually([&] { return rig.hidModel.Counters().identityQueries >= 3; }));
    const auto tcpQueries = rig.tcpModel.Counters().identityQueries;
    const auto hidQueries = rig.hidModel.Counters().identityQueries;
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(rig.tcpModel.Counters().identityQueries, tcpQueries + 1);  // one in flight at most
    EXPECT_GE(rig.hidModel.Counters().identityQueries, hidQueries + 2);
    EXPECT_EQ(rig.Notices().Count(NOTIFY_LINK, 1, GLOBAL_SLOT), 1);
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 0, GLOBAL_SLOT), 0);

    // The socket link is lost: the one link flag goes to 0 and stays there although the HID
    // link is still up, until that link reports a change of its own.
    rig.StopTcp();
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    EXPECT_EQ(d.m_bLinkPresent.load(), 0);
    EXPECT_EQ(d.m_bUseSocket.load(), 1);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.m_bLinkPresent.load(), 0);
    EXPECT_EQ(d.m_bDevicePresent.load(), 0);
    EXPECT_TRUE(d.IsHidLinkUp());

    rig.UnplugHid();
    ASSERT_TRUE(Eventually([&] { return !d.IsHidLinkUp(); }));
    rig.PlugHid();
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 1, GLOBAL_SLOT, 2, PRESENCE_LIMIT));
    EXPECT_EQ(d.m_bUseSocket.load(), 0);
    EXPECT_EQ(rig.Notices().Count(NOTIFY_LINK, 1, GLOBAL_SLOT), 2);
}

// ---- Interfaces that cannot be opened ----

// The HID search meets the device's interface refused for lack of permission and another one
// held by another program: the subscribers hear each once, with the reason, however many
// search passes find them again; the search goes on and takes the device once it is free.
TEST(BlockedInterfaces, ReportedOncePerPathAndReasonAndTheSearchGoesOn) {
    SimHidPlatform platform;
    devsim::DeviceModel model;
    auto front = std::make_shared<devsim::HidFrontEnd>(model);
    const int denied = platform.Plug(front);
    const int held = platform.Plug(std::make_shared<devsim::HidFrontEnd>(model));
    platform.SetPermissionDenied(denied, true);
    platform.SetHeldElsewhere(held, true, "hidtool (pid 42)");
    {
        CDeviceBase device(platform, 0);
        Recorder recorder;
        recorder.Attach(device, 1u << 3);
        device.Start(true, false);
        ASSERT_TRUE(recorder.WaitForCount(NOTIFY_LINK_BLOCKED,
                                          static_cast<std::int32_t>(HidBlock::PermissionDenied),
                                          GLOBAL_SLOT, 1, PRESENCE_LIMIT));
        ASSERT_TRUE(recorder.WaitForCount(NOTIFY_LINK_BLOCKED,
                                          static_cast<std::int32_t>(HidBlock::InUse), GLOBAL_SLOT,
                                          1, PRESENCE_LIMIT));
        std::this_thread::sleep_for(400ms);  // several search passes of 100 ms
        int blockedNotices = 0;
        for (const Notice& n : recorder.Notices()) {
            blockedNotices += n.code == NOTIFY_LINK_BLOCKED ? 1 : 0;
        }
        EXPECT_EQ(blockedNotices, 2);
        const auto blocked = device.BlockedInterfaces();
        ASSERT_EQ(blocked.size(), 2u);
        EXPECT_EQ(blocked[0].path, "/sim/hidraw0");
        EXPECT_EQ(blocked[0].Text(), "permission denied");
        EXPECT_EQ(blocked[1].path, "/sim/hidraw1");
        EXPECT_EQ(blocked[1].Text(), "in use by hidtool (pid 42)");
        EXPECT_EQ(device.m_bLinkPresent.load(), 0);

        // The user fixes the permission: the search opens the device.
        platform.SetPermissionDenied(denied, false);
        ASSERT_TRUE(recorder.WaitForCount(NOTIFY_DEVICE, 1, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
        EXPECT_EQ(device.BlockedInterfaces().size(), 2u);
        const auto survey = device.SurveyHid();
        ASSERT_EQ(survey.size(), 2u);
        EXPECT_TRUE(survey[0].openable) << "the interface the link holds counts as openable";
        EXPECT_FALSE(survey[1].openable);
    }
    front->Shutdown();
}

// ---- Teardown ----

// The destructor ends the poller's wait for a link, and every other thread, promptly.
TEST(Teardown, WhileWaitingForALinkAndWhilePresent) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "present" : "no link");
        auto rig = std::make_unique<Rig>(SetupFor(LinkKind::Socket));
        if (!present) {
            rig->StopTcp();
        }
        rig->StartController();
        if (present) {
            ASSERT_TRUE(rig->WaitPresent());
        } else {
            std::this_thread::sleep_for(100ms);
        }
        auto done = std::async(std::launch::async, [&] { rig.reset(); });
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "teardown hangs";
    }
}

}  // namespace
}  // namespace kestro::test
