#pragma once
// The second way to the device: the same commands as on the HID link, carried in frames over a
// TCP connection to the local server at 127.0.0.1:8987. A link thread keeps trying to connect,
// receives whatever the server sends (at most 64 bytes at a time) and signals each chunk; the
// exchanges send one frame and take the reply from the receive buffer within 10 ms.
//
// Destruction: a class that derives from CDeviceLinkSocket and overrides OnLinkChange MUST call
// TeardownSocketLink() in its own destructor (before TeardownHidLink() when it also derives
// from CDeviceLinkHID), so that the link thread has ended before the derived part is
// destroyed: a virtual call must never reach a half-destroyed object. The destructor here
// calls it as well, which is harmless because the teardown is idempotent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/Semaphore.h"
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
    static constexpr int REPLY_WAIT_MS = 10;
    static constexpr int CONNECT_PAUSE_MS = 100;

    // Users always get port 8987; the tests pass a port of their own.
    explicit CDeviceLinkSocket(std::uint16_t port = SERVER_PORT);
    virtual ~CDeviceLinkSocket();
    CDeviceLinkSocket(const CDeviceLinkSocket&) = delete;
    CDeviceLinkSocket& operator=(const CDeviceLinkSocket&) = delete;

    // The link came up (state 1) or was lost (state 0); linkKind 1 for this link. Does nothing
    // here. Called on the link thread with no lock held; never once the teardown has started.
    virtual void OnLinkChange(std::int32_t state, std::int32_t linkKind);

    // A read exchange: 1 when `dest` holds the `length` (1 to 32) answer bytes, 0 on any
    // failure. Bytes the reply did not carry are zero.
    std::int32_t SocketReceive(std::uint8_t address, std::uint8_t command, std::uint32_t length,
                               std::uint8_t* dest);

    // A write exchange: 1 when the server acknowledged the write (FF FE FD FF), else 0.
    std::int32_t SocketSend(std::uint8_t address, std::uint8_t command, std::uint32_t length,
                            const std::uint8_t* data);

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

    // How long an exchange waits for its reply: 10 ms. Only a test that runs the link over a
    // much slower emulation of the platform's sockets (Wine) widens it, within 1 to
    // MAX_REPLY_WAIT_MS; a value outside is brought to the nearest end.
    static constexpr int MAX_REPLY_WAIT_MS = 10000;
    void SetReplyWaitMs(int ms);
    int ReplyWaitMs() const { return m_replyWaitMs.load(); }

protected:
    std::atomic<std::int32_t> m_bRunning{1};
    std::atomic<std::int32_t> m_bConnected{0};
    std::uint8_t m_rxBuffer[RX_BUFFER_BYTES] = {};  // guarded by m_rxMutex
    ThreadRecord m_linkThread;
    SemaphoreSignal m_hRxSignal;  // one count per chunk received
    SemaphoreLock m_hExchangeLock;
    int m_socket = -1;  // guarded by m_socketMutex; -1 while none

private:
    std::int32_t Exchange(bool isWrite, std::uint8_t address, std::uint8_t command,
                          std::uint32_t length, const std::uint8_t* data, std::uint8_t* dest);
    void LinkLoop();
    bool Connect();
    void ReceiveLoop();
    void CloseSocket();
    void ReportLink(std::int32_t state);

    const std::uint16_t m_port;
    std::atomic<int> m_replyWaitMs{REPLY_WAIT_MS};
    std::mutex m_rxMutex;
    std::mutex m_socketMutex;
    StopSignal m_stop;
    std::mutex m_reportMutex;
    std::mutex m_teardownMutex;
};

}  // namespace kestro
