#pragma once
// A TCP server on 127.0.0.1 at a port chosen free by the system, for the socket link tests. It
// behaves like a bridge in front of one device: it serves one request at a time and answers
// each on the connection it came on. Every chunk it receives is
// recorded and answered through a responder (an empty answer sends nothing), after a delay when
// one is set. While a reply is held back the server reads nothing else, so later requests wait
// behind it, as they do at a real device; a reply whose connection the client has closed or
// reset meanwhile is lost with that connection. Connections stay open until the client closes
// them (or DropClient), so a client that replaces its connection gets no help from the server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (const Connection& c : m_open) {
            net::CloseSocket(c.fd);
        }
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
    // Every reply from now on goes out `delay` after its request was read.
    void SetReplyDelay(std::chrono::milliseconds delay) {
        std::lock_guard lock(m_mutex);
        m_delay = delay;
    }
    // The answer to the next request only goes out after `delay` (instead of the usual one).
    void DelayNextReply(std::chrono::milliseconds delay) {
        std::lock_guard lock(m_mutex);
        m_nextDelay = delay;
    }
    // Closes the newest connection (call it once the connection has been accepted).
    void DropClient() { m_dropRequested = true; }
    // Sends `bytes` on the newest connection, unasked, as soon as no reply is held back.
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
    // Replies handed to a connection that was still open as far as the server knew.
    int RepliesSent() {
        std::lock_guard lock(m_mutex);
        return m_repliesSent;
    }
    std::vector<Bytes> Chunks() {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }
    // Which connection (1 = the first accepted) each recorded chunk came on.
    std::vector<int> ChunkConnections() {
        std::lock_guard lock(m_mutex);
        return m_chunkConnections;
    }

private:
    struct Connection {
        int fd;
        int number;  // 1 = the first accepted
    };

    // Waits until `due` unless the server is stopped; false when stopped.
    bool HoldUntil(std::chrono::steady_clock::time_point due) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_until(lock, due, [&] { return m_stop; });
        return !m_stop;
    }

    void Close(std::size_t i) {
        net::CloseSocket(m_open[i].fd);
        m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(i));
    }

    void SendUnaskedNow() {
        std::vector<Bytes> unasked;
        {
            std::lock_guard lock(m_mutex);
            unasked.swap(m_unasked);
        }
        for (const Bytes& b : unasked) {
            if (!m_open.empty()) {
                net::Send(m_open.back().fd, b.data(), b.size());
            }
        }
    }

    // Reads one chunk from connection i and answers it, after its delay.
    void Serve(std::size_t i) {
        std::uint8_t buf[256];
        const long got = net::Receive(m_open[i].fd, buf, sizeof buf);
        if (got <= 0) {
            Close(i);
            return;
        }
        const Bytes chunk(buf, buf + got);
        const auto read = std::chrono::steady_clock::now();
        Bytes reply;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(m_mutex);
            m_chunks.push_back(chunk);
            m_chunkConnections.push_back(m_open[i].number);
            m_cv.notify_all();
            if (m_responder) {
                reply = m_responder(chunk);
            }
            delay = m_nextDelay.value_or(m_delay);
            m_nextDelay.reset();
        }
        if (reply.empty()) {
            return;
        }
        if (!HoldUntil(read + delay)) {
            return;
        }
        {
            // Counted before it goes out: a link that has the reply sees the count.
            std::lock_guard lock(m_mutex);
            ++m_repliesSent;
            m_cv.notify_all();
        }
        net::Send(m_open[i].fd, reply.data(), reply.size());
    }

    void Run() {
        while (true) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stop) {
                    return;
                }
            }
            if (m_dropRequested.exchange(false) && !m_open.empty()) {
                Close(m_open.size() - 1);
            }
            SendUnaskedNow();
            std::vector<net::PollEntry> fds{{m_listener, net::POLL_READABLE, 0}};
            for (const Connection& c : m_open) {
                fds.push_back({c.fd, net::POLL_READABLE, 0});
            }
            const int n = net::Poll(fds.data(), static_cast<int>(fds.size()), 1);
            if (n <= 0) {
                continue;
            }
            if (fds[0].revents & net::POLL_READABLE) {
                const int c = net::Accept(m_listener);
                if (c >= 0) {
                    std::lock_guard lock(m_mutex);
                    m_open.push_back({c, ++m_connections});
                    m_cv.notify_all();
                }
                continue;
            }
            // One request at a time: the first connection with something to read is served,
            // then all are looked at again.
            for (std::size_t k = 1; k < fds.size(); ++k) {
                if (fds[k].revents & (net::POLL_READABLE | net::POLL_HANGUP | net::POLL_FAILURE)) {
                    Serve(k - 1);
                    break;
                }
            }
        }
    }

    int m_listener = -1;
    std::vector<Connection> m_open;  // the server thread's only (and the destructor's)
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_dropRequested{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    Responder m_responder;
    std::chrono::milliseconds m_delay{0};
    std::optional<std::chrono::milliseconds> m_nextDelay;
    std::vector<Bytes> m_chunks;
    std::vector<int> m_chunkConnections;
    std::vector<Bytes> m_unasked;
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
