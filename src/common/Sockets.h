#pragma once
// The few socket operations the TCP link, the emulated device's TCP bridge and the tests need,
// the same on Linux (BSD sockets) and on Windows (Winsock). A socket is an int on both: a
// Winsock SOCKET is a kernel handle, and kernel handles keep their value in 32 bits (the same
// rule that lets 32- and 64-bit processes share them), so INVALID_SOCKET becomes -1.
//
// Nothing here raises SIGPIPE, and no socket is inherited by a child process.

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef _WIN32
#include <poll.h>
#endif

namespace kestro::net {

using SocketFd = int;
constexpr SocketFd NO_SOCKET = -1;

// Starts the platform's socket layer once per process (WSAStartup on Windows; nothing to do on
// Linux). Every function below calls it; true when sockets can be used.
bool StartSockets();

// A TCP socket for IPv4. NO_SOCKET on failure.
SocketFd TcpSocket();

// A TCP socket bound to 127.0.0.1 at `port` (0: a free port chosen by the system), listening
// with `backlog` when it is above 0, otherwise only bound (every connection to it is refused).
// `port` receives the port. NO_SOCKET on failure, with nothing left open.
SocketFd BindLoopback(std::uint16_t& port, int backlog);

// Connects `fd` to 127.0.0.1:`port`. Waits until the connection is made or refused. On
// Windows, where a refused loopback connection takes seconds to be reported, the wait looks at
// `stillWanted` (when given) every 100 ms and gives up once it returns false.
bool ConnectLoopback(SocketFd fd, std::uint16_t port, bool (*stillWanted)(void*) = nullptr,
                     void* context = nullptr);

// TcpSocket and ConnectLoopback in one, with TCP_NODELAY set. NO_SOCKET on failure.
SocketFd OpenLoopbackConnection(std::uint16_t port);

// Takes one connection from a listening socket; `peer` (when given) receives "address:port".
// The new socket is non-blocking when asked. NO_SOCKET when none can be taken.
SocketFd Accept(SocketFd listener, std::string* peer = nullptr, bool nonBlocking = false);

void SetNoDelay(SocketFd fd);
void CloseSocket(SocketFd fd);
// Closes with a reset instead of the orderly end: whatever is still in flight on the connection
// is dropped, and no TIME_WAIT state is left behind on this side.
void AbortSocket(SocketFd fd);
// Ends both directions, which ends a receive or a connect waiting on the socket elsewhere.
void ShutdownSocket(SocketFd fd);
// Ends the sending direction only: the peer sees the end of the stream, and whatever it still
// sends can be received until it closes its side.
void ShutdownSending(SocketFd fd);

// Sends once; with `dontWait` the call never blocks (it sends nothing when the socket cannot
// take data now). The count sent, or -1 on failure.
long Send(SocketFd fd, const void* data, std::size_t length, bool dontWait = false);
// Receives once: the count received, 0 when the peer closed, -1 on failure.
long Receive(SocketFd fd, void* dest, std::size_t length);

// What the last failed call of this thread was about.
bool LastErrorInterrupted();  // a signal came (EINTR); try again
bool LastErrorWouldBlock();   // a non-blocking socket has nothing now
std::string LastErrorText();

// Waits for sockets as poll() does. Entries with a negative fd are passed over. Returns the
// number of entries with events, 0 when the time ran out, -1 on failure. A timeout of -1 waits
// without limit. `events` asks for POLL_READABLE; `revents` may also hold POLL_HANGUP and
// POLL_FAILURE.
#ifdef _WIN32
constexpr short POLL_READABLE = 0x0001;
constexpr short POLL_FAILURE = 0x0008;
constexpr short POLL_HANGUP = 0x0010;
#else
constexpr short POLL_READABLE = POLLIN;
constexpr short POLL_FAILURE = POLLERR;
constexpr short POLL_HANGUP = POLLHUP;
#endif
struct PollEntry {
    SocketFd fd;
    short events;
    short revents;
};
int Poll(PollEntry* entries, std::size_t count, int timeoutMs);

// Something a Poll can wait for beside the sockets: Wake() makes Fd() readable until Drain().
// An eventfd on Linux, a UDP socket that sends itself a datagram on Windows.
class Waker {
public:
    Waker() = default;
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    bool Open();  // false when it cannot be set up
    void Wake();
    void Drain();
    void Close();
    SocketFd Fd() const { return m_fd; }

private:
    SocketFd m_fd = NO_SOCKET;
#ifdef _WIN32
    std::uint16_t m_port = 0;
#endif
};

}  // namespace kestro::net
