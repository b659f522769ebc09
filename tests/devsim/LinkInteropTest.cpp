// The tool's own links against the emulated device: the socket link exchange by exchange, and
// the HID link with the device's busy and resend answers at their limits.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "DevSimClients.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "devsim/TcpFrontEnd.h"
#include "link/DeviceLinkHID.h"
#include "link/DeviceLinkSocket.h"
#include "link/SimHidPlatform.h"

namespace kestro::devsim {
namespace {

using test::Bytes;
using namespace std::chrono_literals;

// Waits for a condition; false after a generous time (a hang guard only).
template <typename F>
bool WaitFor(F condition) {
    // The 10 s deadline only stops a hung test; polling every 5 ms lets a condition that comes
    // true quickly end the wait almost at once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The query is the opcode followed by its bitwise complement (XOR with 0xFF), sent together as one
// two-byte control payload.
const std::uint8_t IDENTITY_QUERY_BYTES[2] = {OP_IDENTITY, OP_IDENTITY ^ 0xFF};
// The seven bytes a default DeviceModel answers to the identity query; both the socket test and
// the HID cases compare against them.
const Bytes DEFAULT_IDENTITY = {0x00, 0x03, 0x04, 0x00, 0x81, 0x02, 0x03};

TEST(LinkInterop, SocketLinkWritesAndReadsTheStorage) {
    DeviceModel model;
    // Port 0 lets the system pick a free port; the link then connects to whatever Port() reports.
    TcpFrontEnd tcp(model, 0);
    ASSERT_TRUE(tcp.Start());
    CDeviceLinkSocket link(tcp.Port());
    ASSERT_TRUE(link.StartSocketLink());
    // No exchange starts until the link reports a connection, so the first send does not race the
    // connect.
    ASSERT_TRUE(WaitFor([&] { return link.IsConnected(); }));

    // Every step once: each reply belongs to its own request.
    auto send = [&](std::uint8_t code, const std::uint8_t* data, std::uint32_t n) {
        // Success is counted only when SocketSend returns 1; the fault case below expects 0 from
        // the same call.
        return link.SocketSend(DEVICE_ADDRESS, code, n, data) == 1;
    };
    auto receive = [&](std::uint8_t code, std::uint32_t n) {
        Bytes got(n);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void; the buffer is returned either way, so the caller's comparison reports
        // the mismatch.
        EXPECT_EQ(link.SocketReceive(DEVICE_ADDRESS, code, n, got.data()), 1);
        return got;
    };

    ASSERT_TRUE(send(CMDCODE_CONTROL, IDENTITY_QUERY_BYTES, 2));
    EXPECT_EQ(receive(CMDCODE_CONTROL, 7), DEFAULT_IDENTITY);

    // The five-byte address payload goes out with CMDCODE_STORAGE and makes 0x200 the target of
    // the data write that follows.
    const Bytes address = test::SetAddressPayload(0x200);
    Bytes chunk(32);
    for (int i = 0; i < 32; ++i) {
        chunk[i] = static_cast<std::uint8_t>(i * 5);
    }
    ASSERT_TRUE(send(CMDCODE_STORAGE, address.data(), 5));
    ASSERT_TRUE(send(CMDCODE_DATA, chunk.data(), 32));
    EXPECT_EQ(receive(CMDCODE_DATA, 32), chunk);
    // Comparing the model's storage directly at 0x200 shows the chunk landed where the address
    // command pointed, not only that the link read back what it sent.
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), model.Storage().begin() + 0x200));

    // The wrong start mark makes every exchange fail.
    DeviceFaults f;
    f.wrongStartMark = true;
    model.SetFaults(f);
    // The same identity send that worked above now returns 0, because the fault is set on the
    // model the link is still connected to.
    EXPECT_EQ(link.SocketSend(DEVICE_ADDRESS, CMDCODE_CONTROL, 2, IDENTITY_QUERY_BYTES), 0);
    link.TeardownSocketLink();
    tcp.Stop();
}

// One HID case: busy and resends go into the device's fault counters, status overrides the device
// status when set, and expected is what HidSend must return.
struct HidStatusCase {
    const char* name;
    std::uint32_t busy;
    std::uint32_t resends;
    std::optional<std::uint8_t> status;
    std::uint8_t expected;  // the HID link's result
};

class HidLinkInterop : public ::testing::TestWithParam<HidStatusCase> {};

