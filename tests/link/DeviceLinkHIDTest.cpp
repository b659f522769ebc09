/*
 * Drives CDeviceLinkHID through RecordingHidLink, which records each link change the reader thread
 * reports. The devices are ScriptedHidDevice instances on a SimHidPlatform, and tests script their
 * polls, statuses and replies. StartHidLink starts a reader that searches for a matching device
 * and polls it. The reader reports up (state 1) when a poll answer is in range, and lost (state 0)
 * when a poll fails or the device goes. HidSend and HidReceive each send one 36-byte request
 * report and read status replies, and they wait while a poll runs. Tests cover request bytes, the
 * status-to-result mapping, argument checks, loss and retry, and teardown at each stage.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LinkTestLimits.h"
#include "ScriptedHidDevice.h"
#include "link/DeviceLinkHID.h"
#include "link/SimHidPlatform.h"

namespace {

using namespace std::chrono_literals;
using kestro::CDeviceLinkHID;
using kestro::SimHidPlatform;
using kestro::test::Bytes;
using kestro::test::FinishesInTime;
using kestro::test::kAddress;
using kestro::test::kHang;
using kestro::test::ScriptedHidDevice;
using kestro::test::StatusReply;
using LinkEvent = std::pair<int, int>;

// A link that records its reports, as the controller would receive them.
class RecordingHidLink : public CDeviceLinkHID {
public:
    explicit RecordingHidLink(kestro::IHidPlatform& platform) : CDeviceLinkHID(platform) {}
    // Stops the reader while this class's recording members still exist. The base destructor runs
    // only after they are destroyed, and the reader calls OnLinkChange, which uses them.
    ~RecordingHidLink() override { TeardownHidLink(); }

    // Runs on the reader thread. SetLossDelay can slow a loss report, and that sleep happens
    // before the recording mutex is taken. Each up report records whether m_hLinkLock.Count() is
    // zero at that moment, and HidPollAnswers expects it to be.
    void OnLinkChange(std::int32_t state, std::int32_t linkKind) override {
        if (state == 0 && m_lossDelayMs.load() > 0) {
            // A slow observer of the loss.
            std::this_thread::sleep_for(std::chrono::milliseconds(m_lossDelayMs.load()));
        }
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(state, linkKind);
        if (state == 1) {
            m_lockHeldAtUp.push_back(m_hLinkLock.Count() == 0);
        }
        // Wakes WaitEvents, which checks the event count again under the mutex.
        m_cv.notify_all();
    }
    // Waits up to kHang until at least n events have been recorded in total, counting earlier
    // ones; returns false on timeout.
    bool WaitEvents(std::size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kHang, [&] { return m_events.size() >= n; });
    }
    std::vector<LinkEvent> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<bool> LockHeldAtUp() {
        std::lock_guard lock(m_mutex);
        return m_lockHeldAtUp;
    }
    // Reads the base's m_hid directly, so tests can see whether a handle is still open after a
    // loss or a teardown.
    bool DeviceOpen() const { return m_hid.IsOpen(); }
    void SetLossDelay(std::chrono::milliseconds d) { m_lossDelayMs = static_cast<int>(d.count()); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LinkEvent> m_events;
    std::vector<bool> m_lockHeldAtUp;
    // Atomic because the test thread sets it while the reader thread reads it.
    std::atomic<int> m_lossDelayMs{0};
};

class HidLinkTest : public ::testing::Test {
protected:
    void PlugDevice() {
        device = std::make_shared<ScriptedHidDevice>();
        // Keeps the slot so a test can unplug this device later.
        slot = sim.Plug(device);
    }
    // Plugs the device, starts the reader and waits for the link to come up.
    void BringUp() {
        PlugDevice();
        ASSERT_TRUE(link.StartHidLink());
        ASSERT_TRUE(link.WaitEvents(1));
        ASSERT_EQ(link.Events()[0], LinkEvent(1, 0));
        ASSERT_TRUE(link.IsHidLinkUp());
        // Clears the device's record of the bring-up, so later checks see only the test's own
        // exchanges.
        device->ClearRecord();
    }

    SimHidPlatform sim;
    // Declared after sim, so the link is built after the simulator it uses and destroyed before
    // it.
    RecordingHidLink link{sim};
    std::shared_ptr<ScriptedHidDevice> device;
    int slot = -1;
};

// --- request packets -------------------------------------------------------------------------

struct PacketCase {
    std::string name;
    bool write;
    std::uint8_t command;
    Bytes payload;  // a write's data; for a read only its size counts
    Bytes head;     // expected report bytes from byte 0; the rest of the 36 bytes are zero
};

void PrintTo(const PacketCase& c, std::ostream* os) {
    *os << c.name;
}

class HidRequestBytes : public HidLinkTest, public ::testing::WithParamInterface<PacketCase> {};

// Each call must send exactly one 36-byte output report. In the cases below, byte 0 is report ID
// 2, and byte 2 is 0x80 for a write plus the command's low four bits times eight. Byte 3 is the
// length minus one, and a write's data follows from byte 4. For example, a 5-byte write with
// command 1 gives 0x80 + 8 = 0x88 and 0x04.
TEST_P(HidRequestBytes, OneOutputReportWithTheRequest) {
    const PacketCase& c = GetParam();
    BringUp();
    Bytes dest(c.payload.size());
    const std::uint32_t length = static_cast<std::uint32_t>(c.payload.size());
    // The last HidSend argument is the pause between request and reply in milliseconds, as the
    // teardown test's 200 shows.
    const std::uint8_t result = c.write
                                    ? link.HidSend(c.command, kAddress, length, c.payload.data(), 3)
                                    : link.HidReceive(c.command, dest.data(), kAddress, length);
    EXPECT_EQ(result, CDeviceLinkHID::HID_OK);
    const auto outputs = device->Outputs();
    ASSERT_EQ(outputs.size(), 1u);
    Bytes expected = c.head;
    // Pads the expected head with zeros to the full report length.
    expected.resize(36, 0);
    EXPECT_EQ(outputs[0], expected);
}

// Bytes 0xC0, 0xC1 and so on, so a write's data stands apart from the header bytes in the report.
Bytes Counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(0xC0 + i);
    }
    return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The last case passes command 0x1F and gets 0x78, as command 0x0F would: only the low four bits
// are used, and 0x0F times 8 is 0x78.
INSTANTIATE_TEST_SUITE_P(
    Examples, HidRequestBytes,
    ::testing::Values(
        PacketCase{"ReadElevenCommandOne", false, 1, Bytes(11), {0x02, 0x1F, 0x08, 0x0A}},
        PacketCase{"WriteThirtyTwoCommandFour", true, 4, Counting(32),
                   Concat({0x02, 0x1F, 0xA0, 0x1F}, Counting(32))},
        PacketCase{"IdentityRequest", true, 0, {0x04, 0xFB}, {0x02, 0x1F, 0x80, 0x01, 0x04, 0xFB}},
        PacketCase{"SetAddress1312",
                   true,
                   1,
                   {0x03, 0xFC, 0x20, 0x05, 0x00},
                   {0x02, 0x1F, 0x88, 0x04, 0x03, 0xFC, 0x20, 0x05, 0x00}},
        PacketCase{
            "CommandUsesOnlyItsLowFourBits", false, 0x1F, Bytes(1), {0x02, 0x1F, 0x78, 0x00}}),
    [](const auto& info) { return info.param.name; });

// --- the status table ------------------------------------------------------------------------

struct StatusCase {
    std::string name;
    bool write;
    // The status the device puts in each successive reply, one per read.
    std::vector<std::uint8_t> statuses;
    std::uint8_t result;
    // requests counts the output reports sent; reads counts the replies read.
    int requests;
    int reads;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class HidStatusTable : public HidLinkTest, public ::testing::WithParamInterface<StatusCase> {};

// The link keeps reading replies until a status ends the exchange; dest keeps its 0x5A bytes
// whenever a read fails.
TEST_P(HidStatusTable, ResultRequestsAndReads) {
    const StatusCase& c = GetParam();
    BringUp();
    device->ScriptStatuses(c.statuses);
    const Bytes data = {0x11, 0x22};
    Bytes dest = {0x5A, 0x5A};
    const std::uint8_t result = c.write ? link.HidSend(3, kAddress, 2, data.data(), 0)
                                        : link.HidReceive(3, dest.data(), kAddress, 2);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(static_cast<int>(device->Outputs().size()), c.requests);
    EXPECT_EQ(device->ReplyReads(), c.reads);
    if (!c.write && c.result != CDeviceLinkHID::HID_OK) {
        EXPECT_EQ(dest, (Bytes{0x5A, 0x5A})) << "dest is left as it was on failure";
    }
    const auto outputs = device->Outputs();
    if (c.requests == 2 && outputs.size() == 2) {
        EXPECT_EQ(outputs[0], outputs[1]) << "a resend repeats the request";
    }
}

// Status 2 ends with result 0. Status 1 means read again, and busy replies count over the whole
// exchange, so the seventh gives 2. ExtraReadsCountedOverTheResend shows this: three busy, a
// resend and four busy make eight reads. Status 4 resends once, and a second 4 gives 3. Status 3
// gives 5 and status 5 gives 4. The other statuses tried (0, 9 and 255) give 2, or 3 after a
// resend.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HidStatusTable,
    ::testing::Values(
        StatusCase{"BusySevenTimes", false, {1, 1, 1, 1, 1, 1, 1}, 2, 1, 7},
        StatusCase{"BusySixTimesThenDone", false, {1, 1, 1, 1, 1, 1, 2}, 0, 1, 7},
        StatusCase{"ResendThenDone", false, {4, 2}, 0, 2, 2},
        StatusCase{"ResendThenDoneWrite", true, {4, 2}, 0, 2, 2},
        StatusCase{"ResendTwice", false, {4, 4}, 3, 2, 2},
        StatusCase{"ExtraReadsCountedOverTheResend", true, {1, 1, 1, 4, 1, 1, 1, 1}, 2, 2, 8},
        StatusCase{"Status3", false, {3}, 5, 1, 1}, StatusCase{"Status5", true, {5}, 4, 1, 1},
        StatusCase{"Status0", false, {0}, 2, 1, 1}, StatusCase{"Status9", true, {9}, 2, 1, 1},
        StatusCase{"Status9AfterAResend", false, {4, 9}, 3, 2, 2},
        StatusCase{"Status255", false, {255}, 2, 1, 1}),
    [](const auto& info) { return info.param.name; });

// With a status-2 reply, dest receives the reply from byte 2 onward, but only as many bytes as
// asked: 0xAB and 0xCD, not 0xEF. The reply is read as input report 3.
TEST_F(HidLinkTest, ReadCopiesReplyBytesTwoOnward) {
    BringUp();
    device->Script({StatusReply(2, {0xAB, 0xCD, 0xEF})});
    Bytes dest = {0, 0};
    EXPECT_EQ(link.HidReceive(5, dest.data(), kAddress, 2), CDeviceLinkHID::HID_OK);
    EXPECT_EQ(dest, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(device->RequestedIds(), (std::vector<std::uint8_t>{3}));
}

// Lengths 0 and 33 are rejected, while 1 and 32 pass in the packet cases; a null buffer is
// rejected too. These checks come before anything is sent.
TEST_F(HidLinkTest, WrongArgumentsWriteNothing) {
    BringUp();
    Bytes buffer(40, 0);
    for (std::uint32_t length : {0u, 33u}) {
        EXPECT_EQ(link.HidReceive(1, buffer.data(), kAddress, length),
                  CDeviceLinkHID::HID_BAD_ARGUMENT);
        EXPECT_EQ(link.HidSend(1, kAddress, length, buffer.data(), 0),
                  CDeviceLinkHID::HID_BAD_ARGUMENT);
    }
    EXPECT_EQ(link.HidReceive(1, nullptr, kAddress, 2), CDeviceLinkHID::HID_BAD_ARGUMENT);
    EXPECT_EQ(link.HidSend(1, kAddress, 2, nullptr, 0), CDeviceLinkHID::HID_BAD_ARGUMENT);
    EXPECT_TRUE(device->Outputs().empty());
}

// A refused request write or reply read ends the exchange with HID_LINK_DOWN. The link stays up
// and the lock is released, so the next exchange succeeds.
TEST_F(HidLinkTest, FailedReportsGiveOne) {
    BringUp();
    Bytes dest(4, 0);
    device->SetRefuseWrites(true);
    EXPECT_EQ(link.HidReceive(1, dest.data(), kAddress, 4), CDeviceLinkHID::HID_LINK_DOWN);
    device->SetRefuseWrites(false);
    device->SetRefuseReads(true);
    EXPECT_EQ(link.HidSend(1, kAddress, 4, dest.data(), 0), CDeviceLinkHID::HID_LINK_DOWN);
    device->SetRefuseReads(false);
    EXPECT_TRUE(link.IsHidLinkUp()) << "an exchange does not mark the link down";
    EXPECT_EQ(link.HidSend(1, kAddress, 4, dest.data(), 0), CDeviceLinkHID::HID_OK)
        << "the lock was given back";
}

// Exchanges fail without touching the device before StartHidLink and while polls are answered out
// of range. WaitPolls(2) shows the reader is running and polling the open device.
TEST_F(HidLinkTest, LinkDownSendsNothing) {
    Bytes dest(2, 0);
    EXPECT_EQ(link.HidReceive(1, dest.data(), kAddress, 2), CDeviceLinkHID::HID_LINK_DOWN);
    PlugDevice();
    device->SetPollAnswer(0x0000);  // open, but not answering in range
    ASSERT_TRUE(link.StartHidLink());
    ASSERT_TRUE(device->WaitPolls(2));
    EXPECT_EQ(link.HidReceive(1, dest.data(), kAddress, 2), CDeviceLinkHID::HID_LINK_DOWN);
    EXPECT_EQ(link.HidSend(1, kAddress, 2, dest.data(), 0), CDeviceLinkHID::HID_LINK_DOWN);
    EXPECT_TRUE(device->Outputs().empty());
}

// --- the reader thread -----------------------------------------------------------------------

struct PollCase {
    std::string name;
    std::uint16_t answer;
    // Whether this answer should bring the link up.
    bool up;
};

void PrintTo(const PollCase& c, std::ostream* os) {
    *os << c.name;
}

class HidPollAnswers : public HidLinkTest, public ::testing::WithParamInterface<PollCase> {};

// The range 0x0100 to 0x0200 includes both ends: 0x0100, 0x01FF and 0x0200 come up, 0x00FF and
// 0x0201 do not. Waiting for three polls shows the reader keeps polling without reporting up a
// second time.
TEST_P(HidPollAnswers, OnlyAnswersFrom0100To0200BringTheLinkUp) {
    const PollCase& c = GetParam();
    PlugDevice();
    device->SetPollAnswer(c.answer);
    ASSERT_TRUE(link.StartHidLink());
    if (c.up) {
        ASSERT_TRUE(link.WaitEvents(1));
        EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 0}}));
        EXPECT_TRUE(link.IsHidLinkUp());
        EXPECT_EQ(link.LockHeldAtUp(), std::vector<bool>{true})
            << "the link-up report is made under the link lock";
    }
    ASSERT_TRUE(device->WaitPolls(3)) << "polling goes on";
    EXPECT_EQ(link.IsHidLinkUp(), c.up);
    EXPECT_EQ(link.Events().size(), c.up ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HidPollAnswers,
    ::testing::Values(PollCase{"Answer0100", 0x0100, true}, PollCase{"Answer01FF", 0x01FF, true},
                      PollCase{"Answer0200", 0x0200, true}, PollCase{"Answer0201", 0x0201, false},
                      PollCase{"Answer00FF", 0x00FF, false}, PollCase{"Answer0300", 0x0300, false}),
    [](const auto& info) { return info.param.name; });

// Of two devices with the default identifiers, the later one in plug order is opened and the first
// is never polled; the device with another product between them is ignored.
TEST_F(HidLinkTest, TheLastMatchingDeviceIsTaken) {
    auto first = std::make_shared<ScriptedHidDevice>();
    sim.Plug(first);
    sim.Plug(std::make_shared<ScriptedHidDevice>(kestro::HidAttributes{0x16C0, 0x0001}));
    PlugDevice();
    ASSERT_TRUE(link.StartHidLink());
    ASSERT_TRUE(link.WaitEvents(1));
    const Bytes data = {7};
    EXPECT_EQ(link.HidSend(1, kAddress, 1, data.data(), 0), CDeviceLinkHID::HID_OK);
    EXPECT_EQ(device->Outputs().size(), 1u);
    EXPECT_TRUE(first->Outputs().empty());
    EXPECT_EQ(first->Polls(), 0);
}

// A loss is reported once per unplug, not again on each empty search, and the handle is closed.
// Replugging brings exactly one new up event, and exchanges work again.
TEST_F(HidLinkTest, UnplugAndReplugReportOnceEach) {
    BringUp();
    sim.Unplug(slot);
    ASSERT_TRUE(link.WaitEvents(2));
    EXPECT_FALSE(link.IsHidLinkUp());
    std::this_thread::sleep_for(350ms);  // several searches with nothing to find
    EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 0}, {0, 0}}));
    EXPECT_FALSE(link.DeviceOpen());

    PlugDevice();
    ASSERT_TRUE(link.WaitEvents(3));
    // Polls on the new device show the reader is using it.
    ASSERT_TRUE(device->WaitPolls(3));
    EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 0}, {0, 0}, {1, 0}}));
    Bytes dest(2);
    EXPECT_EQ(link.HidReceive(1, dest.data(), kAddress, 2), CDeviceLinkHID::HID_OK);
}

// Failing polls make the link report a loss and close its handle; once polls succeed again, it
// comes back up. More than one loss may come first, so only the first and last events are fixed,
// and each one between them must be a loss.
TEST_F(HidLinkTest, FailedPollClosesAndTheDeviceIsFoundAgain) {
    BringUp();
    device->SetFailPolls(true);
    ASSERT_TRUE(link.WaitEvents(2));
    device->SetFailPolls(false);
    // Found again only if the handle was closed: the simulated platform refuses a second open
    // of a device that is still open.
    // Look before waiting: the link may already be back up by the time the polls succeed again.
    std::vector<LinkEvent> events = link.Events();
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (events.back() != LinkEvent(1, 0) && std::chrono::steady_clock::now() < deadline) {
        link.WaitEvents(events.size() + 1);
        events = link.Events();
    }
    ASSERT_EQ(events.back(), LinkEvent(1, 0));
    EXPECT_EQ(events.front(), LinkEvent(1, 0));
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i], LinkEvent(0, 0)) << "event " << i;
    }
}

// Answer 0x0300 never brings the link up, yet failed polls still report losses, at least two of
// them here.
TEST_F(HidLinkTest, LossIsReportedAlsoWhenTheLinkNeverCameUp) {
    PlugDevice();
    device->SetPollAnswer(0x0300);
    device->SetFailPolls(true);
    ASSERT_TRUE(link.StartHidLink());
    ASSERT_TRUE(link.WaitEvents(2));
    for (const auto& e : link.Events()) {
        EXPECT_EQ(e, LinkEvent(0, 0));
    }
}

// A device that opens but fails every poll (no input report, a kernel without GET_REPORT):
// after each loss the reader pauses before it searches again, so it opens the device about ten
// times a second and uses next to no processor time instead of spinning.
TEST_F(HidLinkTest, DeviceThatFailsEveryPollIsRetriedAboutTenTimesASecond) {
    PlugDevice();
    device->SetFailPolls(true);
    ASSERT_TRUE(link.StartHidLink());
    ASSERT_TRUE(link.WaitEvents(1));  // the first loss: the loop is running

    const std::uint64_t opensBefore = sim.OpenCount();
    const int pollsBefore = device->Polls();
    std::this_thread::sleep_for(1s);
    const int polls = device->Polls() - pollsBefore;
    const std::uint64_t opens = sim.OpenCount() - opensBefore;

    // One pass: the device is opened to be listed and opened again to be kept, polled once,
    // and lost. 100 ms apart, that is about ten passes a second; a spinning reader makes
    // thousands, whatever the machine's load.
    EXPECT_GE(polls, 3) << "the reader goes on looking for the device";
    EXPECT_LE(polls, 15);
    EXPECT_LE(opens, 2u * 15u);
    for (const auto& e : link.Events()) {
        EXPECT_EQ(e, LinkEvent(0, 0));
    }
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownHidLink(); }))
        << "the pause after a loss ends at the teardown";
}

// The held poll makes an exchange started meanwhile wait without sending anything. Once the poll
// is released, the exchange runs whole: W for the request, then R and R for the busy reply and the
// done reply.
TEST_F(HidLinkTest, ExchangeDuringAPollWaitsAndRunsWhole) {
    BringUp();
    device->HoldNextPoll();
    ASSERT_TRUE(device->WaitPollHeld());
    device->ClearRecord();
    device->ScriptStatuses({1, 2});
    auto exchange = std::async(std::launch::async, [&] {
        Bytes dest(2);
        return link.HidReceive(2, dest.data(), kAddress, 2);
    });
    EXPECT_EQ(exchange.wait_for(50ms), std::future_status::timeout)
        << "the exchange waits for the poll to end";
    EXPECT_EQ(device->Events(), "") << "nothing of the exchange reached the device";
    device->ReleasePoll();
    ASSERT_EQ(exchange.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(exchange.get(), CDeviceLinkHID::HID_OK);
    // Request, first reply, the extra read, and no poll in between.
    EXPECT_EQ(device->Events().substr(0, 3), "WRR");
}

// As in the test above, but the released poll fails. The waiting exchange returns HID_LINK_DOWN,
// and the loss is still reported as the second event after the up.
TEST_F(HidLinkTest, ExchangeWaitingWhileThePollFailsSendsNothing) {
    BringUp();
    device->HoldNextPoll();
    ASSERT_TRUE(device->WaitPollHeld());
    device->ClearRecord();
    auto exchange = std::async(std::launch::async, [&] {
        Bytes dest(2);
        return link.HidReceive(2, dest.data(), kAddress, 2);
    });
    EXPECT_EQ(exchange.wait_for(50ms), std::future_status::timeout);
    // The loss report is slow, so the waiting exchange gets the lock before the device is
    // closed: it must still send nothing.
    link.SetLossDelay(100ms);
    device->SetFailPolls(true);
    device->ReleasePoll();
    ASSERT_EQ(exchange.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(exchange.get(), CDeviceLinkHID::HID_LINK_DOWN);
    EXPECT_TRUE(device->Outputs().empty()) << "nothing sent after the failed poll";
    ASSERT_TRUE(link.WaitEvents(2));
    EXPECT_EQ(link.Events()[1], LinkEvent(0, 0));
}

// --- teardown --------------------------------------------------------------------------------

TEST_F(HidLinkTest, TeardownWhileSearching) {
    // No device is plugged, so the reader is still searching at teardown. Teardown must end that
    // search promptly, report nothing, and keep StartHidLink from starting a thread again.
    ASSERT_TRUE(link.StartHidLink());
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownHidLink(); }));
    EXPECT_TRUE(link.Events().empty());
    EXPECT_FALSE(link.StartHidLink()) << "a torn-down link starts no thread";
}

// The device is open but never answers in range, so the link is not up; teardown closes it without
// a loss report.
TEST_F(HidLinkTest, TeardownWhileOpenAndNotAnswering) {
    PlugDevice();
    device->SetPollAnswer(0x0000);
    ASSERT_TRUE(link.StartHidLink());
    ASSERT_TRUE(device->WaitPolls(1));
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownHidLink(); }));
    EXPECT_TRUE(link.Events().empty()) << "the loss caused by the teardown reaches no one";
    EXPECT_FALSE(link.DeviceOpen());
}

// Teardown from the up state closes the handle but reports no loss. Opening the same path through
// the simulator then succeeds, which the simulator refuses while another handle is still open.
TEST_F(HidLinkTest, TeardownWhileUpClosesTheDeviceAndReportsNothing) {
    BringUp();
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownHidLink(); }));
    EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 0}}));
    EXPECT_FALSE(link.DeviceOpen());
    EXPECT_FALSE(link.IsHidLinkUp());
    std::string path;
    ASSERT_TRUE(sim.InterfacePath(0, path));
    const kestro::HidHandle h = sim.Open(path);
    EXPECT_NE(h, kestro::INVALID_HID_HANDLE) << "the link's handle was closed";
    sim.Close(h);
    Bytes dest(2);
    EXPECT_EQ(link.HidReceive(1, dest.data(), kAddress, 2), CDeviceLinkHID::HID_LINK_DOWN);
    link.TeardownHidLink();  // a second teardown does nothing
}

// Teardown starts while an exchange sits in its 200 ms pause between request and reply. The
// exchange still returns HID_OK, so the close did not cut into it.
TEST_F(HidLinkTest, TeardownDuringAnExchangeLetsItFinish) {
    BringUp();
    const Bytes data = {1, 2, 3};
    auto exchange = std::async(std::launch::async, [&] {
        return link.HidSend(1, kAddress, 3, data.data(), 200);  // 200 ms between request and reply
    });
    // Waits until the request is out, so teardown starts in the middle of the exchange.
    while (device->Outputs().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownHidLink(); }));
    ASSERT_EQ(exchange.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(exchange.get(), CDeviceLinkHID::HID_OK) << "the exchange ran whole before the close";
    EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 0}}));
}

// Two threads keep exchanging while teardown runs. Each result must be HID_OK or HID_LINK_DOWN,
// and equal counts of requests and reply reads show that no request went out without its reply
// being read.
TEST_F(HidLinkTest, ExchangesRacingTheTeardownNeverUseAClosedHandle) {
    BringUp();
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&] {
            Bytes dest(8);
            while (!stop.load()) {
                const std::uint8_t r = link.HidReceive(1, dest.data(), kAddress, 8);
                EXPECT_TRUE(r == CDeviceLinkHID::HID_OK || r == CDeviceLinkHID::HID_LINK_DOWN);
            }
        });
    }
    // Lets the workers run some exchanges before the teardown.
    std::this_thread::sleep_for(40ms);
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownHidLink(); }));
    // Set only after teardown, so the workers also call in after the link is down.
    stop = true;
    for (auto& w : workers) {
        w.join();
    }
    // Every request that went out got its reply read on an open handle.
    EXPECT_EQ(device->Outputs().size(), static_cast<std::size_t>(device->ReplyReads()));
}

}  // namespace
