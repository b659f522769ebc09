/*
 * Checks the counting semaphore, its lock and signal forms, and the stop signal. It covers gives
 * bounded by a maximum, immediate and timed takes, a blocked take woken by a give from another
 * thread, and a stop request that cuts a pending sleep short and makes later sleeps return at
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/Semaphore.h"
#include "common/StopSignal.h"

using namespace std::chrono_literals;
using kestro::Semaphore;

TEST(Semaphore, GiveReportsWhetherACountWasReleased) {
    // Count 0 and ceiling 2: the third Give finds the count already at 2 and leaves it there, so
    // exactly two TryTake calls succeed.
    Semaphore s(0, 2);
    EXPECT_TRUE(s.Give());
    EXPECT_TRUE(s.Give());
    EXPECT_FALSE(s.Give()) << "a give at the maximum must release nothing";
    EXPECT_EQ(s.Count(), 2);
    EXPECT_TRUE(s.TryTake());
    EXPECT_TRUE(s.TryTake());
    EXPECT_FALSE(s.TryTake());
}

TEST(Semaphore, LockStartsOpenSignalStartsClosed) {
    kestro::SemaphoreLock lock;
    kestro::SemaphoreSignal signal;
    EXPECT_TRUE(lock.TryTake());
    EXPECT_FALSE(lock.TryTake());
    EXPECT_FALSE(signal.TakeFor(5ms));
}

TEST(Semaphore, TakeWaitsForAGiveFromAnotherThread) {
    kestro::SemaphoreSignal signal;
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        signal.Take();
        taken = true;
    });
    // The pause gives the waiter time to block in Take, so a false flag here shows Take did not
    // pass without a give.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(taken.load());
    signal.Give();
    waiter.join();
    EXPECT_TRUE(taken.load());
}

TEST(StopSignal, StopEndsALongPauseAtOnce) {
    kestro::StopSignal stop;
    // SleepMs returns true when the full pause ran without a stop request.
    EXPECT_TRUE(stop.SleepMs(1));
    std::atomic<bool> full{true};
    auto start = std::chrono::steady_clock::now();
    // SleepFor returns false when a stop cut it short; the 30 s bound only has to be far below the
    // 60 s requested.
    std::thread t([&] { full = stop.SleepFor(60s); });
    std::this_thread::sleep_for(10ms);
    stop.RequestStop();
    t.join();
    EXPECT_FALSE(full.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_FALSE(stop.SleepMs(1000)) << "a pause after the stop must not wait";
    EXPECT_FALSE(stop.Running());
}
