#include "link/DeviceLinkSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/Sockets.h"

namespace kestro {

namespace {

constexpr std::uint8_t MARK_0 = 0xFF;
constexpr std::uint8_t MARK_1 = 0xFE;
constexpr std::uint8_t MARK_2 = 0xFD;
constexpr std::uint8_t WRITE_ACCEPTED = 0xFF;
constexpr std::size_t MARK_BYTES = 3;
constexpr std::size_t HEADER_END = 5;  // mark and the two header bytes

// How long one wait of the receive loop lasts before it looks at the running flag again; the
// teardown's shutdown normally ends the wait at once.
constexpr int RECEIVE_SLICE_MS = 100;

bool StartsWithMark(const std::uint8_t* b) {
    return b[0] == MARK_0 && b[1] == MARK_1 && b[2] == MARK_2;
}

}  // namespace

void StoreReceivedChunk(std::uint8_t (&buffer)[SOCKET_RX_BUFFER_BYTES], const std::uint8_t* chunk,
                        std::size_t length) {
    if (chunk == nullptr) {
        return;
    }
    std::memcpy(buffer, chunk, std::min(length, sizeof buffer));
}

std::int32_t InterpretSocketReply(const std::uint8_t (&buffer)[SOCKET_RX_BUFFER_BYTES],
                                  bool isWrite, std::uint32_t length, std::uint8_t* dest) {
    if (!StartsWithMark(buffer)) {
        return 0;
    }
    if (isWrite) {
        return buffer[MARK_BYTES] == WRITE_ACCEPTED ? 1 : 0;
    }
    if (length == 0 || length > CDeviceLinkSocket::MAX_PAYLOAD || dest == nullptr) {
        return 0;
    }
    std::memcpy(dest, buffer + MARK_BYTES, length);
    return 1;
}

CDeviceLinkSocket::CDeviceLinkSocket(std::uint16_t port) : m_port(port) {}

CDeviceLinkSocket::~CDeviceLinkSocket() {
    TeardownSocketLink();
}

void CDeviceLinkSocket::SetReplyWaitMs(int ms) {
    m_replyWaitMs.store(std::clamp(ms, 1, MAX_REPLY_WAIT_MS));
}

void CDeviceLinkSocket::OnLinkChange(std::int32_t /*state*/, std::int32_t /*linkKind*/) {}

std::size_t CDeviceLinkSocket::BuildFrame(std::uint8_t command, bool isWrite, std::uint8_t address,
                                          std::uint32_t length, const std::uint8_t* data,
                                          std::uint8_t (&frame)[FRAME_BUFFER_BYTES]) {
    std::memset(frame, 0, sizeof frame);
    if (length == 0 || length > MAX_PAYLOAD || (isWrite && data == nullptr)) {
        return 0;
    }
    frame[0] = MARK_0;
    frame[1] = MARK_1;
    frame[2] = MARK_2;
    frame[3] = static_cast<std::uint8_t>(((address & 0x1F) << 3) | (isWrite ? 0x02 : 0x00) |
                                         ((command >> 3) & 0x01));
    frame[4] = static_cast<std::uint8_t>(((command & 0x07) << 5) | ((length - 1) & 0x1F));
    std::uint8_t check = frame[3] ^ frame[4];
    std::size_t pos = HEADER_END;
    if (isWrite) {
        for (std::uint32_t i = 0; i < length; ++i) {
            frame[pos++] = data[i];
            check ^= data[i];
        }
    }
    frame[pos++] = static_cast<std::uint8_t>(~check);
    return pos;
}

std::int32_t CDeviceLinkSocket::SendFrame(std::uint8_t command, bool isWrite, std::uint8_t address,
                                          std::uint32_t length, const std::uint8_t* data) {
    std::uint8_t frame[FRAME_BUFFER_BYTES];
    const std::size_t frameLength = BuildFrame(command, isWrite, address, length, data, frame);
    if (frameLength == 0) {
        return 0;
    }
    std::lock_guard lock(m_socketMutex);
    if (m_socket < 0) {
        return 0;
    }
    // No SIGPIPE when the server has gone, and no blocking on a server that stopped reading.
    long sent;
    do {
        sent = net::Send(m_socket, frame, frameLength, true);
    } while (sent < 0 && net::LastErrorInterrupted());
    return sent > 0 ? 1 : 0;
}

std::int32_t CDeviceLinkSocket::SocketReceive(std::uint8_t address, std::uint8_t command,
                                              std::uint32_t length, std::uint8_t* dest) {
    return Exchange(false, address, command, length, nullptr, dest);
}

std::int32_t CDeviceLinkSocket::SocketSend(std::uint8_t address, std::uint8_t command,
                                           std::uint32_t length, const std::uint8_t* data) {
    return Exchange(true, address, command, length, data, nullptr);
}

std::int32_t CDeviceLinkSocket::Exchange(bool isWrite, std::uint8_t address, std::uint8_t command,
                                         std::uint32_t length, const std::uint8_t* data,
                                         std::uint8_t* dest) {
    if (length == 0 || length > MAX_PAYLOAD || (isWrite ? data == nullptr : dest == nullptr)) {
        return 0;
    }
    SemaphoreGuard guard(m_hExchangeLock);
    // Throw away the signal of one chunk that came unasked; costs nothing when none is pending.
    m_hRxSignal.TryTake();
    {
        std::lock_guard lock(m_rxMutex);
        std::memset(m_rxBuffer, 0, sizeof m_rxBuffer);
    }
    if (SendFrame(command, isWrite, address, length, data) == 0) {
        return 0;
    }
    if (!m_hRxSignal.TakeFor(std::chrono::milliseconds(m_replyWaitMs.load()))) {
        return 0;
    }
    std::uint8_t reply[RX_BUFFER_BYTES];
    {
        std::lock_guard lock(m_rxMutex);
        std::memcpy(reply, m_rxBuffer, sizeof reply);
    }
    if (m_bConnected.load() == 0) {
        return 0;
    }
    return InterpretSocketReply(reply, isWrite, length, dest);
}

std::uint32_t CDeviceLinkSocket::SocketLinkThread(void* link) {
    static_cast<CDeviceLinkSocket*>(link)->LinkLoop();
    return 0;
}

void CDeviceLinkSocket::ReportLink(std::int32_t state) {
    std::lock_guard lock(m_reportMutex);
    if (m_bRunning.load() != 0) {
        OnLinkChange(state, LINK_KIND_SOCKET);
    }
}

bool CDeviceLinkSocket::Connect() {
    const net::SocketFd fd = net::TcpSocket();
    if (fd < 0) {
        return false;
    }
    {
        std::lock_guard lock(m_socketMutex);
        if (m_bRunning.load() == 0) {
            net::CloseSocket(fd);
            return false;
        }
        m_socket = fd;  // from here the teardown can shut it down
    }
    const bool connected = net::ConnectLoopback(
        fd, m_port,
        [](void* link) { return static_cast<CDeviceLinkSocket*>(link)->m_bRunning.load() != 0; },
        this);
    // A teardown that shut the socket down before the connect started must still win.
    return connected && m_bRunning.load() != 0;
}

void CDeviceLinkSocket::CloseSocket() {
    std::lock_guard lock(m_socketMutex);
    if (m_socket >= 0) {
        net::CloseSocket(m_socket);
        m_socket = -1;
    }
}

void CDeviceLinkSocket::ReceiveLoop() {
    int fd;
    {
        std::lock_guard lock(m_socketMutex);
        fd = m_socket;  // only this thread replaces or closes it
    }
    std::uint8_t chunk[RX_BUFFER_BYTES];
    while (m_bRunning.load() != 0) {
        net::PollEntry p{fd, net::POLL_READABLE, 0};
        const int ready = net::Poll(&p, 1, RECEIVE_SLICE_MS);
        if (ready < 0 && !net::LastErrorInterrupted()) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
        const long n = net::Receive(fd, chunk, sizeof chunk);
        if (n < 0 && (net::LastErrorInterrupted() || net::LastErrorWouldBlock())) {
            continue;
        }
        if (n <= 0) {
            return;  // closed by the server, or failed
        }
        {
            // Each chunk is written over the front of the buffer; the bytes behind it stay.
            std::lock_guard lock(m_rxMutex);
            StoreReceivedChunk(m_rxBuffer, chunk, static_cast<std::size_t>(n));
        }
        m_hRxSignal.Give();
    }
}

void CDeviceLinkSocket::LinkLoop() {
    net::StartSockets();  // the platform's socket layer, started once per process
    while (m_bRunning.load() != 0) {
        if (!Connect()) {
            CloseSocket();
            m_stop.SleepMs(CONNECT_PAUSE_MS);
            continue;
        }
        ReportLink(1);
        m_bConnected.store(1);
        ReceiveLoop();
        m_bConnected.store(0);
        ReportLink(0);
        CloseSocket();
        // A new attempt at once, without a pause.
    }
}

bool CDeviceLinkSocket::StartSocketLink() {
    std::lock_guard lock(m_teardownMutex);
    if (m_bRunning.load() == 0 || m_linkThread.handle.joinable()) {
        return false;
    }
    m_linkThread.param = this;
    m_linkThread.routine = &CDeviceLinkSocket::SocketLinkThread;
    return StartThread(m_linkThread);
}

void CDeviceLinkSocket::TeardownSocketLink() {
    std::lock_guard lock(m_teardownMutex);
    {
        std::lock_guard reportLock(m_reportMutex);
        m_bRunning.store(0);
    }
    m_stop.RequestStop();
    {
        std::lock_guard socketLock(m_socketMutex);
        if (m_socket >= 0) {
            net::ShutdownSocket(m_socket);  // ends a pending connect or receive
        }
    }
    JoinThread(m_linkThread);
}

}  // namespace kestro
