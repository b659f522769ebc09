#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LinkTestLimits.h"
#include "LoopbackServer.h"
#include "common/StopSignal.h"
#include "link/DeviceLinkSocket.h"

namespace {

using namespace std::chrono_literals;
using kestro::CDeviceLinkSocket;
using kestro::test::FinishesInTime;
using kestro::test::kAddress;
using kestro::test::kHang;
using kestro::test::LoopbackServer;
using Bytes = std::vector<std::uint8_t>;
using LinkEvent = std::pair<int, int>;

class RecordingSocketLink : public CDeviceLinkSocket {
public:
    explicit RecordingSocketLink(std::uint16_t port) : CDeviceLinkSocket(port) {}
    ~RecordingSocketLink() override { TeardownSocketLink(); }

    void OnLinkChange(std::int32_t state, std::int32_t linkKind) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(state, linkKind);
        m_cv.notify_all();
    }
    bool WaitEvents(std::size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kHang, [&] { return m_events.size() >= n; });
    }
    std::vector<LinkEvent> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Waits until the link thread has set its connected flag after the link-up report.
    bool WaitConnected() {
        const auto deadline = std::chrono::steady_clock::now() + kHang;
        while (!IsConnected()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LinkEvent> m_events;
};

class SocketLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server.Port(), 0);
        ASSERT_TRUE(link.StartSocketLink());
        ASSERT_TRUE(link.WaitEvents(1));
        ASSERT_TRUE(link.WaitConnected());
        // The link is connected once the handshake is done; the server may accept later.
        ASSERT_TRUE(server.WaitConnections(1));
    }

    LoopbackServer server;
    RecordingSocketLink link{server.Port()};
};

// --- frames ----------------------------------------------------------------------------------

struct FrameCase {
    std::string name;
    bool write;
    std::uint8_t command;
    Bytes payload;  // a write's data; for a read only its size counts
    Bytes frame;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class SocketFrames : public SocketLinkTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(SocketFrames, OneFrameInOneSend) {
    const FrameCase& c = GetParam();
    server.SetResponder([](const Bytes&) { return Bytes{0xFF, 0xFE, 0xFD, 0xFF, 0, 0}; });
    Bytes dest(c.payload.size());
    const auto length = static_cast<std::uint32_t>(c.payload.size());
    const std::int32_t result = c.write
                                    ? link.SocketSend(kAddress, c.command, length, c.payload.data())
                                    : link.SocketReceive(kAddress, c.command, length, dest.data());
    EXPECT_EQ(result, 1);
    ASSERT_EQ(server.Chunks().size(), 1u);
    EXPECT_EQ(server.Chunks()[0], c.frame);

    std::uint8_t built[CDeviceLinkSocket::FRAME_BUFFER_BYTES];
    ASSERT_EQ(CDeviceLinkSocket::BuildFrame(c.command, c.write, kAddress, length, c.payload.data(),
                                            built),
              c.frame.size());
    EXPECT_EQ(Bytes(built, built + c.frame.size()), c.frame);
}

Bytes Thirty2() {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(i);
    }
    return b;
}

Bytes Frame32() {
    Bytes f = {0xFF, 0xFE, 0xFD, 0xFA, 0x9F};  // write, command 4, length 32
    std::uint8_t check = 0xFA ^ 0x9F;
    for (auto b : Thirty2()) {
        f.push_back(b);
        check ^= b;
    }
    f.push_back(static_cast<std::uint8_t>(~check));
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SocketFrames,
    ::testing::Values(
        FrameCase{"ReadTwoCommandZero", false, 0, Bytes(2), {0xFF, 0xFE, 0xFD, 0xF8, 0x01, 0x06}},
        FrameCase{
            "ReadElevenCommandOne", false, 1, Bytes(11), {0xFF, 0xFE, 0xFD, 0xF8, 0x2A, 0x2D}},
        FrameCase{"WriteTwoBytes",
                  true,
                  0,
                  {0x01, 0x02},
                  {0xFF, 0xFE, 0xFD, 0xFA, 0x01, 0x01, 0x02, 0x07}},
        FrameCase{"IdentityRequest",
                  true,
                  0,
                  {0x04, 0xFB},
                  {0xFF, 0xFE, 0xFD, 0xFA, 0x01, 0x04, 0xFB, 0xFB}},
        FrameCase{"IdentityCommandOne",
                  true,
                  1,
                  {0x04, 0xFB},
                  {0xFF, 0xFE, 0xFD, 0xFA, 0x21, 0x04, 0xFB, 0xDB}},
        FrameCase{
            "CommandEightSetsBitZero", false, 8, Bytes(1), {0xFF, 0xFE, 0xFD, 0xF9, 0x00, 0x06}},
        FrameCase{"WriteThirtyTwo", true, 4, Thirty2(), Frame32()}),
    [](const auto& info) { return info.param.name; });

