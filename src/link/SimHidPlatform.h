#pragma once
// A simulated HID platform: devices are plugged in and pulled out at will, each one a
// SimHidDevice that answers the reports. Used by the tests and by the emulated device's HID
// front end, so everything above the platform interface runs without hardware.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/HidPlatform.h"

namespace kestro {

// What stands behind one simulated HID interface.
class SimHidDevice {
public:
    virtual ~SimHidDevice() = default;
    virtual HidAttributes Attributes() const = 0;
    virtual HidReportLengths ReportLengths() const = 0;
    // Takes an output report (report[0] is its ID). False makes the platform refuse the write.
    virtual bool OnOutputReport(const std::uint8_t* report, std::size_t length) = 0;
    // Fills an input report; report[0] holds the requested ID on entry. False refuses the read.
    virtual bool OnGetInputReport(std::uint8_t* report, std::size_t length) = 0;
};

class SimHidPlatform : public IHidPlatform {
public:
    SimHidPlatform() = default;

    // Plugs a device in at the end of the interface list and returns its slot number.
    int Plug(std::shared_ptr<SimHidDevice> device);
    // Pulls the device out: its path disappears and every open handle on it fails from now on.
    void Unplug(int slot);
    // Marks a plugged device as held by another opener, so that Open refuses it (reason InUse,
    // with `holder` as the program that holds it).
    void SetHeldElsewhere(int slot, bool held, std::string holder = {});
    // Marks a plugged device as one this program may not open (reason PermissionDenied).
    void SetPermissionDenied(int slot, bool denied);

    // Refuses the monitor: OpenArrivals gives the timed search from then on (a system without
    // device events).
    void RefuseMonitor(bool refused);
    // Searches made: lists of the interfaces begun (position 0 asked for).
    std::uint64_t Searches() const { return m_searches.load(); }
    // Waits of arrival monitors now blocked with no time limit: the reader sleeps until an
    // event.
    int IdleWaiters() const;
    // Wakes the monitors as a plug would, with nothing changed (an event for another device).
    void NotifyArrivalWithoutChange();

    std::uint64_t OutputReports() const { return m_outputReports.load(); }
    std::uint64_t InputReports() const { return m_inputReports.load(); }
    std::uint64_t OpenCount() const { return m_opens.load(); }

    bool InterfacePath(int position, std::string& path) override;
    HidHandle Open(const std::string& path) override;
    HidHandle OpenChecked(const std::string& path, HidOpenFailure& failure) override;
    bool PeekAttributes(const std::string& path, HidAttributes& attributes) override;
    bool GetAttributes(HidHandle h, HidAttributes& attributes) override;
    bool GetReportLengths(HidHandle h, HidReportLengths& lengths) override;
    bool SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) override;
    bool GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) override;
    void Close(HidHandle h) override;
    // Plug and Unplug are reported to every source made here (SimHidArrivals.h), unless the
    // monitor is refused.
    std::unique_ptr<IHidArrivals> OpenArrivals() override;

private:
    friend class SimHidArrivals;
    void NotifyArrival();
    struct Slot {
        std::shared_ptr<SimHidDevice> device;
        std::string path;
        bool held = false;
        bool denied = false;
        bool open = false;
        std::string holder;
    };
    std::shared_ptr<SimHidDevice> DeviceOf(HidHandle h);

    mutable std::mutex m_mutex;
    std::vector<Slot> m_slots;           // index = slot number; unplugged slots keep no device
    std::map<HidHandle, int> m_handles;  // handle → slot
    HidHandle m_nextHandle = 100;
    std::atomic<std::uint64_t> m_outputReports{0};
    std::atomic<std::uint64_t> m_inputReports{0};
    std::atomic<std::uint64_t> m_opens{0};
    std::atomic<std::uint64_t> m_searches{0};

    // Arrival events: a count of plugs and unplugs the sources wait on.
    mutable std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    std::uint64_t m_events = 0;
    int m_idleWaiters = 0;
    bool m_monitorRefused = false;
};

}  // namespace kestro
