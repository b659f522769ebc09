// What the controller does over the socket link when the other side is slow or silent, in
// figures (nothing is asserted):
//
//   silent bridge    a bridge that accepts and never answers, watched for a few seconds: the
//                    process's processor time per second, the frames and connections the
//                    bridge saw per second, and the link and device notices (the lamps)
//   device stops     a job through kestro-devsim's TCP front end whose device stops answering
//                    at 30 % of the write: the time from the last answer to the job's end
//                    notice, and to the device's absence notice
//   stop mid-wait    a job against a device whose every reply comes late; the worker and the
//                    controller are destroyed (as the dialog's close does) while a packet
//                    waits for its reply: the time each destruction takes
//
//   bench_silent_peer [seconds watched, default 5] [reply delay of "stop mid-wait", default 5]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/DeviceBase.h"
#include "device/TransferWorker.h"
#include "devsim/DeviceModel.h"
#include "devsim/TcpFrontEnd.h"
#include "eximage/ExImage.h"
#include "link/SimHidPlatform.h"

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double ProcessCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Accepts every connection on a free loopback port, reads what comes and never answers.
class SilentBridge {
public:
    SilentBridge() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 64) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~SilentBridge() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (int fd : m_clients) {
            ::close(fd);
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }
    std::uint16_t Port() const { return m_port; }
    long Frames() const { return m_frames.load(); }
    long Connections() const { return m_connections.load(); }

private:
    void Run() {
        while (!m_stop.load()) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (int fd : m_clients) {
                fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    m_clients.push_back(c);
                    ++m_connections;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                char buf[256];
                const long n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    std::erase(m_clients, fds[i].fd);
                } else {
                    ++m_frames;  // one frame per chunk: the link sends each in one call
                }
            }
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_clients;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_frames{0};
    std::atomic<long> m_connections{0};
};

struct Notices {
    std::mutex mutex;
    std::condition_variable cv;
    int linkNotices = 0;
    int deviceNotices = 0;
    int lastProgress = 0;
    int jobResult = -1;
    Clock::time_point jobEnd{};
    Clock::time_point deviceLost{};

    static void On(std::int32_t code, std::int32_t value, void* user) {
        auto* n = static_cast<Notices*>(user);
        {
            std::lock_guard lock(n->mutex);
            if (code == NOTIFY_LINK) {
                ++n->linkNotices;
            } else if (code == NOTIFY_DEVICE) {
                ++n->deviceNotices;
                if (value == 0) {
                    n->deviceLost = Clock::now();
                }
            } else if (code == NOTIFY_JOB_PROGRESS) {
                n->lastProgress = value;
            } else if (code == NOTIFY_JOB_END) {
                n->jobResult = value;
                n->jobEnd = Clock::now();
            }
        }
        n->cv.notify_all();
    }
    template <typename P>
    bool WaitFor(P p, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, p);
    }
};

