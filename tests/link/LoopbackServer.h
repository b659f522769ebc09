#pragma once
// A TCP server on 127.0.0.1 at a port chosen free by the system, for the socket link tests: it
// accepts one client at a time (a new connection replaces the old one), records every chunk it
// receives, and answers each chunk through a responder (an empty answer sends nothing),
// optionally after a delay. A delayed reply does not hold up the server: it goes on receiving
// and accepting meanwhile, and a reply due to a client that has been replaced is dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Sockets.h"

namespace kestro::test {

class LoopbackServer {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Responder = std::function<Bytes(const Bytes& chunk)>;

    // Port 0: a free port chosen by the system.
    explicit LoopbackServer(std::uint16_t port = 0) {
        m_listener = net::BindLoopback(port, 4);
        if (m_listener < 0) {
            return;
        }
        m_port = port;
        m_thread = std::thread([this] { Run(); });
    }
    ~LoopbackServer() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        net::CloseSocket(m_client);
        net::CloseSocket(m_listener);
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
    // Sends `bytes` to the current client at once, unasked.
    void SendUnasked(Bytes bytes) {
        std::lock_guard lock(m_mutex);
        m_unasked.push_back(std::move(bytes));
    }

    bool WaitConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_connections >= n; });
    }
    bool WaitRepliesSent(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_repliesSent >= n; });
    }
    bool WaitChunks(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_chunks.size() >= n; });
    }
    int Connections() {
        std::lock_guard lock(m_mutex);
        return m_connections;
    }
    int RepliesSent() {
        std::lock_guard lock(m_mutex);
        return m_repliesSent;
    }
    std::vector<Bytes> Chunks() {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int connection;  // the connection it is due to (fd numbers are reused)
        Bytes bytes;
    };

    void SendDue() {
        std::vector<Pending> due;
        {
            std::lock_guard lock(m_mutex);
            for (Bytes& b : m_unasked) {
                m_pending.push_back(
                    {std::chrono::steady_clock::now(), m_clientConnection, std::move(b)});
            }
            m_unasked.clear();
            const auto now = std::chrono::steady_clock::now();
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (it->due <= now) {
                    due.push_back(std::move(*it));
                    it = m_pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const Pending& p : due) {
            if (p.connection != m_clientConnection || m_client < 0) {
                continue;  // its connection is gone
            }
            {
                // Counted before it goes out: a link that has the reply sees the count.
                std::lock_guard lock(m_mutex);
                ++m_repliesSent;
                m_cv.notify_all();
            }
            net::Send(m_client, p.bytes.data(), p.bytes.size());
        }
    }

    void Run() {
        while (!m_stop.load()) {
            if (m_dropRequested.exchange(false) && m_client >= 0) {
                net::CloseSocket(m_client);
                m_client = -1;
            }
            SendDue();
            net::PollEntry fds[2] = {{m_listener, net::POLL_READABLE, 0},
                                     {m_client, net::POLL_READABLE, 0}};
            const int n = net::Poll(fds, m_client >= 0 ? 2 : 1, 1);
            if (n <= 0) {
                continue;
            }
            if (fds[0].revents & net::POLL_READABLE) {
                const int c = net::Accept(m_listener);
                if (c >= 0) {
                    net::CloseSocket(m_client);
                    m_client = c;
                    std::lock_guard lock(m_mutex);
                    m_clientConnection = ++m_connections;
                    m_cv.notify_all();
                }
                continue;
            }
            if (m_client >= 0 &&
                (fds[1].revents & (net::POLL_READABLE | net::POLL_HANGUP | net::POLL_FAILURE))) {
                std::uint8_t buf[256];
                const long got = net::Receive(m_client, buf, sizeof buf);
                if (got <= 0) {
                    net::CloseSocket(m_client);
                    m_client = -1;
                    continue;
                }
                Bytes chunk(buf, buf + got);
                std::lock_guard lock(m_mutex);
                m_chunks.push_back(chunk);
                m_cv.notify_all();
                Bytes reply;
                if (m_responder) {
                    reply = m_responder(chunk);
                }
                if (!reply.empty()) {
                    m_pending.push_back({std::chrono::steady_clock::now() + m_nextDelay,
                                         m_clientConnection, reply});
                }
                m_nextDelay = std::chrono::milliseconds(0);
            }
        }
    }

    int m_listener = -1;
    int m_client = -1;  // used by the server thread only (and the destructor after the join)
    int m_clientConnection = 0;  // which connection m_client is (1 the first); under m_mutex
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_dropRequested{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Responder m_responder;
    std::chrono::milliseconds m_nextDelay{0};
    std::vector<Bytes> m_chunks;
    std::vector<Bytes> m_unasked;
    std::vector<Pending> m_pending;
    int m_connections = 0;
    int m_repliesSent = 0;
};

// A loopback port with nothing listening on it: bound and released again.
inline std::uint16_t UnusedLoopbackPort() {
    std::uint16_t port = 0;
    const net::SocketFd s = net::BindLoopback(port, 0);
    net::CloseSocket(s);
    return s >= 0 ? port : 0;
}

}  // namespace kestro::test
