#pragma once
// The second way to the device: the same commands as on the HID link, carried in frames over a
// TCP connection to the local server at 127.0.0.1:8987. A link thread keeps trying to connect
// and receives whatever the server sends (at most 64 bytes at a time); the exchanges send one
// frame and take the first chunk that arrives after it as the reply.
//
// One reply per request. Frames carry no request number, so the link keeps the connection in
// step itself: a chunk that arrives while no exchange waits for one is thrown away, and an
// exchange that gives up without its reply leaves the connection owing that reply. Before the
// next request goes out, the link thread replaces such a connection with a fresh one (the old
// one ended and closed by both sides first, or only read on for its late reply, see below; no
// link report when the new one is made at once), so a late reply can never be taken as the
// answer to a later request.
//
// The reply window (REPLY_WAIT_MS) is wide enough for a server that is held up by a busy
// machine. Once a request went unanswered for the whole window, the server is taken as silent
// and the following exchanges wait only SILENT_REPLY_WAIT_MS, so a device that stops answering
// is found out about as soon as with a short window. The connection of an exchange that gives up
// after the short wait is replaced as usual, but read on until that request's whole window is
// over: a reply that comes there shows that the server answers again, if late, and brings the
// whole window back (a bridge that answers every request late recovers from a stall). A caller's
// stop (the `stop` of an exchange, with WakeReplyWait) cuts a wait short, to
// STOPPED_REPLY_WAIT_MS after the request; the teardown ends it at once.
//
// Destruction: a class that derives from CDeviceLinkSocket and overrides OnLinkChange MUST call
// TeardownSocketLink() in its own destructor (before TeardownHidLink() when it also derives
// from CDeviceLinkHID), so that the link thread has ended before the derived part is
// destroyed: a virtual call must never reach a half-destroyed object. The destructor here
// calls it as well, which is harmless because the teardown is idempotent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/Semaphore.h"
#include "common/Sockets.h"
#include "common/StopSignal.h"
#include "common/ThreadRecord.h"

namespace kestro {

constexpr std::size_t SOCKET_RX_BUFFER_BYTES = 64;

// Writes one received chunk over the front of the receive buffer; the bytes behind it keep
// what was there. A chunk longer than the buffer is cut to the buffer's length.
void StoreReceivedChunk(std::uint8_t (&buffer)[SOCKET_RX_BUFFER_BYTES], const std::uint8_t* chunk,
                        std::size_t length);

// Reads the receive buffer as the reply to one exchange. A write succeeds (1) only when the
// buffer begins FF FE FD FF; a read succeeds when it begins FF FE FD, and then the `length`
// (1 to 32) bytes behind the mark go to `dest`. Anything else gives 0 and leaves `dest` alone.
std::int32_t InterpretSocketReply(const std::uint8_t (&buffer)[SOCKET_RX_BUFFER_BYTES],
                                  bool isWrite, std::uint32_t length, std::uint8_t* dest);

class CDeviceLinkSocket {
public:
    static constexpr std::int32_t LINK_KIND_SOCKET = 1;
    static constexpr std::uint16_t SERVER_PORT = 8987;
    static constexpr std::size_t RX_BUFFER_BYTES = SOCKET_RX_BUFFER_BYTES;
    static constexpr std::size_t FRAME_BUFFER_BYTES = 64;
    static constexpr std::uint32_t MAX_PAYLOAD = 32;
    // How long an exchange waits for its reply. A reply held up by up to half a second (a
    // server or a bridge that a busy machine keeps from running) still completes its exchange.
    static constexpr int REPLY_WAIT_MS = 750;
    // The wait while the server is taken as silent (its last request went unanswered for the
    // whole window), until it answers again.
    static constexpr int SILENT_REPLY_WAIT_MS = 100;
    // The wait once the caller's stop is requested: the reply of a prompt server still counts.
    static constexpr int STOPPED_REPLY_WAIT_MS = 10;
    static constexpr int CONNECT_PAUSE_MS = 100;
    // After this long without a bridge, one connection attempt a second: a bridge started
    // later is still found within a second, and an idle program stays quiet.
    static constexpr int SLOW_CONNECT_AFTER_MS = 10000;
    static constexpr int SLOW_CONNECT_PAUSE_MS = 1000;

    // The pause before the next connection attempt when attempts have failed for `failingMs`.
    static int ConnectPauseMs(long long failingMs) {
        return failingMs >= SLOW_CONNECT_AFTER_MS ? SLOW_CONNECT_PAUSE_MS : CONNECT_PAUSE_MS;
    }

    // Users always get port 8987; the tests pass a port of their own.
    explicit CDeviceLinkSocket(std::uint16_t port = SERVER_PORT);
    virtual ~CDeviceLinkSocket();
    CDeviceLinkSocket(const CDeviceLinkSocket&) = delete;
    CDeviceLinkSocket& operator=(const CDeviceLinkSocket&) = delete;

    // The link came up (state 1) or was lost (state 0); linkKind 1 for this link. Does nothing
    // here. Called on the link thread with no lock held; never once the teardown has started.
    virtual void OnLinkChange(std::int32_t state, std::int32_t linkKind);

    // A read exchange: 1 when `dest` holds the `length` (1 to 32) answer bytes, 0 on any
    // failure. Bytes the reply did not carry are zero. `stop` (when given) cuts the reply wait
    // short once it is requested (see WakeReplyWait).
    std::int32_t SocketReceive(std::uint8_t address, std::uint8_t command, std::uint32_t length,
                               std::uint8_t* dest, const StopSignal* stop = nullptr);

