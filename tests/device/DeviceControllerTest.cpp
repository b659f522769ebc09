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
// The same device behind both links: the HID link on the simulated platform, the socket link
// to a real loopback server. Each link has its own device model, so the counters tell which
// link carried a command.

enum class Order { HidFirst, SocketFirst };

class BothLinks : public ::testing::TestWithParam<Order> {
protected:
    // The link that comes up first and the one that comes up second.
    LinkKind First() const {
        return GetParam() == Order::HidFirst ? LinkKind::Hid : LinkKind::Socket;
    }
    LinkKind Second() const { return First() == LinkKind::Hid ? LinkKind::Socket : LinkKind::Hid; }
    static std::int32_t UseSocket(LinkKind link) { return link == LinkKind::Socket ? 1 : 0; }

    // A rig with both links whose `first` link alone is up when the controller starts.
    static RigSetup Setup(bool worker) {
        RigSetup setup;
        setup.tcp = true;
        setup.hid = true;
        setup.worker = worker;
        setup.options = FastOptions();
        return setup;
    }
    static void Down(Rig& rig, LinkKind link) {
        if (link == LinkKind::Hid) {
            rig.UnplugHid();
        } else {
            rig.StopTcp();
        }
    }
    static void Up(Rig& rig, LinkKind link) {
        if (link == LinkKind::Hid) {
            rig.PlugHid();
        } else {
            rig.StartTcp();
        }
    }
    static bool IsUp(Rig& rig, LinkKind link) {
        return link == LinkKind::Hid ? rig.Device().IsHidLinkUp() : rig.Device().IsConnected();
    }
    static devsim::DeviceModel& ModelOf(Rig& rig, LinkKind link) {
        return link == LinkKind::Hid ? rig.hidModel : rig.tcpModel;
    }
    // True when identity queries keep reaching the model behind `link`.
    static bool QueriesReach(Rig& rig, LinkKind link) {
        const auto before = ModelOf(rig, link).Counters().identityQueries;
        return Eventually(
            [&] { return ModelOf(rig, link).Counters().identityQueries >= before + 3; });
    }
    // Starts the controller with the first link alone up and waits for the device.
    void StartWithFirst(Rig& rig) {
        Down(rig, Second());
        rig.StartController();
        ASSERT_TRUE(rig.WaitPresent());
        EXPECT_EQ(rig.Device().m_bUseSocket.load(), UseSocket(First()));
    }
    std::vector<std::int32_t> LinkNotices(Rig& rig) {
        std::vector<std::int32_t> values;
        for (const Notice& n : rig.Notices().Slot(GLOBAL_SLOT)) {
            if (n.code == NOTIFY_LINK) {
                values.push_back(n.value);
            }
        }
        return values;
    }
};

std::string OrderName(const ::testing::TestParamInfo<Order>& info) {
    return info.param == Order::HidFirst ? "HidFirst" : "SocketFirst";
}

// The link flag is set while either link is up and is notified only when that changes; the
// link that came up last carries the commands, and the other one takes over when it is lost.
TEST_P(BothLinks, FlagIsEitherLinkAndTheOtherLinkTakesOver) {
    Rig rig(Setup(false));
    StartWithFirst(rig);
    CDeviceBase& d = rig.Device();

    // The second link comes up: it carries the commands; nothing is notified.
    Up(rig, Second());
    ASSERT_TRUE(Eventually([&] { return d.m_bUseSocket.load() == UseSocket(Second()); }));
    EXPECT_TRUE(QueriesReach(rig, Second()));

    // The first link, which does not carry the commands, is lost: nothing changes.
    Down(rig, First());
    ASSERT_TRUE(Eventually([&] { return !IsUp(rig, First()); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.m_bLinkPresent.load(), 1);
    EXPECT_EQ(d.m_bUseSocket.load(), UseSocket(Second()));
    EXPECT_TRUE(QueriesReach(rig, Second()));

    // It comes back and carries the commands again, having come up last.
    Up(rig, First());
    ASSERT_TRUE(Eventually([&] { return d.m_bUseSocket.load() == UseSocket(First()); }));
    EXPECT_TRUE(QueriesReach(rig, First()));

    // The carrying link is lost while the other is up: the other one carries the commands, the
    // lamp stays and the device stays present.
    Down(rig, First());
    ASSERT_TRUE(Eventually([&] { return d.m_bUseSocket.load() == UseSocket(Second()); }));
    EXPECT_TRUE(QueriesReach(rig, Second()));
    EXPECT_EQ(d.m_bLinkPresent.load(), 1);
    EXPECT_EQ(d.m_bDevicePresent.load(), 1);
    EXPECT_EQ(LinkNotices(rig), std::vector<std::int32_t>{1});
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 0, GLOBAL_SLOT), 0);

    // The last link is lost: now the flag goes to 0, once, and the device with it.
    Down(rig, Second());
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    EXPECT_EQ(d.m_bLinkPresent.load(), 0);
    EXPECT_EQ(LinkNotices(rig), (std::vector<std::int32_t>{1, 0}));
}

