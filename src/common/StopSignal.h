#pragma once
// Running flag plus interruptible pause. A thread pauses with SleepFor; when its owner calls
// RequestStop the pause ends at once instead of running its full length.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestro {

class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool Running() const { return !m_stop.load(std::memory_order_acquire); }
    bool StopRequested() const { return m_stop.load(std::memory_order_acquire); }

    // Clears the running flag and wakes every pause in progress.
    void RequestStop();

    // Pauses for the given time. Returns true when the whole pause ran, false when a stop was
    // requested before or during it.
    bool SleepFor(std::chrono::milliseconds duration);
    bool SleepMs(long ms) { return SleepFor(std::chrono::milliseconds(ms)); }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

}  // namespace kestro
