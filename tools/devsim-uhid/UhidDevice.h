#pragma once
// The emulated hand-held as a real HID device of the Linux kernel, made through /dev/uhid.
// The kernel then offers it as /dev/hidrawN like a device on USB (bus USB, 16C0:06F5), and
// every program on the machine, Kestro's hidraw backend included, reaches it as it would the
// real one.
//
// The reports are answered by a report-level device (a kestro::SimHidDevice, normally the
// emulated device's HidFrontEnd around its DeviceModel):
//   UHID_OUTPUT of report 2 (HIDIOCSOUTPUT on hidraw)  -> OnOutputReport
//   UHID_GET_REPORT of input report 1 or 3 (HIDIOCGINPUT) -> OnGetInputReport, answered with
//       UHID_GET_REPORT_REPLY; a refused read is answered with EIO
// Any other request is answered with EIO.
//
// Create() plugs the device in, Destroy() pulls it out; both may be repeated (unplug and
// plug in again), and the report-level device keeps its state in between. One thread per
// created device serves the kernel's events.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "link/SimHidPlatform.h"

namespace kestro::devsim {

struct UhidCounters {
    std::uint64_t creates = 0;
    std::uint64_t destroys = 0;
    std::uint64_t outputReports = 0;    // UHID_OUTPUT events handed to the device
    std::uint64_t inputRequests = 0;    // UHID_GET_REPORT events, counted as they arrive
    std::uint64_t refusedRequests = 0;  // requests answered with EIO
    std::uint64_t opens = 0;            // hidraw opens the kernel reported (UHID_OPEN)
};

class UhidDevice {
public:
    static constexpr const char* UHID_PATH = "/dev/uhid";

    // `device` must outlive this object. `name` is the product name the kernel shows.
    explicit UhidDevice(kestro::SimHidDevice& device,
                        std::string name = "Kestro emulated hand-held");
    ~UhidDevice();  // destroys a created device
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    // Plugs the device in: opens /dev/uhid, sends UHID_CREATE2 and starts serving. False (see
    // LastError) when /dev/uhid cannot be opened or the kernel refuses; true when it is
    // created already.
    bool Create();

    // Pulls the device out: UHID_DESTROY first (a report read the kernel is waiting on fails at
    // once with EIO, later calls on an open hidraw handle with ENODEV, and the node
    // disappears), then the serving thread is stopped and joined. Nothing when not created.
    void Destroy();

    bool IsCreated() const;

    // The /dev/hidrawN node the kernel made for this device (found by its unique id), waiting
    // for it up to `timeout`; empty when there is none by then.
    std::string WaitForNode(std::chrono::milliseconds timeout) const;
    // Waits until no hidraw node of this device is left; false after `timeout`.
    bool WaitForNoNode(std::chrono::milliseconds timeout) const;

    // The unique id given to the kernel (HID_UNIQ), different for every UhidDevice.
    const std::string& UniqueId() const { return m_uniq; }

    UhidCounters Counters() const;
    std::string LastError() const;

private:
    std::string FindNode() const;
    void Serve(int fd, int wakeFd);
    bool SendEvent(int fd, const void* event, std::size_t size);
    void Fail(const std::string& what);

    kestro::SimHidDevice& m_device;
    const std::string m_name;
    const std::string m_uniq;

    mutable std::mutex m_mutex;  // guards the fields below (not the serving itself)
    int m_fd = -1;
    int m_wakeFd = -1;
    std::thread m_thread;
    std::string m_lastError;

    std::mutex m_controlMutex;  // one Create or Destroy at a time

    std::atomic<std::uint64_t> m_creates{0};
    std::atomic<std::uint64_t> m_destroys{0};
    std::atomic<std::uint64_t> m_outputReports{0};
    std::atomic<std::uint64_t> m_inputRequests{0};
    std::atomic<std::uint64_t> m_refusedRequests{0};
    std::atomic<std::uint64_t> m_opens{0};
};

}  // namespace kestro::devsim
