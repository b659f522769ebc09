#pragma once
// Counting semaphore used as a lock (count 1) or as a signal (count 0), with a maximum count.
// Giving back reports whether a count was released: a give at the maximum releases nothing.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestro {

constexpr int SEMAPHORE_MAX = 32768;

class Semaphore {
public:
    explicit Semaphore(int initial, int maximum = SEMAPHORE_MAX);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Take();                                          // waits without time limit
    bool TryTake();                                       // takes a count only if one is there
    bool TakeFor(std::chrono::milliseconds timeout);      // false when the time ran out
    bool Give();                                          // false when the count is at maximum
    int Count() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count;
    const int m_maximum;
};

// A lock: count 1.
class SemaphoreLock : public Semaphore {
public:
    SemaphoreLock() : Semaphore(1) {}
};

// A signal: count 0.
class SemaphoreSignal : public Semaphore {
public:
    SemaphoreSignal() : Semaphore(0) {}
};

// Takes a semaphore lock for a scope and gives it back exactly once.
class SemaphoreGuard {
public:
    explicit SemaphoreGuard(Semaphore& s) : m_sem(s) { m_sem.Take(); }
    ~SemaphoreGuard() { m_sem.Give(); }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

private:
    Semaphore& m_sem;
};

}  // namespace kestro
