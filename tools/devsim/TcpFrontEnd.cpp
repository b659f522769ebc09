/*
 * One thread polls a wake-up handle, the listening socket and every client socket together. A
 * client's bytes go into its own FrameParser, and each whole frame goes through
 * DeviceModel::Handle, with the reply sent before the next frame is parsed. Stop wakes the thread
 * through m_wake and joins it; on the way out the thread closes the listener, then drops its
 * clients. m_port, m_running and m_clients are atomics read by other threads; m_lastError is
 * guarded by m_errorMutex.
 */
#include "devsim/TcpFrontEnd.h"

#include <memory>
#include <system_error>
#include <vector>

#include "common/Sockets.h"
#include "devsim/TcpFrame.h"

namespace kestro::devsim {

namespace {

// Per-connection state, owned by the serving thread; the parser keeps a partial frame between
// reads.
struct Client {
    net::SocketFd fd = net::NO_SOCKET;
    std::string peer;
    FrameParser parser;
};

}  // namespace

TcpFrontEnd::TcpFrontEnd(DeviceModel& model, std::uint16_t port) : m_model(model), m_port(port) {}

TcpFrontEnd::~TcpFrontEnd() {
    Stop();
}

std::string TcpFrontEnd::LastError() const {
    std::lock_guard lock(m_errorMutex);
    return m_lastError;
}

bool TcpFrontEnd::Listen() {
    if (m_listenFd >= 0) {
        return true;
    }
    // Every failure path closes whatever was opened so far, leaving the object as it was before
    // the call.
    auto fail = [this](const std::string& what) {
        {
            std::lock_guard lock(m_errorMutex);
            m_lastError = what + ": " + net::LastErrorText();
        }
        net::CloseSocket(m_listenFd);
        m_listenFd = net::NO_SOCKET;
        m_wake.Close();
        return false;
    };
    if (!net::StartSockets()) {
        return fail("cannot start the socket layer");
    }
    const std::string where = "127.0.0.1:" + std::to_string(m_port.load());
    // The port is read back from BindLoopback and stored, which is how a request for port 0
    // becomes the port that Port() reports.
    std::uint16_t port = m_port.load();
    m_listenFd = net::BindLoopback(port, MAX_TCP_CLIENTS);
    if (m_listenFd < 0) {
        return fail("cannot listen on " + where);
    }
    m_port = port;
    if (!m_wake.Open()) {
        return fail("cannot create a wake-up event");
    }
    return true;
}

bool TcpFrontEnd::Start() {
    if (m_running.load()) {
        return true;
    }
    if (!Listen()) {
        return false;
    }
    // Set before the thread exists so that Running() is true as soon as Start returns; it is reset
    // if the thread cannot be created.
    m_running = true;
    try {
        m_thread = std::thread([this] { Serve(); });
    } catch (const std::system_error& e) {
        m_running = false;
        {
            std::lock_guard lock(m_errorMutex);
            m_lastError = std::string("cannot start the serving thread: ") + e.what();
        }
        Stop();
        return false;
    }
    return true;
}

void TcpFrontEnd::Stop() {
    // Only a started thread is woken and joined. The thread closes the listener itself on exit, so
    // the check below matters when only Listen ran or Start failed.
    if (m_thread.joinable()) {
        m_wake.Wake();
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        net::CloseSocket(m_listenFd);
        m_listenFd = net::NO_SOCKET;
    }
    m_wake.Close();
    m_running = false;
}

void TcpFrontEnd::Serve() {
    std::vector<std::unique_ptr<Client>> clients;
    // Closes the socket, logs the peer with an optional reason and removes entry i, so every index
    // past i shifts down by one.
    auto drop = [this, &clients](std::size_t i, const std::string& why) {
        net::CloseSocket(clients[i]->fd);
        m_model.NoteDisconnected(clients[i]->peer + (why.empty() ? "" : " (" + why + ")"));
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        m_clients = static_cast<int>(clients.size());
    };
    // Waits out a held-back reply; false when Stop() came first.
    auto pause = [this](std::uint32_t ms) {
        net::PollEntry p{m_wake.Fd(), net::POLL_READABLE, 0};
        int r;
        do {
            r = net::Poll(&p, 1, static_cast<int>(ms));
        } while (r < 0 && net::LastErrorInterrupted());
        return r == 0;
    };

    bool stopping = false;
    std::vector<net::PollEntry> fds;
    while (!stopping) {
        fds.clear();
        // Slot 0 is the wake-up handle and slot 1 the listener; client sockets start at slot 2, in
        // list order.
        fds.push_back({m_wake.Fd(), net::POLL_READABLE, 0});
        fds.push_back({m_listenFd, net::POLL_READABLE, 0});
        for (const auto& c : clients) {
            fds.push_back({c->fd, net::POLL_READABLE, 0});
        }
        int r = net::Poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (net::LastErrorInterrupted()) {
                continue;
            }
            break;
        }
        // Any event on the wake-up handle ends the loop, even when clients also have data waiting.
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents & net::POLL_READABLE) {
            std::string peer;
            const net::SocketFd fd = net::Accept(m_listenFd, &peer, true);
            if (fd >= 0) {
                if (static_cast<int>(clients.size()) >= MAX_TCP_CLIENTS) {
                    net::CloseSocket(fd);
                    m_model.NoteDisconnected(peer + " (refused: too many clients)");
                } else {
                    net::SetNoDelay(fd);
                    auto c = std::make_unique<Client>();
                    c->fd = fd;
                    c->peer = peer;
                    m_model.NoteConnected(c->peer);
                    clients.push_back(std::move(c));
                    m_clients = static_cast<int>(clients.size());
                }
            }
        }
        // Serve the clients of this round, newest last; a dropped client leaves the list, so
        // walk by file descriptor.
        for (std::size_t k = 2; k < fds.size() && !stopping; ++k) {
            if (fds[k].revents == 0) {
                continue;
            }
            std::size_t i = 0;
            while (i < clients.size() && clients[i]->fd != fds[k].fd) {
                ++i;
            }
            if (i == clients.size()) {
                continue;
            }
            Client& c = *clients[i];
            std::uint8_t buf[4096];
            long n = net::Receive(c.fd, buf, sizeof buf);
            // Interrupted or would-block reads are retried on the next poll round; a read of zero
            // bytes means the peer closed and is logged without a reason.
            if (n < 0 && (net::LastErrorInterrupted() || net::LastErrorWouldBlock())) {
                continue;
            }
            if (n <= 0) {
                drop(i, n == 0 ? "" : net::LastErrorText());
                continue;
            }
            c.parser.Feed(buf, static_cast<std::size_t>(n));
            bool dropped = false;
            while (!dropped && !stopping) {
                FrameParser::Frame frame;
                std::size_t skipped = 0;
                auto res = c.parser.Next(frame, skipped);
                if (res == FrameParser::Result::NeedMore) {
                    break;
                }
                if (res == FrameParser::Result::Garbage) {
                    m_model.NoteBadFrame(c.peer + ": " + std::to_string(skipped) +
                                         " byte(s) without a start mark");
                    continue;
                }
                if (!frame.Good()) {
                    m_model.NoteBadFrame(c.peer + ": " + frame.Problem());
                    // In strict mode a bad frame is logged and skipped; otherwise it is still
                    // handled like a good one.
                    if (m_model.Options().strict) {
                        continue;
                    }
                }
                const LinkReply reply = m_model.Handle(frame.command);
                // Read after Handle, so the wrong-start-mark setting in force once this command
                // has been handled shapes its reply.
                const DeviceFaults faults = m_model.Faults();
                auto bytes = BuildReplyFrame(frame.command, reply, faults.wrongStartMark);
                if (!bytes.empty()) {
                    // A held reply blocks the whole thread, so every other client waits too; a
                    // wake-up during the hold stops serving without sending the reply.
                    if (reply.holdMs > 0 && !pause(reply.holdMs)) {
                        stopping = true;
                        break;
                    }
                    // Anything short of the whole frame counts as a failure, so a kept connection
                    // never sits in the middle of a reply.
                    long sent = net::Send(c.fd, bytes.data(), bytes.size(), true);
                    if (sent != static_cast<long>(bytes.size())) {
                        // A client that does not take its replies is dropped rather than
                        // waited for.
                        drop(i, sent < 0 ? net::LastErrorText() : "reply not taken");
                        dropped = true;
                        break;
                    }
                }
                // Close-link is checked even when nothing was sent, for example for a silent or
                // refused read.
                if (reply.closeLink) {
                    drop(i, "link closed on purpose");
                    dropped = true;
                }
            }
        }
    }
    // Stop listening before the clients are dropped: a client that reconnects at once must be
    // refused, not left in the backlog of a socket that is about to close.
    net::CloseSocket(m_listenFd);
    m_listenFd = net::NO_SOCKET;
    // Dropping from the back keeps the other indices valid, and each remaining peer is logged with
    // the reason stopping.
    while (!clients.empty()) {
        drop(clients.size() - 1, "stopping");
    }
}

}  // namespace kestro::devsim
