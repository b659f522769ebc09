/*
 * Waits on the platform's event counter: a wait ends when the count differs from the last one seen
 * or when Stop is called.
 */
#include "link/SimHidArrivals.h"

#include <chrono>
#include <mutex>

#include "link/SimHidPlatform.h"

namespace kestro {

SimHidArrivals::SimHidArrivals(SimHidPlatform& platform) : m_platform(platform) {
    std::lock_guard lock(m_platform.m_eventMutex);
    // Events from before construction are never reported.
    m_seen = m_platform.m_events;
}

IHidArrivals::Wait SimHidArrivals::WaitForChange(int timeoutMs) {
    std::unique_lock lock(m_platform.m_eventMutex);
    const auto ready = [this] { return m_stopped || m_platform.m_events != m_seen; };
    if (timeoutMs < 0) {
        ++m_platform.m_idleWaiters;
        m_platform.m_eventCv.wait(lock, ready);
        --m_platform.m_idleWaiters;
    } else if (!m_platform.m_eventCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return Wait::Timeout;
    }
    // Stop wins over a change that arrived at the same time.
    if (m_stopped) {
        return Wait::Stopped;
    }
    m_seen = m_platform.m_events;
    return Wait::Changed;
}

void SimHidArrivals::Stop() {
    {
        std::lock_guard lock(m_platform.m_eventMutex);
        m_stopped = true;
    }
    // The flag is set under the mutex before the notify, so no waiter misses it.
    m_platform.m_eventCv.notify_all();
}

}  // namespace kestro
