#pragma once
// A TCP server on 127.0.0.1 at a port chosen free by the system, for the socket link tests and
// the benchmark: it accepts one client at a time, records every chunk it receives, and answers
// each chunk through a responder (an empty answer sends nothing), optionally after a delay.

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
                net::CloseSocket(m_client);
                m_client = -1;
            }
            net::PollEntry fds[2] = {{m_listener, net::POLL_READABLE, 0},
                                     {m_client, net::POLL_READABLE, 0}};
            const int n = net::Poll(fds, m_client >= 0 ? 2 : 1, 5);
            if (n <= 0) {
                continue;
            }
            if (fds[0].revents & net::POLL_READABLE) {
                const int c = net::Accept(m_listener);
                if (c >= 0) {
                    net::CloseSocket(m_client);
                    m_client = c;
                    std::lock_guard lock(m_mutex);
                    ++m_connections;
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
                    net::Send(m_client, reply.data(), reply.size());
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
    std::uint16_t port = 0;
    const net::SocketFd s = net::BindLoopback(port, 0);
    net::CloseSocket(s);
    return s >= 0 ? port : 0;
}

}  // namespace kestro::test
