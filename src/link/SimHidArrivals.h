#pragma once
// The arrival source of the simulated HID platform: every Plug and Unplug of the platform is
// an event, so the tests see the reader sleep until a device comes or goes, as on a system
// with a device monitor.

#include <cstdint>
#include <string>

#include "link/HidArrivals.h"

namespace kestro {

class SimHidPlatform;

class SimHidArrivals : public IHidArrivals {
public:
    explicit SimHidArrivals(SimHidPlatform& platform);
    Wait WaitForChange(int timeoutMs) override;
    void Stop() override;
    std::string Describe() const override { return "simulated device events"; }
    bool IsMonitor() const override { return true; }

private:
    SimHidPlatform& m_platform;
    std::uint64_t m_seen;    // the platform's event count when last reported
    bool m_stopped = false;  // under the platform's event mutex
};

}  // namespace kestro
