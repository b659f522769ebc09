/*
 * Implements the timed search, whose waits end with Changed after a fixed pause unless Stop sets
 * the flag they wait on, and reads the environment switch that refuses the monitor.
 */
#include "link/HidArrivals.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestro {

TimedHidArrivals::TimedHidArrivals(int pauseMs, std::string why)
    : m_pauseMs(pauseMs), m_why(std::move(why)) {}

IHidArrivals::Wait TimedHidArrivals::WaitForChange(int timeoutMs) {
    // NO_TIMEOUT or any negative timeout takes the full pause; a timeout of 40 with a pause of 100
    // waits 40, and still ends with Changed, never Timeout.
    const int pause = timeoutMs < 0 ? m_pauseMs : std::min(timeoutMs, m_pauseMs);
    std::unique_lock lock(m_mutex);
    if (m_cv.wait_for(lock, std::chrono::milliseconds(pause), [this] { return m_stopped; })) {
        return Wait::Stopped;
    }
    return Wait::Changed;
}

void TimedHidArrivals::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_cv.notify_all();
}

std::string TimedHidArrivals::Describe() const {
    return "timed search every " + std::to_string(m_pauseMs) + " ms (" + m_why + ")";
}

bool HidMonitorRefusedByEnvironment() {
    const char* value = std::getenv("KESTRO_HID_ARRIVALS");
    return value != nullptr && std::strcmp(value, "timed") == 0;
}

}  // namespace kestro
