// Time of one exchange on the socket link against a local loopback server that answers every
// frame at once: mean, median, 99th percentile and maximum, in microseconds. The write job's
// speed on the socket link rests on these figures. Nothing is asserted.
//
// Usage: bench_socket_link [exchanges per kind, default 5000]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "common/Semaphore.h"
#include "link/DeviceLinkSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers each frame at once: a read with FF FE FD and its payload, a write with FF FE FD FF.
class InstantServer {
public:
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
    // back. If any step fails, m_port stays 0 and no thread starts, so main treats a zero Port()
    // as the failure signal.
    InstantServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(m_listener, 1) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            m_port = ntohs(a.sin_port);
            m_thread = std::thread([this] { Run(); });
        }
    }
    // Setting the flag is enough to stop Run, because its poll wakes at least every 20 ms. Run
    // closes its own client socket on the way out, so only the listener is left to close here.
    ~InstantServer() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }
    std::uint16_t Port() const { return m_port; }

private:
    // Serves one client at a time. With no client, the poll watches the listener and accepts. Once
    // a client is connected, only that socket is polled, so any further connection waits in the
    // backlog.
    void Run() {
        int client = -1;
        while (!m_stop.load()) {
            pollfd p{client >= 0 ? client : m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            if (client < 0) {
                client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            std::uint8_t frame[64];
            // Each recv is taken as one whole frame. A result under 5 bytes gets no reply at all,
            // so that exchange's caller waits in vain.
            const ssize_t n = ::recv(client, frame, sizeof frame, 0);
            if (n <= 0) {
                ::close(client);
                client = -1;
                continue;
            }
            if (n < 5) {
                continue;
            }
            std::uint8_t reply[40] = {0xFF, 0xFE, 0xFD};
            std::size_t length = 4;
            // Bit 0x02 of byte 3 marks a write, which is answered with the 4 bytes FF FE FD FF.
            if (frame[3] & 0x02) {
                reply[3] = 0xFF;  // write accepted
            } else {
                // The payload length is the low five bits of byte 4 plus one, so from 1 to 32
                // bytes. For example, 0x1F gives 32 bytes and a 35-byte reply, which still fits
                // the 40-byte buffer.
                const std::size_t payload = (frame[4] & 0x1F) + 1u;
                for (std::size_t i = 0; i < payload; ++i) {
                    reply[3 + i] = static_cast<std::uint8_t>(i);
                }
                length = 3 + payload;
            }
            ::send(client, reply, length, MSG_NOSIGNAL);
        }
        if (client >= 0) {
            ::close(client);
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

struct Figures {
    double mean = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
    int failures = 0;
};

// Every call is timed, failed ones included; failures are only counted. After sorting, the median
// is the upper middle element, and p99 is the element at floor(size × 0.99). With 5000 samples
// that is index 4950. count must be at least one.
Figures Measure(int count, const std::function<bool()>& exchange) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(count));
    Figures f;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        const bool ok = exchange();
        const auto t1 = Clock::now();
        if (!ok) {
            ++f.failures;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    f.mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
    f.median = us[us.size() / 2];
    f.p99 = us[std::min(us.size() - 1, static_cast<std::size_t>(us.size() * 0.99))];
    f.max = us.back();
    return f;
}

void Print(const char* name, const Figures& f) {
    std::printf("%-28s mean %8.1f us   median %8.1f us   p99 %8.1f us   max %8.1f us   failed %d\n",
                name, f.mean, f.median, f.p99, f.max, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    // A count below 100, or a non-number (which atoi turns into 0), becomes 100.
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    InstantServer server;
    if (server.Port() == 0) {
        std::fprintf(stderr, "cannot set up the loopback server\n");
        return 1;
    }
    kestro::CDeviceLinkSocket link(server.Port());
    link.StartSocketLink();
    // The loop gives the link up to 5 s to report a connection, checking every millisecond.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!link.IsConnected() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!link.IsConnected()) {
        std::fprintf(stderr, "the link did not connect\n");
        return 1;
    }

    std::uint8_t dest[32];
    std::uint8_t data[32];
    std::iota(data, data + 32, std::uint8_t{0});
    // An exchange counts as successful only when the link call returns 1.
    auto read11 = [&] { return link.SocketReceive(0x1F, 1, 11, dest) == 1; };
    auto write32 = [&] { return link.SocketSend(0x1F, 4, 32, data) == 1; };
    auto read32 = [&] { return link.SocketReceive(0x1F, 5, 32, dest) == 1; };

    // These figures are discarded, so the first exchanges on a fresh connection stay out of the
    // printed results.
    Measure(200, write32);  // warm-up
    std::printf(
        "socket link, one exchange against a loopback server that answers at once "
        "(%d exchanges each)\n",
        count);
    const Figures w = Measure(count, write32);
    const Figures r = Measure(count, read32);
    Print("write 32 bytes (SocketSend)", w);
    Print("read 32 bytes (SocketReceive)", r);
    Print("read 11 bytes (SocketReceive)", Measure(count, read11));

    // What a stale-signal drain that waits its full 1 ms (instead of a try-take) would cost on
    // every exchange when no stale signal is pending.
    kestro::SemaphoreSignal empty;
    // Nothing ever signals this semaphore, so each TakeFor should run its full millisecond and
    // fail. A sample therefore counts as a success when the take does not succeed.
    const Figures drain =
        Measure(200, [&] { return !empty.TakeFor(std::chrono::milliseconds(1)); });
    Print("a 1 ms drain wait (empty)", drain);
    // The second total adds two drain waits to the round trip, one for the write and one for the
    // read back.
    std::printf(
        "one 32-byte chunk written and read back: %.1f us with the try-take drain, %.1f us with a "
        "1 ms drain wait\n",
        w.mean + r.mean, w.mean + r.mean + 2 * drain.mean);

    link.TeardownSocketLink();
    return 0;
}
