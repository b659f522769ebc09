#include "link/DeviceLinkSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/Sockets.h"

namespace kestro {

namespace {

constexpr std::uint8_t MARK_0 = 0xFF;
constexpr std::uint8_t MARK_1 = 0xFE;
constexpr std::uint8_t MARK_2 = 0xFD;
constexpr std::uint8_t WRITE_ACCEPTED = 0xFF;
constexpr std::size_t MARK_BYTES = 3;
constexpr std::size_t HEADER_END = 5;  // mark and the two header bytes

// How long an exchange waits for the connection that replaces one owing a reply, once its
// caller's stop is requested: a finish command after a stopped exchange still goes out.
constexpr int RESYNC_WAIT_STOPPED_MS = 60;

// How long a connection being replaced waits for the server to close its side before it is
// reset anyway.
constexpr int RESYNC_CLOSE_MS = 30;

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

CDeviceLinkSocket::CDeviceLinkSocket(std::uint16_t port) : m_port(port) {
    // Without it the receive notices a connection being replaced within its slice instead.
    if (net::StartSockets()) {
        m_receiveWake.Open();
    }
}

CDeviceLinkSocket::~CDeviceLinkSocket() {
    TeardownSocketLink();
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
                                              std::uint32_t length, std::uint8_t* dest,
                                              const StopSignal* stop) {
    return Exchange(false, address, command, length, nullptr, dest, stop);
}

std::int32_t CDeviceLinkSocket::SocketSend(std::uint8_t address, std::uint8_t command,
                                           std::uint32_t length, const std::uint8_t* data,
                                           const StopSignal* stop) {
    return Exchange(true, address, command, length, data, nullptr, stop);
}

void CDeviceLinkSocket::WakeReplyWait() {
    // Passing through the lock orders the caller's stop before the waiter's next look at it.
    { std::lock_guard lock(m_rxMutex); }
    m_rxCv.notify_all();
}

std::uint64_t CDeviceLinkSocket::DiscardedChunks() {
    std::lock_guard lock(m_rxMutex);
    return m_discardedChunks;
}

std::uint64_t CDeviceLinkSocket::Resyncs() {
    std::lock_guard lock(m_rxMutex);
    return m_resyncs;
}

std::uint64_t CDeviceLinkSocket::LateReplies() {
    std::lock_guard lock(m_rxMutex);
    return m_lateReplies;
}

std::int32_t CDeviceLinkSocket::Exchange(bool isWrite, std::uint8_t address, std::uint8_t command,
                                         std::uint32_t length, const std::uint8_t* data,
                                         std::uint8_t* dest, const StopSignal* stop) {
    if (length == 0 || length > MAX_PAYLOAD || (isWrite ? data == nullptr : dest == nullptr)) {
        return 0;
    }
    SemaphoreGuard guard(m_hExchangeLock);
    if (!WaitForFreshConnection(stop)) {
        return 0;
    }
    std::uint64_t connection;
    const auto sent = std::chrono::steady_clock::now();
    {
        // Waiting from before the request goes out, so that a prompt reply is not taken for
        // one that came unasked. Sent under the receive lock: the link thread marks a lost
        // connection under it before it makes another, so the request goes out on the
        // connection counted here.
        std::lock_guard lock(m_rxMutex);
        std::memset(m_rxBuffer, 0, sizeof m_rxBuffer);
        m_replyArrived = false;
        connection = m_connectionEnds;
        if (SendFrame(command, isWrite, address, length, data) == 0) {
            return 0;
        }
        m_awaitingReply = true;
    }
    switch (WaitForReply(sent, stop, connection)) {
        case ReplyWait::Arrived:
            break;
        case ReplyWait::ShortWaitRanOut:
            // The server was taken as silent and did not answer within the short wait. The
            // connection is replaced as always, but the old one is still read until this
            // request's whole window is over: a reply that comes there shows that the server
            // answers again, if late.
            RequestResync(connection, sent + std::chrono::milliseconds(REPLY_WAIT_MS));
            return 0;
        case ReplyWait::GaveUp:
            RequestResync(connection);
            return 0;
    }
    std::uint8_t reply[RX_BUFFER_BYTES];
    {
        std::lock_guard lock(m_rxMutex);
        if (m_connectionEnds != connection) {
            return 0;  // the connection was lost meanwhile
        }
        std::memcpy(reply, m_rxBuffer, sizeof reply);
    }
    return InterpretSocketReply(reply, isWrite, length, dest);
}

bool CDeviceLinkSocket::WaitForFreshConnection(const StopSignal* stop) {
    std::unique_lock lock(m_rxMutex);
    // Making a new connection to a local server takes well under a millisecond; the limits
    // only matter when the server has gone meanwhile.
    const auto begin = std::chrono::steady_clock::now();
    const auto limit = begin + std::chrono::milliseconds(REPLY_WAIT_MS);
    const auto stoppedLimit = begin + std::chrono::milliseconds(RESYNC_WAIT_STOPPED_MS);
    while (m_resyncWanted && m_bRunning.load() != 0) {
        const auto deadline =
            stop != nullptr && stop->StopRequested() ? std::min(limit, stoppedLimit) : limit;
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        m_rxCv.wait_until(lock, deadline);
    }
    return !m_resyncWanted && m_bRunning.load() != 0;
}

CDeviceLinkSocket::ReplyWait CDeviceLinkSocket::WaitForReply(
    std::chrono::steady_clock::time_point sent, const StopSignal* stop, std::uint64_t connection) {
    std::unique_lock lock(m_rxMutex);
    const bool silent = m_bServerSilent;
    const auto full =
        sent + std::chrono::milliseconds(silent ? SILENT_REPLY_WAIT_MS : REPLY_WAIT_MS);
    const auto stopped = sent + std::chrono::milliseconds(STOPPED_REPLY_WAIT_MS);
    bool windowRanOut = false;
    while (!m_replyArrived && m_bRunning.load() != 0 && m_connectionEnds == connection) {
        const bool stopping = stop != nullptr && stop->StopRequested();
        const auto deadline = stopping ? std::min(full, stopped) : full;
        if (std::chrono::steady_clock::now() >= deadline) {
            windowRanOut = deadline == full;
            break;
        }
        m_rxCv.wait_until(lock, deadline);
    }
    m_awaitingReply = false;
    if (m_replyArrived) {
        m_bServerSilent = false;
        return ReplyWait::Arrived;
    }
    if (windowRanOut) {
        if (silent) {
            return ReplyWait::ShortWaitRanOut;
        }
        m_bServerSilent = true;
    }
    return ReplyWait::GaveUp;
}

void CDeviceLinkSocket::RequestResync(
    std::uint64_t connection, std::optional<std::chrono::steady_clock::time_point> lateReplyUntil) {
    std::lock_guard lock(m_rxMutex);
    // A lost connection owes nothing: the link thread makes a new one and reports it.
    if (m_connectionEnds != connection || m_resyncWanted || m_bRunning.load() == 0) {
        return;
    }
    m_resyncWanted = true;
    m_lateReplyUntil = lateReplyUntil;
    m_resyncClosedBy =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RESYNC_CLOSE_MS);
    // The server sees the end of the stream and closes its side, which ends the link thread's
    // receive; the link thread then makes the new connection. So a server that serves one
    // client at a time has let the old one go before the new one knocks. Done under the
    // receive lock, so that the socket is the one whose reply is owed: a lost connection is
    // marked under the same lock before the link thread makes another.
    std::lock_guard socketLock(m_socketMutex);
    net::ShutdownSending(m_socket);
    m_receiveWake.Wake();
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

void CDeviceLinkSocket::CloseSocket(bool reset) {
    std::lock_guard lock(m_socketMutex);
    if (m_socket >= 0) {
        if (reset) {
            net::AbortSocket(m_socket);
        } else {
            net::CloseSocket(m_socket);
        }
        m_socket = -1;
    }
}

void CDeviceLinkSocket::CloseLateConnections(bool all) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_late.begin(); it != m_late.end();) {
        if (all || now >= it->until) {
            net::AbortSocket(it->fd);
            it = m_late.erase(it);
        } else {
            ++it;
        }
    }
}