TEST(SocketFrame, LengthOutsideOneToThirtyTwoBuildsNothing) {
    std::uint8_t frame[CDeviceLinkSocket::FRAME_BUFFER_BYTES];
    const Bytes data(40, 0x55);
    EXPECT_EQ(CDeviceLinkSocket::BuildFrame(0, true, kAddress, 0, data.data(), frame), 0u);
    EXPECT_EQ(CDeviceLinkSocket::BuildFrame(0, true, kAddress, 33, data.data(), frame), 0u);
    EXPECT_EQ(CDeviceLinkSocket::BuildFrame(0, true, kAddress, 2, nullptr, frame), 0u);
    EXPECT_EQ(CDeviceLinkSocket::BuildFrame(0, false, kAddress, 32, nullptr, frame), 6u);
}

// --- replies ---------------------------------------------------------------------------------

struct ReplyCase {
    std::string name;
    bool write;
    std::uint32_t length;
    Bytes reply;  // empty: no reply at all
    std::int32_t result;
    Bytes dest;  // a read's dest after a success
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class SocketReplies : public SocketLinkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SocketReplies, ResultAndDest) {
    const ReplyCase& c = GetParam();
    // A full reply first, so that the receive buffer holds old bytes behind a short reply.
    server.SetResponder([](const Bytes&) {
        Bytes full = {0xFF, 0xFE, 0xFD};
        full.resize(3 + 32, 0x99);
        return full;
    });
    Bytes primer(32, 0);
    ASSERT_EQ(link.SocketReceive(kAddress, 2, 32, primer.data()), 1);
    EXPECT_EQ(primer, Bytes(32, 0x99));
    server.SetResponder([&](const Bytes&) { return c.reply; });
    const Bytes data(c.length, 0x33);
    Bytes dest(c.length, 0x5A);
    const std::int32_t result = c.write ? link.SocketSend(kAddress, 2, c.length, data.data())
                                        : link.SocketReceive(kAddress, 2, c.length, dest.data());
    EXPECT_EQ(result, c.result);
    if (!c.write && c.result == 1) {
        EXPECT_EQ(dest, c.dest);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SocketReplies,
    ::testing::Values(
        ReplyCase{"ReadAnswered", false, 2, {0xFF, 0xFE, 0xFD, 0x12, 0x34}, 1, {0x12, 0x34}},
        ReplyCase{"ReadShortReplyLeavesZeros",
                  false,
                  4,
                  {0xFF, 0xFE, 0xFD, 0x12},
                  1,
                  {0x12, 0x00, 0x00, 0x00}},
        ReplyCase{"ReadWithoutMark", false, 2, {0xFF, 0xFE, 0x00, 0x12, 0x34}, 0, {}},
        ReplyCase{"ReadNotAnswered", false, 2, {}, 0, {}},
        ReplyCase{"WriteAccepted", true, 2, {0xFF, 0xFE, 0xFD, 0xFF}, 1, {}},
        ReplyCase{"WriteRefused", true, 2, {0xFF, 0xFE, 0xFD, 0x00}, 0, {}},
        ReplyCase{"WriteMarkOnly", true, 2, {0xFF, 0xFE, 0xFD}, 0, {}},
        ReplyCase{"WriteNotAnswered", true, 2, {}, 0, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SocketLinkTest, BadLengthsSendNothing) {
    Bytes buffer(40, 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 1, 0, buffer.data()), 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 1, 33, buffer.data()), 0);
    EXPECT_EQ(link.SocketSend(kAddress, 1, 33, buffer.data()), 0);
    EXPECT_EQ(link.SocketSend(kAddress, 1, 2, nullptr), 0);
    EXPECT_EQ(link.SendFrame(1, true, kAddress, 0, buffer.data()), 0);
    // A good exchange behind them: the server's first chunk must be its frame.
    server.SetResponder([](const Bytes&) { return Bytes{0xFF, 0xFE, 0xFD, 0xFF}; });
    const Bytes one = {0x01};
    ASSERT_EQ(link.SocketSend(kAddress, 0, 1, one.data()), 1);
    EXPECT_EQ(server.Chunks(), (std::vector<Bytes>{{0xFF, 0xFE, 0xFD, 0xFA, 0x00, 0x01, 0x04}}));
}

// Each reply echoes the header of the frame it answers, so a test can tell which request a
// reply belongs to: command 1 gives F8 21, command 2 gives F8 41 (reads of 2 bytes).
Bytes EchoHeader(const Bytes& frame) {
    return Bytes{0xFF, 0xFE, 0xFD, frame[3], frame[4]};
}
const Bytes kReplyToCommand1 = {0xF8, 0x21};
const Bytes kReplyToCommand2 = {0xF8, 0x41};
constexpr auto kWindow = std::chrono::milliseconds(CDeviceLinkSocket::REPLY_WAIT_MS);

TEST_F(SocketLinkTest, ReplyHeldUpFarBeyondTheOldWindowCompletesItsOwnExchange) {
    server.SetResponder(EchoHeader);
    server.DelayNextReply(400ms);
    Bytes dest(2, 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 1, 2, dest.data()), 1);
    EXPECT_EQ(dest, kReplyToCommand1);
    EXPECT_EQ(server.RepliesSent(), 1) << "taken only once the held-up reply was sent";
    EXPECT_EQ(link.SocketReceive(kAddress, 2, 2, dest.data()), 1);
    EXPECT_EQ(dest, kReplyToCommand2);
    EXPECT_EQ(link.Resyncs(), 0u);
    EXPECT_EQ(link.DiscardedChunks(), 0u);
    EXPECT_EQ(server.Connections(), 1);
}

