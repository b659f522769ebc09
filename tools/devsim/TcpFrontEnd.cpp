#include "devsim/TcpFrontEnd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "devsim/TcpFrame.h"

namespace kestro::devsim {

namespace {

struct Client {
    int fd = -1;
    std::string peer;
    FrameParser parser;
};

std::string PeerName(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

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
    auto fail = [this](const std::string& what, int err) {
        {
            std::lock_guard lock(m_errorMutex);
            m_lastError = what + ": " + std::strerror(err);
        }
        if (m_listenFd >= 0) {
            ::close(m_listenFd);
            m_listenFd = -1;
        }
        if (m_wakeFd >= 0) {
            ::close(m_wakeFd);
            m_wakeFd = -1;
        }
        return false;
    };
    const std::string where = "127.0.0.1:" + std::to_string(m_port.load());
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        return fail("cannot create a socket", errno);
    }
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_port.load());
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("cannot listen on " + where, errno);
    }
    if (::listen(m_listenFd, MAX_TCP_CLIENTS) != 0) {
        return fail("cannot listen on " + where, errno);
    }
    socklen_t len = sizeof addr;
    if (::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail("cannot learn the listening port", errno);
    }
    m_port = ntohs(addr.sin_port);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        return fail("cannot create a wake-up event", errno);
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
    if (m_thread.joinable()) {
        std::uint64_t one = 1;
        ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        (void)n;
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    m_running = false;
}

void TcpFrontEnd::Serve() {
    std::vector<std::unique_ptr<Client>> clients;
    auto drop = [this, &clients](std::size_t i, const std::string& why) {
        ::close(clients[i]->fd);
        m_model.NoteDisconnected(clients[i]->peer + (why.empty() ? "" : " (" + why + ")"));
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        m_clients = static_cast<int>(clients.size());
    };
    // Waits out a held-back reply; false when Stop() came first.
    auto pause = [this](std::uint32_t ms) {
        pollfd p{m_wakeFd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(ms));
        } while (r < 0 && errno == EINTR);
        return r == 0;
    };

    bool stopping = false;
    std::vector<pollfd> fds;
    while (!stopping) {
        fds.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (const auto& c : clients) {
            fds.push_back({c->fd, POLLIN, 0});
        }
        int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (static_cast<int>(clients.size()) >= MAX_TCP_CLIENTS) {
                    ::close(fd);
                    m_model.NoteDisconnected(PeerName(peer) + " (refused: too many clients)");
                } else {
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto c = std::make_unique<Client>();
                    c->fd = fd;
                    c->peer = PeerName(peer);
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
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            if (n <= 0) {
                drop(i, n == 0 ? "" : std::strerror(errno));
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
                    if (m_model.Options().strict) {
                        continue;
                    }
                }
                const LinkReply reply = m_model.Handle(frame.command);
                const DeviceFaults faults = m_model.Faults();
                auto bytes = BuildReplyFrame(frame.command, reply, faults.wrongStartMark);
                if (!bytes.empty()) {
                    if (faults.replyDelayMs > 0 && !pause(faults.replyDelayMs)) {
                        stopping = true;
                        break;
                    }
                    ssize_t sent =
                        ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent != static_cast<ssize_t>(bytes.size())) {
                        // A client that does not take its replies is dropped rather than
                        // waited for.
                        drop(i, sent < 0 ? std::strerror(errno) : "reply not taken");
                        dropped = true;
                        break;
                    }
                }
                if (reply.closeLink) {
                    drop(i, "link closed on purpose");
                    dropped = true;
                }
            }
        }
    }
    // Stop listening before the clients are dropped: a client that reconnects at once must be
    // refused, not left in the backlog of a socket that is about to close.
    ::close(m_listenFd);
    m_listenFd = -1;
    while (!clients.empty()) {
        drop(clients.size() - 1, "stopping");
    }
}

}  // namespace kestro::devsim
