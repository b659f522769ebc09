/*
 * Maps Sockets.h onto Winsock. Sockets are made through NewSocket, which starts Winsock once and
 * clears handle inheritance, and they pass through the program as ints converted with ToFd and
 * ToSocket. POSIX behaviour Winsock lacks is built here: a connect runs non-blocking and is
 * watched in 100 ms slices so a caller can give up, a non-waiting send first polls for room, Poll
 * translates flags and skips negative entries, and the Waker is a UDP socket that sends itself a
 * byte. Errors stay in WSAGetLastError for the LastError functions.
 */
#include "common/Sockets.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/WinText.h"

namespace kestro::net {

namespace {

// A SOCKET as the int the rest of the program keeps (see Sockets.h), and back.
SocketFd ToFd(SOCKET s) {
    return s == INVALID_SOCKET ? NO_SOCKET : static_cast<SocketFd>(s);
}
SOCKET ToSocket(SocketFd fd) {
    // A negative int goes back to INVALID_SOCKET; any other value widens through uintptr_t to the
    // handle value kept in 32 bits.
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<std::uintptr_t>(fd));
}

bool SetBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

SOCKET NewSocket(int type, int protocol) {
    if (!StartSockets()) {
        return INVALID_SOCKET;
    }
    const SOCKET s = ::socket(AF_INET, type, protocol);
    // Clearing HANDLE_FLAG_INHERIT keeps the socket out of child processes, the counterpart of
    // SOCK_CLOEXEC on Linux.
    if (s != INVALID_SOCKET) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

short ToWsaEvents(short events) {
    return (events & POLL_READABLE) != 0 ? POLLRDNORM : 0;
}

short FromWsaEvents(short revents) {
    short out = 0;
    // Either read band counts as readable, and POLLNVAL (an invalid socket) is reported as a
    // failure, because the portable flag set has no separate bit for it.
    if ((revents & (POLLRDNORM | POLLRDBAND)) != 0) {
        out |= POLL_READABLE;
    }
    if ((revents & POLLHUP) != 0) {
        out |= POLL_HANGUP;
    }
    if ((revents & (POLLERR | POLLNVAL)) != 0) {
        out |= POLL_FAILURE;
    }
    return out;
}

}  // namespace

bool StartSockets() {
    static std::once_flag once;
    static bool started = false;
    // call_once makes concurrent first callers wait for a single WSAStartup; its result is
    // remembered, including a failure, and it is not retried.
    std::call_once(once, [] {
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

SocketFd TcpSocket() {
    return ToFd(NewSocket(SOCK_STREAM, IPPROTO_TCP));
}

SocketFd BindLoopback(std::uint16_t& port, int backlog) {
    const SOCKET s = NewSocket(SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return NO_SOCKET;
    }
    // No other socket may take the port beside this one (SO_REUSEADDR would allow just that
    // on Windows).
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a = LoopbackAddress(port);
    int len = sizeof a;
    // Binding port 0 takes a free port; getsockname reads back the chosen one so that `port` can
    // report it.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (backlog > 0 && ::listen(s, backlog) != 0) ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // closesocket may change the thread's error, so the original one is saved and restored for
        // LastErrorText.
        const int err = ::WSAGetLastError();
        ::closesocket(s);
        ::WSASetLastError(err);
        return NO_SOCKET;
    }
    port = ntohs(a.sin_port);
    return ToFd(s);
}

bool ConnectLoopback(SocketFd fd, std::uint16_t port, bool (*stillWanted)(void*), void* context) {
    const SOCKET s = ToSocket(fd);
    const sockaddr_in server = LoopbackAddress(port);
    // Windows retries a refused SYN for about two seconds before it gives up, so the connect
    // runs without blocking and is watched in slices.
    if (!SetBlocking(s, false)) {
        return false;
    }
    bool connected = false;
    // A non-blocking connect that completes at once counts as connected; any error other than
    // WSAEWOULDBLOCK leaves it false.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
        connected = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        for (;;) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval slice{0, 100 * 1000};
            // Winsock ignores select's first argument; a refused connect shows up in the exception
            // set and a completed one in the write set.
            const int r = ::select(0, nullptr, &writable, &failed, &slice);
            if (r < 0) {
                break;
            }
            if (r > 0) {
                connected = FD_ISSET(s, &writable) && !FD_ISSET(s, &failed);
                break;
            }
            // The callback is asked only after a slice with no result, so with no callback the
            // loop waits until Windows reports success or refusal.
            if (stillWanted != nullptr && !stillWanted(context)) {
                break;
            }
        }
    }
    // Blocking mode is restored whatever happened, and failing to restore it counts as failure
    // even after a successful connect.
    return SetBlocking(s, true) && connected;
}

SocketFd OpenLoopbackConnection(std::uint16_t port) {
    const SocketFd fd = TcpSocket();
    if (fd < 0) {
        return NO_SOCKET;
    }
    if (!ConnectLoopback(fd, port)) {
        CloseSocket(fd);
        return NO_SOCKET;
    }
    SetNoDelay(fd);
    return fd;
}

SocketFd Accept(SocketFd listener, std::string* peer, bool nonBlocking) {
    sockaddr_in a{};
    int len = sizeof a;
    // Winsock has no accept4, so inheritance and blocking mode are set once the socket already
    // exists.
    const SOCKET s = ::accept(ToSocket(listener), reinterpret_cast<sockaddr*>(&a), &len);
    if (s == INVALID_SOCKET) {
        return NO_SOCKET;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // An accepted socket takes the listener's mode; make it the one asked for.
    SetBlocking(s, !nonBlocking);
    if (peer != nullptr) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        *peer = std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }
    return ToFd(s);
}

void SetNoDelay(SocketFd fd) {
    const BOOL on = TRUE;
    ::setsockopt(ToSocket(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

void CloseSocket(SocketFd fd) {
    if (fd >= 0) {
        ::closesocket(ToSocket(fd));
    }
}

void AbortSocket(SocketFd fd) {
    if (fd < 0) {
        return;
    }
    const linger reset{1, 0};
    ::setsockopt(ToSocket(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                 sizeof reset);
    ::closesocket(ToSocket(fd));
}

void ShutdownSending(SocketFd fd) {
    if (fd >= 0) {
        ::shutdown(ToSocket(fd), SD_SEND);
    }
}

void ShutdownSocket(SocketFd fd) {
    if (fd >= 0) {
        ::shutdown(ToSocket(fd), SD_BOTH);
    }
}

long Send(SocketFd fd, const void* data, std::size_t length, bool dontWait) {
    const SOCKET s = ToSocket(fd);
    // A zero-timeout poll runs first; with no room the call returns -1 with WSAEWOULDBLOCK set, so
    // LastErrorWouldBlock reports it as on Linux.
    if (dontWait) {
        // Winsock has no per-call MSG_DONTWAIT: send only when the socket takes data now.
        WSAPOLLFD p{s, POLLWRNORM, 0};
        const int r = ::WSAPoll(&p, 1, 0);
        if (r < 0) {
            return -1;
        }
        if (r == 0 || (p.revents & POLLWRNORM) == 0) {
            ::WSASetLastError(WSAEWOULDBLOCK);
            return -1;
        }
    }
    const int n = ::send(s, static_cast<const char*>(data), static_cast<int>(length), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long Receive(SocketFd fd, void* dest, std::size_t length) {
    const int n = ::recv(ToSocket(fd), static_cast<char*>(dest), static_cast<int>(length), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

bool LastErrorInterrupted() {
    return ::WSAGetLastError() == WSAEINTR;
}
bool LastErrorWouldBlock() {
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

std::string LastErrorText() {
    const int err = ::WSAGetLastError();
    // When the system has no text for the code, the number itself is given, as "socket error "
    // followed by the code.
    const std::string s = win::ErrorText(static_cast<std::uint32_t>(err));
    return s.empty() ? "socket error " + std::to_string(err) : s;
}

int Poll(PollEntry* entries, std::size_t count, int timeoutMs) {
    std::vector<WSAPOLLFD> wsa;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < count; ++i) {
        // revents is cleared on every entry, including skipped ones, so an entry with a negative
        // fd reads as having no events.
        entries[i].revents = 0;
        if (entries[i].fd >= 0) {
            wsa.push_back(WSAPOLLFD{ToSocket(entries[i].fd), ToWsaEvents(entries[i].events), 0});
            index.push_back(i);
        }
    }
    if (wsa.empty()) {
        // WSAPoll refuses an empty set; the wait is only a pause then.
        if (timeoutMs != 0) {
            ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        }
        return 0;
    }
    const int r = ::WSAPoll(wsa.data(), static_cast<ULONG>(wsa.size()), timeoutMs);
    if (r <= 0) {
        return r < 0 ? -1 : 0;
    }
    int ready = 0;
    for (std::size_t k = 0; k < wsa.size(); ++k) {
        entries[index[k]].revents = FromWsaEvents(wsa[k].revents);
        if (entries[index[k]].revents != 0) {
            ++ready;
        }
    }
    return ready;
}

Waker::~Waker() {
    Close();
}

bool Waker::Open() {
    Close();
    const SOCKET s = NewSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return false;
    }
    // Port 0 gives the waker a free loopback port, read back so that Wake can address its datagram
    // to this socket itself.
    sockaddr_in a = LoopbackAddress(0);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || !SetBlocking(s, false)) {
        ::closesocket(s);
        return false;
    }
    m_port = ntohs(a.sin_port);
    m_fd = ToFd(s);
    return true;
}

void Waker::Wake() {
    const sockaddr_in self = LoopbackAddress(m_port);
    const char one = 1;
    ::sendto(ToSocket(m_fd), &one, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
}

void Waker::Drain() {
    char buffer[64];
    // recv takes one datagram per call, so it loops until the non-blocking socket has nothing left
    // and recv fails.
    while (::recv(ToSocket(m_fd), buffer, sizeof buffer, 0) > 0) {
    }
}

void Waker::Close() {
    if (m_fd >= 0) {
        ::closesocket(ToSocket(m_fd));
        m_fd = NO_SOCKET;
    }
}

}  // namespace kestro::net