void CDeviceLinkSocket::LateReplyCame() {
    // Under m_rxMutex. The reply that an exchange gave up on after the short wait came within
    // its window: the server answers again, if late, and gets the whole window back.
    ++m_discardedChunks;
    ++m_lateReplies;
    m_bServerSilent = false;
}

bool CDeviceLinkSocket::ReceiveLoop() {
    int fd;
    {
        std::lock_guard lock(m_socketMutex);
        fd = m_socket;  // only this thread replaces or closes it
    }
    std::uint8_t chunk[RX_BUFFER_BYTES];
    while (m_bRunning.load() != 0) {
        int slice = RECEIVE_SLICE_MS;
        {
            // A server that does not close its side of a connection being replaced is not
            // waited for beyond RESYNC_CLOSE_MS (a server that serves one client at a time has
            // let the old connection go before the new one comes, when it is not busy).
            std::lock_guard lock(m_rxMutex);
            if (m_resyncWanted) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      m_resyncClosedBy - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) {
                    return false;
                }
                slice = static_cast<int>(std::min<long long>(slice, left));
            }
        }
        // Replaced connections read on for their late replies, each until its request's window
        // is over.
        CloseLateConnections(false);
        for (const LateConnection& late : m_late) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  late.until - std::chrono::steady_clock::now())
                                  .count();
            slice = static_cast<int>(std::min<long long>(slice, left + 1));
        }
        net::PollEntry p[2 + MAX_LATE_CONNECTIONS] = {{fd, net::POLL_READABLE, 0},
                                                      {m_receiveWake.Fd(), net::POLL_READABLE, 0}};
        for (std::size_t i = 0; i < m_late.size(); ++i) {
            p[2 + i] = {m_late[i].fd, net::POLL_READABLE, 0};
        }
        const int ready = net::Poll(p, static_cast<int>(2 + m_late.size()), slice);
        if (ready < 0 && !net::LastErrorInterrupted()) {
            return true;
        }
        if (p[1].revents != 0) {
            m_receiveWake.Drain();
        }
        for (std::size_t i = m_late.size(); ready > 0 && i-- > 0;) {
            if (p[2 + i].revents == 0) {
                continue;
            }
            const long late = net::Receive(m_late[i].fd, chunk, sizeof chunk);
            if (late > 0) {
                std::lock_guard lock(m_rxMutex);
                LateReplyCame();
            }
            if (late >= 0 || !(net::LastErrorInterrupted() || net::LastErrorWouldBlock())) {
                // Its one reply came, or the server closed it.
                net::AbortSocket(m_late[i].fd);
                m_late.erase(m_late.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (ready <= 0 || p[0].revents == 0) {
            continue;
        }
        const long n = net::Receive(fd, chunk, sizeof chunk);
        if (n < 0 && (net::LastErrorInterrupted() || net::LastErrorWouldBlock())) {
            continue;
        }
        if (n <= 0) {
            return true;  // closed by the server, or failed
        }
        bool taken = false;
        {
            // The first chunk after a request is its reply; a chunk that nobody waits for
            // (a reply that came after its exchange gave up, or bytes sent unasked) is dropped.
            std::lock_guard lock(m_rxMutex);
            if (m_awaitingReply && !m_replyArrived) {
                StoreReceivedChunk(m_rxBuffer, chunk, static_cast<std::size_t>(n));
                m_replyArrived = true;
                taken = true;
            } else if (m_resyncWanted && m_lateReplyUntil) {
                LateReplyCame();
                m_lateReplyUntil.reset();  // nothing more to wait for on this connection
            } else {
                ++m_discardedChunks;
            }
        }
        if (taken) {
            m_rxCv.notify_all();
        }
    }
    return false;
}

void CDeviceLinkSocket::LinkLoop() {
    net::StartSockets();  // the platform's socket layer, started once per process
    // Since when the attempts have failed (the start, or the last loss).
    auto failingSince = std::chrono::steady_clock::now();
    while (m_bRunning.load() != 0) {
        if (!Connect()) {
            CloseSocket();
            const auto failing = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - failingSince);
            m_stop.SleepMs(ConnectPauseMs(failing.count()));
            continue;
        }
        ReportLink(1);
        m_bConnected.store(1);
        while (true) {
            const bool ended = ReceiveLoop();
            {
                std::lock_guard lock(m_rxMutex);
                if (!m_resyncWanted) {
                    break;  // closed by the server, failed, or the teardown
                }
            }
            // The connection owes a reply: reset it and make a new one. Made at once, it
            // replaces the old one without a report; otherwise the link is lost. One whose
            // late reply would show that the server answers again is read on until the
            // reply's window is over.
            std::optional<std::chrono::steady_clock::time_point> keepUntil;
            {
                std::lock_guard lock(m_rxMutex);
                keepUntil = m_lateReplyUntil;
                m_lateReplyUntil.reset();
            }
            // A connection the server has closed owes nothing more; one it has not closed
            // (busy with the reply, most likely) is read on beside the new one.
            if (!ended && keepUntil && *keepUntil > std::chrono::steady_clock::now()) {
                if (m_late.size() == MAX_LATE_CONNECTIONS) {
                    net::AbortSocket(m_late.front().fd);
                    m_late.erase(m_late.begin());
                }
                std::lock_guard lock(m_socketMutex);
                m_late.push_back({m_socket, *keepUntil});
                m_socket = -1;
            } else {
                CloseSocket(true);
            }
            const bool fresh = m_bRunning.load() != 0 && Connect();
            {
                std::lock_guard lock(m_rxMutex);
                m_resyncWanted = false;
                if (fresh) {
                    ++m_resyncs;
                }
            }
            m_rxCv.notify_all();
            if (!fresh) {
                break;
            }
        }
        {
            // Under the receive lock: an exchange that waits on this connection sees the loss,
            // and none asks for a new connection once the loss is marked.
            std::lock_guard lock(m_rxMutex);
            m_bConnected.store(0);
            m_resyncWanted = false;
            m_lateReplyUntil.reset();
            m_bServerSilent = false;
            ++m_connectionEnds;
        }
        m_rxCv.notify_all();
        ReportLink(0);
        CloseSocket();
        CloseLateConnections(true);
        failingSince = std::chrono::steady_clock::now();
        // A new attempt at once, without a pause.
    }
    CloseLateConnections(true);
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
    WakeReplyWait();  // an exchange waiting for its reply or a new connection gives up now
    {
        std::lock_guard socketLock(m_socketMutex);
        if (m_socket >= 0) {
            net::ShutdownSocket(m_socket);  // ends a pending connect or receive
        }
    }
    JoinThread(m_linkThread);
}

}  // namespace kestro