    // A write exchange: 1 when the server acknowledged the write (FF FE FD FF), else 0.
    std::int32_t SocketSend(std::uint8_t address, std::uint8_t command, std::uint32_t length,
                            const std::uint8_t* data, const StopSignal* stop = nullptr);

    // Makes an exchange that waits for its reply look at its stop again; whoever requests a
    // stop that an exchange may be waiting with calls this after RequestStop. Any thread.
    void WakeReplyWait();

    // Builds one frame and sends it in one call: 1 when the socket took it, else 0 (also for
    // a length outside 1 to 32, a missing payload of a write, or no connection).
    std::int32_t SendFrame(std::uint8_t command, bool isWrite, std::uint8_t address,
                           std::uint32_t length, const std::uint8_t* data = nullptr);

    // The frame bytes: FF FE FD, the packed header, a write's payload, the check byte. Returns
    // the frame length (6 for a read, 6 + length for a write), 0 for a length outside 1 to 32
    // or a write without payload.
    static std::size_t BuildFrame(std::uint8_t command, bool isWrite, std::uint8_t address,
                                  std::uint32_t length, const std::uint8_t* data,
                                  std::uint8_t (&frame)[FRAME_BUFFER_BYTES]);

    // The link thread's routine; `link` is the CDeviceLinkSocket. Returns 0 once the link is
    // torn down.
    static std::uint32_t SocketLinkThread(void* link);

    // Starts the link thread through m_linkThread (param = this link, routine =
    // SocketLinkThread). False when it cannot be started, is already started, or the link is
    // torn down.
    bool StartSocketLink();

    // Stops the link thread and joins it; idempotent. Clears the running flag (from then on no
    // OnLinkChange is delivered), wakes the connect pause, shuts the socket down so that a
    // pending connect or receive returns, and joins the thread.
    void TeardownSocketLink();

    bool IsConnected() const { return m_bConnected.load() != 0; }

    // What the link has seen since it started: chunks thrown away because no exchange waited
    // for them, and connections replaced because a request went unanswered.
    std::uint64_t DiscardedChunks();
    std::uint64_t Resyncs();
    // Replies that came after their exchange's short wait but within the whole window.
    std::uint64_t LateReplies();

protected:
    std::atomic<std::int32_t> m_bRunning{1};
    std::atomic<std::int32_t> m_bConnected{0};
    std::uint8_t m_rxBuffer[RX_BUFFER_BYTES] = {};  // the waiting exchange's reply; m_rxMutex
    ThreadRecord m_linkThread;
    SemaphoreLock m_hExchangeLock;
    int m_socket = -1;  // guarded by m_socketMutex; -1 while none
    // Replaced connections read on for the late reply each owes, until its window is over; the
    // link thread's own. A server taken as silent costs one per exchange, so there are at most
    // as many as the window holds short waits.
    struct LateConnection {
        int fd;
        std::chrono::steady_clock::time_point until;
    };
    static constexpr std::size_t MAX_LATE_CONNECTIONS = 16;
    std::vector<LateConnection> m_late;

private:
    std::int32_t Exchange(bool isWrite, std::uint8_t address, std::uint8_t command,
                          std::uint32_t length, const std::uint8_t* data, std::uint8_t* dest,
                          const StopSignal* stop);
    enum class ReplyWait { Arrived, ShortWaitRanOut, GaveUp };
    bool WaitForFreshConnection(const StopSignal* stop);
    ReplyWait WaitForReply(std::chrono::steady_clock::time_point sent, const StopSignal* stop,
                           std::uint64_t connection);
    // Asks the link thread to replace the connection; with `lateReplyUntil`, the old one is
    // read until then for the reply it owes.
    void RequestResync(std::uint64_t connection,
                       std::optional<std::chrono::steady_clock::time_point> lateReplyUntil = {});
    void LateReplyCame();
    // Closes the replaced connections whose window is over, or all of them.
    void CloseLateConnections(bool all);
    void LinkLoop();
    bool Connect();
    // True when the connection ended (closed by the server, or failed); false when it is
    // left for a replacement or the teardown.
    bool ReceiveLoop();
    void CloseSocket(bool reset = false);
    void ReportLink(std::int32_t state);

    const std::uint16_t m_port;
    // The hand-over of a reply from the link thread to the waiting exchange, and the state of
    // the connection's request and reply, all under m_rxMutex.
    std::mutex m_rxMutex;
    std::condition_variable m_rxCv;
    bool m_awaitingReply = false;  // an exchange has sent its request and waits
    bool m_replyArrived = false;   // its reply is in m_rxBuffer
    bool m_resyncWanted = false;   // the connection owes a reply: replace it before sending
    // With m_resyncWanted: the reply owed is waited for on the old connection until then.
    std::optional<std::chrono::steady_clock::time_point> m_lateReplyUntil;
    std::chrono::steady_clock::time_point m_resyncClosedBy{};  // the server's close, at latest
    net::Waker m_receiveWake;  // wakes the link thread's receive when a connection is replaced
    // Counts the connections lost so far: an exchange whose connection is lost while it waits
    // fails, and owes nothing on the next connection.
    std::uint64_t m_connectionEnds = 0;
    std::uint64_t m_discardedChunks = 0;
    std::uint64_t m_resyncs = 0;
    std::uint64_t m_lateReplies = 0;
    // The server left its last request unanswered for the whole window; a new connection after
    // a loss starts without this suspicion.
    bool m_bServerSilent = false;
    std::mutex m_socketMutex;
    StopSignal m_stop;
    std::mutex m_reportMutex;
    std::mutex m_teardownMutex;
};

}  // namespace kestro
