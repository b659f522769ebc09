#pragma once
// A TCP server on 127.0.0.1 at a port chosen free by the system, for the socket link tests and
// the benchmark: it accepts one client at a time, records every chunk it receives, and answers
// each chunk through a responder (an empty answer sends nothing), optionally after a delay.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro::test {

class LoopbackServer {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Responder = std::function<Bytes(const Bytes& chunk)>;

    // Port 0: a free port chosen by the system.
    explicit LoopbackServer(std::uint16_t port = 0) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (m_listener >= 0) {
            ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~LoopbackServer() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_client >= 0) {
            ::close(m_client);
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // 0 when the server could not be set up.
    std::uint16_t Port() const { return m_port; }

    void SetResponder(Responder r) {
        std::lock_guard lock(m_mutex);
        m_responder = std::move(r);
    }
    // The answer to the next chunk only goes out after `delay`.
    void DelayNextReply(std::chrono::milliseconds delay) {
        std::lock_guard lock(m_mutex);
        m_nextDelay = delay;
    }
    // Closes the current client connection (call it once the connection has been accepted).
    void DropClient() { m_dropRequested = true; }

    bool WaitConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_connections >= n; });
    }
    bool WaitRepliesSent(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_repliesSent >= n; });
    }
    int Connections() {
        std::lock_guard lock(m_mutex);
        return m_connections;
    }
    std::vector<Bytes> Chunks() {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }

private:
    void Run() {
        while (!m_stop.load()) {
            if (m_dropRequested.exchange(false) && m_client >= 0) {
                ::close(m_client);
                m_client = -1;
            }
            pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_client, POLLIN, 0}};
            const int n = ::poll(fds, m_client >= 0 ? 2 : 1, 5);
            if (n <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    if (m_client >= 0) {
                        ::close(m_client);
                    }
                    m_client = c;
                    std::lock_guard lock(m_mutex);
                    ++m_connections;
                    m_cv.notify_all();
                }
                continue;
            }
            if (m_client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                std::uint8_t buf[256];
                const ssize_t got = ::recv(m_client, buf, sizeof buf, 0);
                if (got <= 0) {
                    ::close(m_client);
                    m_client = -1;
                    continue;
                }
                Bytes chunk(buf, buf + got);
                Bytes reply;
                std::chrono::milliseconds delay{0};
                {
                    std::lock_guard lock(m_mutex);
                    m_chunks.push_back(chunk);
                    if (m_responder) {
                        reply = m_responder(chunk);
                    }
                    delay = m_nextDelay;
                    m_nextDelay = std::chrono::milliseconds(0);
                }
                if (delay.count() > 0) {
                    std::this_thread::sleep_for(delay);
                }
                if (!reply.empty()) {
                    ::send(m_client, reply.data(), reply.size(), MSG_NOSIGNAL);
                    std::lock_guard lock(m_mutex);
                    ++m_repliesSent;
                    m_cv.notify_all();
                }
            }
        }
    }

    int m_listener = -1;
    int m_client = -1;  // used by the server thread only (and the destructor after the join)
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_dropRequested{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Responder m_responder;
    std::chrono::milliseconds m_nextDelay{0};
    std::vector<Bytes> m_chunks;
    int m_connections = 0;
    int m_repliesSent = 0;
};

// A loopback port with nothing listening on it: bound and released again.
inline std::uint16_t UnusedLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (s >= 0) {
        ::close(s);
    }
    return port;
}

}  // namespace kestro::test
