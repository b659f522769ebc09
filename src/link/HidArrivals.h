#pragma once
// Where the HID reader learns that HID interfaces may have arrived or gone. A program makes one
// search of the interfaces at start and then sleeps in WaitForChange until the system reports
// an arrival or a removal; it searches again only then. Each platform has its own source:
//
//   Linux    the kernel's device events for the hidraw subsystem through libudev
//            (UdevHidArrivals.cpp);
//   Windows  a notification registered for the HID interface class (WinHidArrivals.cpp);
//   tests    the simulated platform's plug and unplug (SimHidArrivals.cpp);
//   anywhere the timed search (below): when no monitor can be had, the interfaces may have
//            changed every SEARCH_PAUSE_MS, as before there were monitors.
//
// The environment variable KESTRO_HID_ARRIVALS=timed refuses the monitor and takes the timed
// search (for a system whose events cannot be trusted, and for the tests).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace kestro {

// The pause of the timed search.
constexpr int HID_SEARCH_PAUSE_MS = 100;

class IHidArrivals {
public:
    enum class Wait {
        Changed,  // an arrival or removal (or events were lost): search again
        Timeout,  // the time given passed with nothing new
        Stopped,  // Stop was called
    };
    static constexpr int NO_TIMEOUT = -1;

    virtual ~IHidArrivals() = default;

    // Waits until interfaces may have arrived or gone, at most `timeoutMs` milliseconds
    // (NO_TIMEOUT: no limit), or until Stop. Only one thread waits at a time.
    virtual Wait WaitForChange(int timeoutMs) = 0;

    // Ends the wait in progress and every later one at once (Stopped). Any thread.
    virtual void Stop() = 0;

    // Which source this is, in a few words for the user ("udev monitor for hidraw", ...).
    virtual std::string Describe() const = 0;

    // True for a monitor that reports changes; false for the timed search.
    virtual bool IsMonitor() const = 0;
};

// The timed search: every wait ends after `pauseMs` (or the shorter time asked for) with
// Changed, since nothing tells whether the interfaces changed. `why` says why no monitor runs.
class TimedHidArrivals : public IHidArrivals {
public:
    TimedHidArrivals(int pauseMs, std::string why);
    Wait WaitForChange(int timeoutMs) override;
    void Stop() override;
    std::string Describe() const override;
    bool IsMonitor() const override { return false; }

private:
    const int m_pauseMs;
    const std::string m_why;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopped = false;
};

// Whether the environment refuses the monitor (KESTRO_HID_ARRIVALS=timed).
bool HidMonitorRefusedByEnvironment();

}  // namespace kestro
