/*
 * Maps Sockets.h onto BSD sockets almost one to one. Every socket and eventfd made here is
 * close-on-exec, and every send uses MSG_NOSIGNAL, so none reaches a child process and a closed
 * peer yields an error rather than SIGPIPE. Failures stay in errno for the LastError functions, so
 * those must be called before anything else changes errno. The Waker is an eventfd that Poll can
 * watch beside the sockets.
 */
#include "common/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::net {

// Poll hands the caller's array straight to poll(), which holds only while the two layouts match
// field by field.
static_assert(sizeof(PollEntry) == sizeof(pollfd) &&
                  offsetof(PollEntry, fd) == offsetof(pollfd, fd) &&
                  offsetof(PollEntry, events) == offsetof(pollfd, events) &&
                  offsetof(PollEntry, revents) == offsetof(pollfd, revents),
              "PollEntry is handed to poll() as it is");

bool StartSockets() {
    return true;
}

SocketFd TcpSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

SocketFd BindLoopback(std::uint16_t& port, int backlog) {
    const int fd = TcpSocket();
    if (fd < 0) {
        return NO_SOCKET;
    }
    if (backlog > 0) {
        // A listener gets its port again at once after a previous one closed. A socket that
        // is only bound keeps its port to itself.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // close may overwrite errno, so the bind, listen or getsockname error is saved and put
        // back for LastErrorText.
        const int err = errno;
        ::close(fd);
        errno = err;
        return NO_SOCKET;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The give-up callback and its context go unused here; the connect blocks until it is made or
// refused.
bool ConnectLoopback(SocketFd fd, std::uint16_t port, bool (*)(void*), void*) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

SocketFd OpenLoopbackConnection(std::uint16_t port) {
    const int fd = TcpSocket();
    if (fd < 0) {
        return NO_SOCKET;
    }
    if (!ConnectLoopback(fd, port)) {
        ::close(fd);
        return NO_SOCKET;
    }
    SetNoDelay(fd);
    return fd;
}

SocketFd Accept(SocketFd listener, std::string* peer, bool nonBlocking) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // accept4 sets close-on-exec and the non-blocking mode in the same call that creates the
    // socket, so no fork on another thread can come between them.
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len,
                             SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    if (fd >= 0 && peer != nullptr) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        *peer = std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }
    return fd;
}

void SetNoDelay(SocketFd fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void CloseSocket(SocketFd fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

void AbortSocket(SocketFd fd) {
    if (fd < 0) {
        return;
    }
    // l_onoff 1 with l_linger 0 makes close send a reset and drop unsent data instead of the
    // orderly end.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

void ShutdownSending(SocketFd fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
    }
}

void ShutdownSocket(SocketFd fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

long Send(SocketFd fd, const void* data, std::size_t length, bool dontWait) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT makes
    // only this one call non-blocking.
    return ::send(fd, data, length, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
}

long Receive(SocketFd fd, void* dest, std::size_t length) {
    return ::recv(fd, dest, length, 0);
}

bool LastErrorInterrupted() {
    return errno == EINTR;
}
bool LastErrorWouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}
std::string LastErrorText() {
    return std::strerror(errno);
}

int Poll(PollEntry* entries, std::size_t count, int timeoutMs) {
    return ::poll(reinterpret_cast<pollfd*>(entries), count, timeoutMs);
}

Waker::~Waker() {
    Close();
}

bool Waker::Open() {
    Close();
    m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_fd >= 0;
}

void Waker::Wake() {
    // Each write adds 1 to the eventfd counter; two wakes before a drain leave it at 2, still a
    // single readable state.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void Waker::Drain() {
    // One 8-byte read returns the whole counter and resets it to zero, so a single call clears any
    // number of wakes.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof count);
}

void Waker::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = NO_SOCKET;
    }
}

}  // namespace kestro::net