// Asks the way the poller does until one exchange is answered (at most `tries` exchanges, with
// the poller's 50 ms pause after each miss), alternating commands 1 and 2; every answer must be
// the one to its own request. Returns how many exchanges it took, 0 when none was answered.
int AskUntilAnswered(CDeviceLinkSocket& link, int tries) {
    for (int i = 1; i <= tries; ++i) {
        const std::uint8_t command = i % 2 == 1 ? 1 : 2;
        Bytes dest(2, 0);
        if (link.SocketReceive(kAddress, command, 2, dest.data()) == 1) {
            EXPECT_EQ(dest, command == 1 ? kReplyToCommand1 : kReplyToCommand2)
                << "exchange " << i << " took another request's reply";
            return i;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

TEST_F(SocketLinkTest, ReplyLaterThanTheWindowIsNeverTakenForTheNextRequest) {
    server.SetResponder(EchoHeader);
    // Due 50 ms after the first exchange gives up: the next exchange is waiting then.
    server.DelayNextReply(kWindow + 50ms);
    Bytes dest(2, 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 1, 2, dest.data()), 0);
    EXPECT_EQ(server.RepliesSent(), 0) << "the exchange gave up before the reply was due";
    // The next requests ask for command 2; the late reply echoes command 1.
    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i) {
        if (link.SocketReceive(kAddress, 2, 2, dest.data()) == 1) {
            answered = true;
            EXPECT_EQ(dest, kReplyToCommand2) << "the late reply was taken for a later request";
        }
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(server.RepliesSent(), 2) << "the late reply went out before the next one";
    const std::vector<int> on = server.ChunkConnections();
    ASSERT_GE(on.size(), 2u);
    EXPECT_EQ(on.front(), 1);
    EXPECT_EQ(on.back(), 2) << "the answered request went out on a fresh connection";
    EXPECT_EQ(link.Resyncs(), 1u);
    EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 1}}))
        << "replacing the connection is not a loss of the link";
}

