// The write job's wall time against its protocol floor, over each link: from the job's start
// notice to the end of the job on the worker thread.
//
// The emulated device runs with its chunk pause and erase time at 0. The floor of a job is
// the sum of the pauses the job cannot avoid: 3000 ms before it, 1500 ms after the finish
// command, 20 ms after a success; on the HID link also the fixed wait of every packet (each
// write packet's own 3, 5 or 20 ms, and 5 ms after each read request). Everything above the
// floor is the cost of the exchanges themselves. Figures are printed, nothing is asserted.
//
//   bench_job [socket|hid|both]   (default both)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "common/ByteOrder.h"
#include "device/DeviceBase.h"
#include "device/DeviceProtocol.h"
#include "device/TransferWorker.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "devsim/TcpFrontEnd.h"
#include "eximage/ExImage.h"
#include "link/SimHidPlatform.h"

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;

constexpr double FIXED_PAUSES_MS = 3000 + 1500 + 20;

std::unique_ptr<ExImageBlock> MakeBlock() {
    auto block = std::make_unique<ExImageBlock>();
    std::mt19937 random(1);
    for (std::uint8_t& b : block->bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    PutLe32(block->bytes + BLOCK_OFF_MAGIC, EXIMAGE_MAGIC);
    PutLe32(block->bytes + BLOCK_OFF_VERSION, EXIMAGE_VERSION);
    PutLe32(block->bytes + BLOCK_OFF_SIZE, static_cast<std::uint32_t>(EXIMAGE_SIZE));
    PutLe32(block->bytes + BLOCK_OFF_CHECKSUM, ExImageChecksum(*block));
    return block;
}

// A loopback port that is bound but not listening: the socket link's attempts are refused.
int BlockedPort(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The packets of the job alone: the poller's identity queries are left out, except the one
// the job makes after its finish command.
struct JobPackets {
    std::mutex mutex;
    bool counting = false;
    bool finished = false;
    unsigned statusReads = 0, addressSets = 0, erases = 0, chunkWrites = 0, chunkReads = 0;
    unsigned finishes = 0, identityAfterFinish = 0;

    void On(const devsim::DeviceEvent& e) {
        if (e.kind != devsim::DeviceEvent::Kind::Command) {
            return;
        }
        std::lock_guard lock(mutex);
        if (!counting) {
            return;
        }
        switch (e.name) {
            case devsim::CommandName::StorageStatus:
                ++statusReads;
                break;
            case devsim::CommandName::SetAddress:
                ++addressSets;
                break;
            case devsim::CommandName::EraseBlock:
                ++erases;
                break;
            case devsim::CommandName::WriteChunk:
                ++chunkWrites;
                break;
            case devsim::CommandName::ReadChunk:
                ++chunkReads;
                break;
            case devsim::CommandName::Finish:
                ++finishes;
                finished = true;
                break;
            case devsim::CommandName::Identity:
                if (finished && identityAfterFinish == 0) {  // the job's own query
                    ++identityAfterFinish;
                }
                break;
            default:
                break;
        }
    }

    // The fixed waits of the HID link for these packets, in ms.
    double HidWaitsMs() const {
        return 5.0 * statusReads + 3.0 * addressSets + 3.0 * erases + 3.0 * chunkWrites +
               5.0 * chunkReads + 20.0 * finishes + (5.0 + 5.0) * identityAfterFinish;
    }
};

// Takes the time of the job's start notice and waits for its end notice.
struct JobClock {
    std::mutex mutex;
    std::condition_variable cv;
    Clock::time_point start;
    int result = -1;

    static void OnNotice(std::int32_t code, std::int32_t value, void* user) {
        auto* c = static_cast<JobClock*>(user);
        if (code == NOTIFY_JOB_START) {
            std::lock_guard lock(c->mutex);
            c->start = Clock::now();
        } else if (code == NOTIFY_JOB_END) {
            {
                std::lock_guard lock(c->mutex);
                c->result = value;
            }
            c->cv.notify_all();
        }
    }
};

bool RunOnce(bool hid) {
    devsim::DeviceOptions options;
    options.chunkPauseMs = 0;
    options.eraseTime = 0;
    devsim::DeviceModel model(options);
    JobPackets packets;
    model.SetObserver([&packets](const devsim::DeviceEvent& e) { packets.On(e); });

    SimHidPlatform platform;
    std::shared_ptr<devsim::HidFrontEnd> hidFront;
    std::unique_ptr<devsim::TcpFrontEnd> tcp;
    std::uint16_t port = 0;
    int blockedFd = -1;
    if (hid) {
        hidFront = std::make_shared<devsim::HidFrontEnd>(model);
        platform.Plug(hidFront);
        blockedFd = BlockedPort(port);
    } else {
        tcp = std::make_unique<devsim::TcpFrontEnd>(model, 0);
        if (!tcp->Start()) {
            std::fprintf(stderr, "TCP front end: %s\n", tcp->LastError().c_str());
            return false;
        }
        port = tcp->Port();
    }

    bool ok = false;
    double wallMs = 0;
    {
        CDeviceBase device(platform, port);
        TransferWorker worker;
        worker.m_pDevice = &device;
        JobClock clock;
        device.m_typeCallback[TransferWorker::SERVED_DEVICE_TYPE] = &TransferWorker::OnDeviceEvent;
        device.m_typeUser[TransferWorker::SERVED_DEVICE_TYPE] = &worker;
        device.m_globalCallback = &JobClock::OnNotice;
        device.m_globalUser = &clock;
        device.Start();
        const auto limit = Clock::now() + std::chrono::seconds(20);
        while (device.m_bDevicePresent.load() == 0 && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (device.m_bDevicePresent.load() == 0) {
            std::fprintf(stderr, "%s: no device\n", hid ? "hid" : "socket");
        } else {
            {
                std::lock_guard count(packets.mutex);
                packets.counting = true;
            }
            const auto block = MakeBlock();
            worker.RequestWrite(*block);
            int result = -1;
            Clock::time_point start;
            {
                std::unique_lock lock(clock.mutex);
                clock.cv.wait(lock, [&] { return clock.result >= 0; });
                result = clock.result;
                start = clock.start;
            }
            // The end of the job on the worker thread, a little after its end notice.
            while (worker.JobRunning()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            ok = result == 1;
            std::lock_guard count(packets.mutex);
            packets.counting = false;
        }
        if (hidFront) {
            hidFront->Shutdown();
        }
    }
    if (tcp) {
        tcp->Stop();
    }
    if (blockedFd >= 0) {
        ::close(blockedFd);
    }
    if (wallMs == 0) {
        return false;
    }

    std::lock_guard lock(packets.mutex);
    const double floorMs = FIXED_PAUSES_MS + (hid ? packets.HidWaitsMs() : 0.0);
    std::printf(
        "%-7s %-7s %9.0f %9.0f %7.3f %6.2f   status %u, addresses %u, erases %u, "
        "writes %u, reads %u, finish %u, identity %u\n",
        hid ? "hid" : "socket", ok ? "ok" : "FAILED", wallMs, floorMs, wallMs / floorMs,
        hid ? 1.03 : 1.10, packets.statusReads, packets.addressSets, packets.erases,
        packets.chunkWrites, packets.chunkReads, packets.finishes, packets.identityAfterFinish);
    std::fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "both";
    if (which != "socket" && which != "hid" && which != "both") {
        std::fprintf(stderr, "usage: %s [socket|hid|both]\n", argv[0]);
        return 2;
    }
    std::printf("Write job of one 41800-byte ExImage block, device chunk pause and erase time 0\n");
    std::printf("%-7s %-7s %9s %9s %7s %6s\n", "link", "result", "wall ms", "floor ms", "ratio",
                "goal");
    bool ok = true;
    if (which != "hid") {
        ok = RunOnce(false) && ok;
    }
    if (which != "socket") {
        ok = RunOnce(true) && ok;
    }
    return ok ? 0 : 1;
}
