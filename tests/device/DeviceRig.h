#pragma once
// The test rig of the controller and worker tests: the emulated device behind one link or
// both (its TCP front end on a free loopback port, its HID front end on a simulated HID
// platform), the controller under test, optionally the transfer worker, and a recorder of
// every notification with the slot that received it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Sockets.h"
#include "device/DeviceBase.h"
#include "device/TransferWorker.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "devsim/TcpFrontEnd.h"
#include "link/SimHidPlatform.h"

namespace kestro::test {

enum class LinkKind { Socket, Hid };
std::string LinkName(LinkKind link);

// Generous limits that only catch hangs.
constexpr auto PRESENCE_LIMIT = std::chrono::seconds(20);

// Waits until `done` holds, polling every 5 ms; false after `limit`.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = PRESENCE_LIMIT) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

constexpr auto JOB_LIMIT = std::chrono::seconds(240);

constexpr int GLOBAL_SLOT = -1;

struct Notice {
    std::int32_t code = 0;
    std::int32_t value = 0;
    int slot = GLOBAL_SLOT;    // 0..6 a type slot, GLOBAL_SLOT the global one
    std::uint16_t typeAtCall;  // the controller's m_deviceType when the notice arrived
};

// Records notifications from every slot of a controller.
class Recorder {
public:
    Recorder();
    // Registers every type slot whose bit is set in `typeSlots`, and the global slot.
    void Attach(CDeviceBase& device, unsigned typeSlots);

    std::vector<Notice> Notices() const;
    std::vector<Notice> Slot(int slot) const;  // only the notices of one slot
    int Count(std::int32_t code, std::int32_t value, int slot) const;
    // Waits until `done` holds for the notices so far; false after `limit`.
    bool WaitFor(const std::function<bool(const std::vector<Notice>&)>& done,
                 std::chrono::milliseconds limit);
    bool WaitForCount(std::int32_t code, std::int32_t value, int slot, int count,
                      std::chrono::milliseconds limit);
    void Clear();

private:
    struct Tap {
        Recorder* recorder;
        int slot;
    };
    static void OnNotice(std::int32_t code, std::int32_t value, void* user);

    Tap m_taps[DEVICE_TYPE_SLOTS + 1];
    std::atomic<CDeviceBase*> m_device{nullptr};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Notice> m_notices;
};

// Drops chosen commands before they reach the device: the next N identity requests, or every
// info request. The request is then refused (HID) or left unanswered (TCP).
class CommandFilter {
public:
    std::atomic<int> failIdentity{0};
    std::atomic<bool> dropInfo{false};
    std::atomic<int> identityDropped{0};
    std::atomic<int> infoDropped{0};

    bool Drop(const devsim::LinkCommand& command);
};

// A SimHidDevice in front of the HID front end that applies a CommandFilter to the requests.
class FilteringHidDevice : public SimHidDevice {
public:
    FilteringHidDevice(std::shared_ptr<devsim::HidFrontEnd> inner, CommandFilter& filter);
    HidAttributes Attributes() const override { return m_inner->Attributes(); }
    HidReportLengths ReportLengths() const override { return m_inner->ReportLengths(); }
    bool OnOutputReport(const std::uint8_t* report, std::size_t length) override;
    bool OnGetInputReport(std::uint8_t* report, std::size_t length) override;

private:
    std::shared_ptr<devsim::HidFrontEnd> m_inner;
    CommandFilter& m_filter;
};

// A loopback TCP proxy in front of the TCP front end that applies a CommandFilter to the
// request frames and passes every reply back unchanged. One client at a time.
class FilterProxy {
public:
    FilterProxy(std::uint16_t upstreamPort, CommandFilter& filter);
    ~FilterProxy();
    bool Start();
    void Stop();
    std::uint16_t Port() const { return m_port; }

private:
    void Serve();
    void CloseClient();

    const std::uint16_t m_upstreamPort;
    CommandFilter& m_filter;
    std::uint16_t m_port = 0;
    int m_listenFd = -1;
    net::Waker m_wake;  // woken by Stop() to end the thread's wait
    int m_client = -1;
    int m_upstream = -1;
    std::thread m_thread;
};

struct RigSetup {
    bool tcp = false;  // the device behind the socket link
    bool hid = false;  // the device behind the HID link
    bool filter = false;
    bool worker = false;
    unsigned typeSlots = 0;  // type slots taken by the recorder (bit n: slot n)
    devsim::DeviceOptions options{};
    devsim::DeviceFaults faults{};
    bool connectAtStart = true;
};

RigSetup SetupFor(LinkKind link);

// Quick device settings for jobs: no chunk pause, no erase time.
devsim::DeviceOptions FastOptions();

class Rig {
public:
    explicit Rig(const RigSetup& setup);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Starts the front ends (when not done at construction) and plugs the HID device in.
    void Connect();
    void StartController();

    CDeviceBase& Device() { return *m_device; }
    TransferWorker& Worker() { return *m_worker; }
    Recorder& Notices() { return m_recorder; }
    // The device model behind the socket link (tcpModel) and the HID link (hidModel); the
    // single-link rigs use Model().
    devsim::DeviceModel& Model() { return m_setup.tcp ? tcpModel : hidModel; }
    CommandFilter& Filter() { return m_filter; }

    // Pulls the HID device out / plugs it in; starts / stops the TCP front end.
    void UnplugHid();
    void PlugHid();
    void StartTcp();
    void StopTcp();
    // Destroys the worker now (as the owner's teardown does, before the controller's).
    void DestroyWorker();

    bool WaitPresent(std::chrono::milliseconds limit = PRESENCE_LIMIT);
    // Waits for a job's end notice (counting from the notices so far) and returns its value,
    // or -1 when none came in time.
    int WaitJobEnd(int endsBefore, std::chrono::milliseconds limit = JOB_LIMIT);
    int JobEnds() const;

    devsim::DeviceModel tcpModel;
    devsim::DeviceModel hidModel;

private:
    RigSetup m_setup;
    SimHidPlatform m_platform;
    CommandFilter m_filter;
    std::shared_ptr<devsim::HidFrontEnd> m_hidFront;
    int m_hidSlot = -1;
    std::unique_ptr<devsim::TcpFrontEnd> m_tcp;
    std::unique_ptr<FilterProxy> m_proxy;
    int m_blockedPortFd = -1;  // a bound port nobody listens on, for a rig without TCP
    std::uint16_t m_socketPort = 0;
    Recorder m_recorder;
    std::unique_ptr<CDeviceBase> m_device;
    std::unique_ptr<TransferWorker> m_worker;
};

// An ExImage block of pseudo-random content with a valid checksum.
std::unique_ptr<ExImageBlock> MakeTestBlock(std::uint32_t seed);

// A request with the first `length` bytes of a block only, handed over as "Update ExImage"
// does (under the buffer lock): the jobs whose subject is not the size of the data stay short.
void RequestPrefix(TransferWorker& worker, const ExImageBlock& block, std::int32_t length);

// True when another thread can take the controller's command lock within a few seconds.
bool CommandLockFree(CDeviceBase& device);

}  // namespace kestro::test