// A bridge that a busy machine holds up answers every request late, and once stalls for longer
// than the window: the link gets back to the whole window as soon as the bridge answers again,
// whatever its delay within the window.
TEST_F(SocketLinkTest, BridgeThatAnswersLateRecoversAfterAStall) {
    server.SetResponder(EchoHeader);
    server.SetReplyDelay(150ms);
    EXPECT_EQ(AskUntilAnswered(link, 1), 1) << "150 ms late is within the window";
    server.DelayNextReply(900ms);
    Bytes dest(2, 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 2, 2, dest.data()), 0) << "the stall";
    // The first exchanges after the stall may still fail (the short wait of a bridge taken as
    // silent); then the bridge's late answer brings the whole window back.
    ASSERT_NE(AskUntilAnswered(link, 8), 0)
        << "the bridge is never heard again; late replies " << link.LateReplies() << ", resyncs "
        << link.Resyncs() << ", replies sent " << server.RepliesSent();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(AskUntilAnswered(link, 1), 1) << "exchange " << i << " after the recovery";
    }
    EXPECT_GE(link.LateReplies(), 1u);
}

TEST_F(SocketLinkTest, BytesThatNobodyAskedForAreThrownAway) {
    server.SetResponder(EchoHeader);
    server.SendUnasked({0xFF, 0xFE, 0xFD, 0x77, 0x77});
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (link.DiscardedChunks() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(link.DiscardedChunks(), 1u);
    Bytes dest(2, 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 2, 2, dest.data()), 1);
    EXPECT_EQ(dest, kReplyToCommand2);
    EXPECT_EQ(link.Resyncs(), 0u) << "nothing was owed";
}

TEST_F(SocketLinkTest, SilentServerGetsTheShortWaitUntilItAnswersAgain) {
    server.SetResponder([](const Bytes&) { return Bytes{}; });
    Bytes dest(2, 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 1, 2, dest.data()), 0) << "no reply at all";
    // Taken as silent now: a reply held up 300 ms misses the short wait.
    server.SetResponder(EchoHeader);
    server.DelayNextReply(300ms);
    EXPECT_EQ(link.SocketReceive(kAddress, 1, 2, dest.data()), 0);
    EXPECT_EQ(server.RepliesSent(), 0) << "the short wait ended before the reply was due";
    // The replaced connection is read on for it; when it comes the whole window is back and a
    // reply held up 300 ms is taken again.
    ASSERT_TRUE(server.WaitRepliesSent(1));
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (link.LateReplies() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(link.LateReplies(), 1u);
    server.DelayNextReply(300ms);
    EXPECT_EQ(AskUntilAnswered(link, 3), 1);
}

TEST_F(SocketLinkTest, SilentServerStaysFoundOutQuickly) {
    server.SetResponder([](const Bytes&) { return Bytes{}; });
    Bytes dest(2, 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 1, 2, dest.data()), 0);
    // Every following exchange sends its request and gives up after the short wait (how
    // quickly is measured in the socket benchmark): none is answered, each costs a connection.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(link.SocketReceive(kAddress, 1, 2, dest.data()), 0);
    }
    EXPECT_TRUE(server.WaitChunks(7)) << "every exchange sent its request";
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (link.Resyncs() < 7 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(link.Resyncs(), 7u);
    EXPECT_EQ(link.LateReplies(), 0u);
}