std::unique_ptr<ExImageBlock> Block() {
    auto block = std::make_unique<ExImageBlock>();
    for (std::size_t i = 0; i < EXIMAGE_SIZE; ++i) {
        block->bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    return block;
}

void SilentBridgeFigures(int seconds) {
    SilentBridge bridge;
    if (bridge.Port() == 0) {
        std::printf("silent bridge: could not listen\n");
        return;
    }
    SimHidPlatform platform;
    Notices notices;
    CDeviceBase device(platform, bridge.Port());
    device.m_globalCallback = &Notices::On;
    device.m_globalUser = &notices;
    device.Start(false, true);
    // Settled first: the link is up and the first request has gone unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long frames0 = bridge.Frames();
    const long connections0 = bridge.Connections();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ProcessCpuSeconds() - cpu0;
    std::lock_guard lock(notices.mutex);
    std::printf(
        "silent bridge, %d s watched: processor %.2f %% of one core, %.1f frames/s, "
        "%.1f connections/s; link notices %d, device notices %d, link present %d\n",
        seconds, 100.0 * cpu / wall, (bridge.Frames() - frames0) / wall,
        (bridge.Connections() - connections0) / wall, notices.linkNotices, notices.deviceNotices,
        device.m_bLinkPresent.load());
}

// The dialog's wiring: the worker on the served type's slot, the notices on the global one;
// then the controller starts on its socket link.
void WireAndStart(CDeviceBase& device, TransferWorker& worker, Notices& notices) {
    worker.m_pDevice = &device;
    device.m_typeCallback[TransferWorker::SERVED_DEVICE_TYPE] = &TransferWorker::OnDeviceEvent;
    device.m_typeUser[TransferWorker::SERVED_DEVICE_TYPE] = &worker;
    device.m_globalCallback = &Notices::On;
    device.m_globalUser = &notices;
    device.Start(false, true);
}

void DeviceStopsFigures() {
    devsim::DeviceOptions options;
    options.chunkPauseMs = 0;
    options.eraseTime = 0;
    devsim::DeviceModel model(options);
    devsim::TcpFrontEnd tcp(model, 0);
    if (!tcp.Start()) {
        std::printf("device stops: %s\n", tcp.LastError().c_str());
        return;
    }
    SimHidPlatform platform;
    Notices notices;
    CDeviceBase device(platform, tcp.Port());
    TransferWorker worker;
    WireAndStart(device, worker, notices);
    if (!notices.WaitFor([&] { return device.m_bDevicePresent.load() != 0; },
                         std::chrono::seconds(20))) {
        std::printf("device stops: no device\n");
        return;
    }
    worker.RequestWrite(*Block());
    if (!notices.WaitFor([&] { return notices.lastProgress >= 15; }, std::chrono::seconds(60))) {
        std::printf("device stops: the job did not get under way\n");
        return;
    }
    // From the next frame on nothing is answered.
    devsim::DeviceFaults faults = model.Faults();
    faults.stopAnsweringAfterFrames = 1;  // counted from now: one more answer
    model.SetFaults(faults);
    const auto stopped = Clock::now();
    const bool ended = notices.WaitFor(
        [&] { return notices.jobResult >= 0 && notices.deviceLost != Clock::time_point{}; },
        std::chrono::seconds(60));
    std::lock_guard lock(notices.mutex);
    if (!ended) {
        std::printf("device stops: no end within 60 s\n");
        return;
    }
    std::printf(
        "device stops at 30 %%: job ended (%s) %.0f ms later, device declared absent "
        "%.0f ms later\n",
        notices.jobResult == 1 ? "success" : "failure", Ms(notices.jobEnd - stopped),
        Ms(notices.deviceLost - stopped));
}

void StopMidWaitFigures(unsigned delayMs) {
    devsim::DeviceOptions options;
    options.chunkPauseMs = 0;
    options.eraseTime = 0;
    devsim::DeviceModel model(options);
    devsim::DeviceFaults faults;
    faults.replyDelayMs = delayMs;
    model.SetFaults(faults);
    devsim::TcpFrontEnd tcp(model, 0);
    if (!tcp.Start()) {
        std::printf("stop mid-wait: %s\n", tcp.LastError().c_str());
        return;
    }
    SimHidPlatform platform;
    Notices notices;
    auto device = std::make_unique<CDeviceBase>(platform, tcp.Port());
    auto worker = std::make_unique<TransferWorker>();
    WireAndStart(*device, *worker, notices);
    if (!notices.WaitFor([&] { return device->m_bDevicePresent.load() != 0; },
                         std::chrono::seconds(20))) {
        std::printf("stop mid-wait (replies %u ms late): no device\n", delayMs);
        return;
    }
    worker->RequestWrite(*Block());
    // The job's 3-second start pause, then a few packets; the close comes at a random point of
    // a reply wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 + 5 * delayMs + delayMs / 3));
    const long answeredBefore = static_cast<long>(model.Counters().answered);
    const auto t0 = Clock::now();
    worker.reset();
    const auto t1 = Clock::now();
    device.reset();
    const auto t2 = Clock::now();
    // The emulator carries out what reached it once its held-back reply is out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * delayMs + 200));
    std::printf(
        "stop mid-wait (replies %u ms late, %ld answered before): worker ended in %.0f "
        "ms, controller in %.0f ms, %.0f ms in all; finish commands the device got %u\n",
        delayMs, answeredBefore, Ms(t1 - t0), Ms(t2 - t1), Ms(t2 - t0),
        static_cast<unsigned>(model.Counters().finishes));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const unsigned delay = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 5;
    SilentBridgeFigures(seconds);
    DeviceStopsFigures();
    StopMidWaitFigures(delay);
    return 0;
}
