#pragma once
// The TCP bridge of the emulated device: listens on 127.0.0.1 only, takes request frames from
// each connected client, hands the commands to the model and sends each reply back at once in
// a single write. One thread serves the listening socket and every connection.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/Sockets.h"
#include "devsim/DeviceModel.h"

namespace kestro::devsim {

constexpr std::uint16_t DEFAULT_TCP_PORT = 8987;
constexpr int MAX_TCP_CLIENTS = 16;

class TcpFrontEnd {
public:
    // Port 0 takes any free port; Port() tells which after Start().
    TcpFrontEnd(DeviceModel& model, std::uint16_t port);
    ~TcpFrontEnd();  // stops
    TcpFrontEnd(const TcpFrontEnd&) = delete;
    TcpFrontEnd& operator=(const TcpFrontEnd&) = delete;

    // Binds and listens without serving yet (connections wait in the backlog), so that the
    // port is known before the first client is served. False with LastError() set when the
    // port cannot be had; nothing is left open then.
    bool Listen();
    // Listens (when Listen() has not run yet) and starts the serving thread.
    bool Start();
    // Closes every connection and the listening socket and joins the thread. Prompt: a reply
    // held back by the late-answer fault is dropped. Safe to call twice.
    void Stop();

    bool Running() const { return m_running.load(); }
    std::uint16_t Port() const { return m_port.load(); }
    std::string LastError() const;
    int Clients() const { return m_clients.load(); }  // connections open now

private:
    void Serve();

    DeviceModel& m_model;
    std::atomic<std::uint16_t> m_port;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_clients{0};
    net::SocketFd m_listenFd = net::NO_SOCKET;
    net::Waker m_wake;  // woken by Stop() to end the thread's waits
    std::thread m_thread;
    mutable std::mutex m_errorMutex;
    std::string m_lastError;
};

}  // namespace kestro::devsim