TEST_F(SocketLinkTest, StopCutsTheReplyWaitShortAndTheNextExchangeIsInStep) {
    server.SetResponder(EchoHeader);
    server.DelayNextReply(2s);  // within reach of a wait that was not cut short
    kestro::StopSignal stop;
    std::thread stopper([&] {
        if (server.WaitChunks(1)) {
            stop.RequestStop();
            link.WakeReplyWait();
        }
    });
    Bytes dest(2, 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 1, 2, dest.data(), &stop), 0);
    EXPECT_EQ(server.RepliesSent(), 0) << "the stop ended the wait before the reply came";
    stopper.join();
    // A stopped exchange still tries (the finish command after a stop), on a fresh connection;
    // the bridge is busy with the held-up reply, so it is not answered.
    EXPECT_EQ(link.SocketReceive(kAddress, 2, 2, dest.data(), &stop), 0);
    // Once the held-up reply went out (to the replaced connection), the next exchange gets its
    // own reply, not the held-up one nor one to the stopped request.
    ASSERT_TRUE(server.WaitRepliesSent(1));
    EXPECT_EQ(link.SocketReceive(kAddress, 1, 2, dest.data()), 1);
    EXPECT_EQ(dest, kReplyToCommand1);
    const std::vector<int> on = server.ChunkConnections();
    ASSERT_GE(on.size(), 2u);
    EXPECT_EQ(on.front(), 1);
    EXPECT_GE(on.back(), 2) << "the answered request went out on a fresh connection";
}

// The controller's poller sends its first request as soon as it hears of the link, which may
// be before the link thread has gone on to receive: that request still gets its own reply.
TEST(SocketLinkUp, RequestSentFromTheLinkUpReportGetsItsOwnReply) {
    LoopbackServer server;
    ASSERT_NE(server.Port(), 0);
    server.SetResponder(EchoHeader);
    struct EagerLink : RecordingSocketLink {
        EagerLink(std::uint16_t port, LoopbackServer& s) : RecordingSocketLink(port), server(s) {}
        ~EagerLink() override { TeardownSocketLink(); }
        void OnLinkChange(std::int32_t state, std::int32_t kind) override {
            if (state == 1 && !first.valid()) {
                first = std::async(std::launch::async, [this] {
                    Bytes dest(2, 0);
                    return std::make_pair(SocketReceive(kAddress, 1, 2, dest.data()), dest);
                });
                server.WaitChunks(1);  // the request is out before the report returns
            }
            // Recorded last: the test reads `first` once it sees the report.
            RecordingSocketLink::OnLinkChange(state, kind);
        }
        LoopbackServer& server;
        std::future<std::pair<std::int32_t, Bytes>> first;
    } link(server.Port(), server);
    ASSERT_TRUE(link.StartSocketLink());
    ASSERT_TRUE(link.WaitEvents(1));
    ASSERT_TRUE(link.first.valid());
    const auto [result, dest] = link.first.get();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(dest, kReplyToCommand1);
    Bytes next(2, 0);
    EXPECT_EQ(link.SocketReceive(kAddress, 2, 2, next.data()), 1);
    EXPECT_EQ(next, kReplyToCommand2);
}

TEST_F(SocketLinkTest, TeardownEndsAReplyWait) {
    server.SetResponder(EchoHeader);
    server.DelayNextReply(3s);
    std::thread closer([&] {
        if (server.WaitChunks(1)) {
            link.TeardownSocketLink();
        }
    });
    Bytes dest(2, 0);
    EXPECT_TRUE(
        FinishesInTime([&] { EXPECT_EQ(link.SocketReceive(kAddress, 1, 2, dest.data()), 0); }));
    EXPECT_EQ(server.RepliesSent(), 0);
    closer.join();
}

TEST_F(SocketLinkTest, ServerClosingReportsLossAndReconnectsAtOnce) {
    EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 1}}));
    server.DropClient();
    ASSERT_TRUE(link.WaitEvents(3));
    ASSERT_TRUE(server.WaitConnections(2));
    EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 1}, {0, 1}, {1, 1}}));
    ASSERT_TRUE(link.WaitConnected());
    server.SetResponder([](const Bytes&) { return Bytes{0xFF, 0xFE, 0xFD, 0xFF}; });
    const Bytes data = {1};
    EXPECT_EQ(link.SocketSend(kAddress, 1, 1, data.data()), 1);
}

