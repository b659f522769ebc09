/*
 * A counting semaphore on one mutex and a condition variable: every take and give changes m_count
 * under the mutex, takes wait until it is above zero, and a successful give wakes one waiter.
 */
#include "common/Semaphore.h"

namespace kestro {

Semaphore::Semaphore(int initial, int maximum) : m_count(initial), m_maximum(maximum) {}

void Semaphore::Take() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_count > 0; });
    --m_count;
}

bool Semaphore::TryTake() {
    std::lock_guard lock(m_mutex);
    if (m_count == 0) {
        return false;
    }
    --m_count;
    return true;
}

bool Semaphore::TakeFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, timeout, [this] { return m_count > 0; })) {
        return false;
    }
    --m_count;
    return true;
}

bool Semaphore::Give() {
    {
        std::lock_guard lock(m_mutex);
        if (m_count >= m_maximum) {
            return false;
        }
        ++m_count;
    }
    // Notifying after the lock is released lets the woken taker get the mutex without waiting for
    // this thread.
    m_cv.notify_one();
    return true;
}

int Semaphore::Count() const {
    std::lock_guard lock(m_mutex);
    return m_count;
}

}  // namespace kestro