TEST_P(HidLinkInterop, DeviceStatusGivesTheLinkResult) {
    DeviceModel model;
    SimHidPlatform platform;
    auto hid = std::make_shared<HidFrontEnd>(model);
    platform.Plug(hid);
    CDeviceLinkHID link(platform);
    ASSERT_TRUE(link.StartHidLink());
    ASSERT_TRUE(WaitFor([&] { return link.IsHidLinkUp(); }));

    DeviceFaults f;
    // All three fault fields are set after the link is up, so the handshake in StartHidLink runs
    // without them.
    f.hidBusyReplies = GetParam().busy;
    f.hidResendRequests = GetParam().resends;
    f.hidStatusOverride = GetParam().status;
    model.SetFaults(f);
    EXPECT_EQ(link.HidSend(CMDCODE_CONTROL, DEVICE_ADDRESS, 2, IDENTITY_QUERY_BYTES, 5),
              GetParam().expected);
    // The identity is read back only when the send was expected to succeed; failing cases stop
    // after checking the send result.
    if (GetParam().expected == CDeviceLinkHID::HID_OK) {
        Bytes id(7);
        EXPECT_EQ(link.HidReceive(CMDCODE_CONTROL, id.data(), DEVICE_ADDRESS, 7),
                  CDeviceLinkHID::HID_OK);
        EXPECT_EQ(id, DEFAULT_IDENTITY);
    }
    hid->Shutdown();
    link.TeardownHidLink();
}

// The cases sit at the limits. Six busy replies still give HID_OK while seven give HID_FAILED; one
// resend request is still HID_OK while two give HID_RESEND_AGAIN; overridden statuses 3 and 5 map
// to their own results. The lambda turns each case's name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HidLinkInterop,
    ::testing::Values(
        HidStatusCase{"Plain", 0, 0, std::nullopt, CDeviceLinkHID::HID_OK},
        HidStatusCase{"BusySixTimes", 6, 0, std::nullopt, CDeviceLinkHID::HID_OK},
        HidStatusCase{"BusySevenTimes", 7, 0, std::nullopt, CDeviceLinkHID::HID_FAILED},
        HidStatusCase{"OneResend", 0, 1, std::nullopt, CDeviceLinkHID::HID_OK},
        HidStatusCase{"TwoResends", 0, 2, std::nullopt, CDeviceLinkHID::HID_RESEND_AGAIN},
        HidStatusCase{"Status3", 0, 0, 3, CDeviceLinkHID::HID_STATUS_3},
        HidStatusCase{"Status5", 0, 0, 5, CDeviceLinkHID::HID_STATUS_5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkInterop, HidLinkSeesTheDroppedLinkAndComesBack) {
    DeviceModel model;
    DeviceFaults f;
    // With this fault the device drops the link after one chunk write; it is set before the front
    // end is plugged, so it holds from the first exchange.
    f.closeLinkAfterChunkWrites = 1;
    model.SetFaults(f);
    SimHidPlatform platform;
    auto hid = std::make_shared<HidFrontEnd>(model);
    platform.Plug(hid);
    CDeviceLinkHID link(platform);
    ASSERT_TRUE(link.StartHidLink());
    ASSERT_TRUE(WaitFor([&] { return link.IsHidLinkUp(); }));
    // The open count is taken once the link is up, so any later increase can only come from a
    // reopen.
    const std::uint64_t opensBefore = platform.OpenCount();

    const Bytes chunk(32, 0x5A);
    // The write itself still reports HID_OK; the dropped link only shows on the reader's next
    // poll.
    EXPECT_EQ(link.HidSend(CMDCODE_DATA, DEVICE_ADDRESS, 32, chunk.data(), 3),
              CDeviceLinkHID::HID_OK);
    // The reader's next poll fails; it closes the device, opens it again and is up again.
    ASSERT_TRUE(WaitFor([&] { return platform.OpenCount() > opensBefore && link.IsHidLinkUp(); }));
    Bytes back(32);
    // Reading the chunk after the reopen shows the device storage kept it across the dropped link.
    EXPECT_EQ(link.HidReceive(CMDCODE_DATA, back.data(), DEVICE_ADDRESS, 32),
              CDeviceLinkHID::HID_OK);
    EXPECT_EQ(back, chunk);
    hid->Shutdown();
    link.TeardownHidLink();
}

}  // namespace
}  // namespace kestro::devsim