TEST_F(SocketLinkTest, TeardownWhileConnectedReportsNothingMore) {
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownSocketLink(); }));
    EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 1}}))
        << "the loss caused by the teardown reaches no one";
    EXPECT_FALSE(link.IsConnected());
    const Bytes data = {1};
    EXPECT_EQ(link.SocketSend(kAddress, 1, 1, data.data()), 0);
    EXPECT_FALSE(link.StartSocketLink());
    link.TeardownSocketLink();  // a second teardown does nothing
}

TEST_F(SocketLinkTest, TeardownDuringExchanges) {
    server.SetResponder([](const Bytes&) { return Bytes{0xFF, 0xFE, 0xFD, 0xFF}; });
    std::atomic<bool> stop{false};
    std::atomic<int> successes{0};
    std::thread worker([&] {
        const Bytes data(32, 0x44);
        while (!stop.load()) {
            successes += link.SocketSend(kAddress, 4, 32, data.data());
        }
    });
    while (successes.load() < 5) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownSocketLink(); }));
    const int afterTeardown = successes.load();
    std::this_thread::sleep_for(30ms);
    stop = true;
    worker.join();
    EXPECT_LE(successes.load(), afterTeardown + 1) << "no exchange succeeds after the teardown";
}

TEST(SocketLinkNoServer, NeverReportsAndExchangesFail) {
    const std::uint16_t port = kestro::test::UnusedLoopbackPort();
    ASSERT_NE(port, 0);
    RecordingSocketLink link(port);
    ASSERT_TRUE(link.StartSocketLink());
    std::this_thread::sleep_for(350ms);  // a few connection attempts
    EXPECT_TRUE(link.Events().empty());
    Bytes dest(2);
    EXPECT_EQ(link.SocketReceive(kAddress, 0, 2, dest.data()), 0);
    EXPECT_EQ(link.SocketSend(kAddress, 0, 2, dest.data()), 0);
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownSocketLink(); }));
    EXPECT_TRUE(link.Events().empty());
}

TEST(SocketLinkNoServer, ServerAppearingLaterIsFound) {
    const std::uint16_t port = kestro::test::UnusedLoopbackPort();
    ASSERT_NE(port, 0);
    RecordingSocketLink link(port);
    ASSERT_TRUE(link.StartSocketLink());
    std::this_thread::sleep_for(250ms);  // refused attempts
    LoopbackServer server(port);
    ASSERT_EQ(server.Port(), port);
    ASSERT_TRUE(link.WaitEvents(1));
    ASSERT_TRUE(server.WaitConnections(1));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(link.Events(), (std::vector<LinkEvent>{{1, 1}})) << "one report per connection";
    EXPECT_EQ(server.Connections(), 1);
}

TEST(SocketLinkTeardown, BeforeStartAndWithoutThread) {
    RecordingSocketLink link(kestro::test::UnusedLoopbackPort());
    EXPECT_TRUE(FinishesInTime([&] { link.TeardownSocketLink(); }));
    EXPECT_TRUE(link.Events().empty());
}

}  // namespace

namespace {

// Attempts to reach the bridge every 100 ms at first; after ten seconds without one, once a
// second (a bridge started later is then found within a second).
TEST(SocketConnectPause, OneASecondAfterTenSecondsWithoutABridge) {
    struct Case {
        long long failingMs;
        int pauseMs;
    };
    for (const Case c :
         {Case{0, 100}, Case{9'999, 100}, Case{10'000, 1'000}, Case{3'600'000, 1'000}}) {
        EXPECT_EQ(kestro::CDeviceLinkSocket::ConnectPauseMs(c.failingMs), c.pauseMs)
            << "failing for " << c.failingMs << " ms";
    }
}

}  // namespace
