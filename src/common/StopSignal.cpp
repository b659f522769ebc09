/*
 * Ends pauses early on request: setting the flag under the mutex keeps a SleepFor from testing it,
 * missing the notify and sleeping its full length.
 */
#include "common/StopSignal.h"

namespace kestro {

void StopSignal::RequestStop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
}

bool StopSignal::SleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    return !m_cv.wait_for(lock, duration,
                          [this] { return m_stop.load(std::memory_order_acquire); });
}

}  // namespace kestro