// A link that comes up while a job runs takes over the commands only when the job has ended:
// the whole job goes to one device.
TEST_P(BothLinks, LinkThatComesUpDuringAJobTakesOverAfterIt) {
    Rig rig(Setup(true));
    StartWithFirst(rig);
    CDeviceBase& d = rig.Device();
    const auto block = MakeTestBlock(41);
    RequestPrefix(rig.Worker(), *block, 1024);
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_JOB_START, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    Up(rig, Second());
    ASSERT_TRUE(Eventually([&] { return IsUp(rig, Second()); }));
    EXPECT_EQ(d.m_bUseSocket.load(), UseSocket(First())) << "taken over in the middle of a job";

    ASSERT_EQ(rig.WaitJobEnd(0), 1)
        << "status reads " << ModelOf(rig, First()).Counters().statusReads << ", chunk writes "
        << ModelOf(rig, First()).Counters().chunkWrites << ", chunk reads "
        << ModelOf(rig, First()).Counters().chunkReads << ", erases "
        << ModelOf(rig, First()).Counters().erases;
    const auto first = ModelOf(rig, First()).Counters();
    const auto second = ModelOf(rig, Second()).Counters();
    EXPECT_EQ(first.chunkWrites, 32u);
    EXPECT_EQ(first.chunkReads, 32u);
    EXPECT_EQ(first.finishes, 1u);
    EXPECT_EQ(second.statusReads + second.addressSets + second.erases + second.chunkWrites +
                  second.chunkReads + second.finishes,
              0u)
        << "a packet of the job went to the other link";
    // Then the link that came up last carries the commands.
    ASSERT_TRUE(Eventually([&] { return d.m_bUseSocket.load() == UseSocket(Second()); }));
    EXPECT_TRUE(QueriesReach(rig, Second()));
    EXPECT_EQ(LinkNotices(rig), std::vector<std::int32_t>{1});
}

// The carrying link is lost in the middle of a job while the other one is up: the job fails
// as on any loss, sends nothing to the other link, and the other link carries the commands
// from then on; the next job is written through it.
TEST_P(BothLinks, CarryingLinkLostDuringAJob) {
    Rig rig(Setup(true));
    StartWithFirst(rig);
    CDeviceBase& d = rig.Device();
    Up(rig, Second());
    ASSERT_TRUE(Eventually([&] { return d.m_bUseSocket.load() == UseSocket(Second()); }));

    const auto block = MakeTestBlock(42);
    RequestPrefix(rig.Worker(), *block, 2048);
    ASSERT_TRUE(
        Eventually([&] { return ModelOf(rig, Second()).Counters().chunkWrites >= 8; }, JOB_LIMIT));
    Down(rig, Second());
    ASSERT_EQ(rig.WaitJobEnd(0), 0);
    EXPECT_LT(ModelOf(rig, Second()).Counters().chunkReads, 64u);
    const auto first = ModelOf(rig, First()).Counters();
    EXPECT_EQ(first.statusReads + first.addressSets + first.erases + first.chunkWrites +
                  first.chunkReads + first.finishes,
              0u)
        << "the rest of the job went to the other link";
    // The job may fail on its packets before the link's own thread has seen the loss.
    ASSERT_TRUE(Eventually([&] { return d.m_bUseSocket.load() == UseSocket(First()); }));
    EXPECT_EQ(d.m_bLinkPresent.load(), 1);
    EXPECT_TRUE(QueriesReach(rig, First()));
    EXPECT_EQ(LinkNotices(rig), std::vector<std::int32_t>{1});
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 0, GLOBAL_SLOT), 0);

    const auto next = MakeTestBlock(43);
    RequestPrefix(rig.Worker(), *next, 1024);
    ASSERT_EQ(rig.WaitJobEnd(1), 1);
    const auto storage = ModelOf(rig, First()).Storage();
    EXPECT_TRUE(std::equal(next->bytes, next->bytes + 1024, storage.begin()));
}

INSTANTIATE_TEST_SUITE_P(Orders, BothLinks, ::testing::Values(Order::HidFirst, Order::SocketFirst),
                         OrderName);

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
        Recorder recorder;  // outlives the controller, whose threads report to it to the end
        CDeviceBase device(platform, 0);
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
