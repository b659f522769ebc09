/*
 * Checks that StartThread runs a record's routine with its parameter on a new thread and sets a
 * nonzero id, that ThreadEntry returns 0 when no routine is set, and that a record already running
 * refuses a second start.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "common/ThreadRecord.h"

namespace {

// Counts each call through the parameter, so the test can see the routine ran exactly once.
std::uint32_t CountUp(void* param) {
    static_cast<std::atomic<int>*>(param)->fetch_add(1);
    return 7;
}

}  // namespace

TEST(ThreadRecord, EntryRunsTheRoutineWithItsParameter) {
    std::atomic<int> counter{0};
    kestro::ThreadRecord rec;
    rec.param = &counter;
    rec.routine = CountUp;
    EXPECT_EQ(rec.id, 0u);
    ASSERT_TRUE(kestro::StartThread(rec));
    EXPECT_NE(rec.id, 0u);
    kestro::JoinThread(rec);
    EXPECT_EQ(counter.load(), 1);
}

TEST(ThreadRecord, EntryWithoutRoutineReturnsZero) {
    kestro::ThreadRecord rec;
    EXPECT_EQ(kestro::ThreadEntry(&rec), 0u);
    ASSERT_TRUE(kestro::StartThread(rec));
    EXPECT_FALSE(kestro::StartThread(rec)) << "a record runs one thread at a time";
}
