#pragma once
// The core as kestro-cli uses it: the device controller with the links the command line asks
// for, the transfer worker when a command writes or erases, and the notices they raise,
// gathered for the command's own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/DeviceBase.h"
#include "device/TransferWorker.h"
#include "link/HidPlatform.h"

namespace kestro::cli {

struct LinkOptions {
    bool hid = true;
    bool socket = true;
    std::string device;  // only this hidraw interface; empty: the usual search
    std::uint16_t port = CDeviceLinkSocket::SERVER_PORT;
    bool verbose = false;  // one line per packet on standard error
};

class DeviceSession {
public:
    enum class Wait { Present, NoDevice, Blocked, Interrupted };

    DeviceSession(const LinkOptions& options, bool withWorker,
                  IHidPlatform& platform = SystemHidPlatform());
    ~DeviceSession();  // the worker first, then the controller
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Starts the links and waits until a device is present, at most `seconds`. Once a blocked
    // interface has been reported, waits at most one second more for a device on another
    // link or interface. Ends early on Ctrl+C or SIGTERM.
    Wait WaitForDevice(double seconds);

    // Starts the links without waiting (a station watches many devices at once).
    void StartLinks();
    bool DevicePresent() const { return m_device->m_bDevicePresent.load() != 0; }
    // How many times the device was declared gone so far: a device that goes and comes back
    // between two looks at DevicePresent still counts as gone once.
    std::uint64_t Absences() const { return m_absences.load(); }
    // Forgets the notices of the last job, before the next one.
    void ResetJob();

    CDeviceBase& Device() { return *m_device; }
    TransferWorker& Worker() { return *m_worker; }

    // "socket 127.0.0.1:8987" or "hid /dev/hidraw3": the link that carries the commands.
    std::string LinkName() const;
    std::string LinkPath();

    // Notices of the job, as gathered so far.
    bool JobStarted();
    bool JobEnded(bool& success);
    int JobPercent();

private:
    static void OnNotice(std::int32_t code, std::int32_t value, void* user);
    static void OnPacket(void* user, bool isWrite, std::uint8_t commandCode,
                         const std::uint8_t* data, std::uint32_t length, bool ok);

    LinkOptions m_options;
    std::mutex m_lock;  // the fields below
    bool m_jobStarted = false;
    bool m_jobEnded = false;
    bool m_jobSuccess = false;
    int m_percent = 0;
    bool m_blockedSeen = false;
    std::atomic<std::uint64_t> m_absences{0};
    std::unique_ptr<CDeviceBase> m_device;
    std::unique_ptr<TransferWorker> m_worker;
    std::mutex m_traceLock;
};

}  // namespace kestro::cli
