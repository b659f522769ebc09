// The worker's job buffer: growth, the room behind the data, a growth that fails, and the
// hand-over of a request. No device is needed: the worker waits at its closed gate.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "DeviceRig.h"

namespace {
std::atomic<bool> g_failNothrowArrayNew{false};
}

// Array allocations that may fail report it by a null result; this lets a test make them fail.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failNothrowArrayNew.load()) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace kestro::test {
namespace {

struct FailAllocations {
    FailAllocations() { g_failNothrowArrayNew = true; }
    ~FailAllocations() { g_failNothrowArrayNew = false; }
};

TEST(JobBuffer, GrowsByBlockAndSpareRoom) {
    TransferWorker worker;
    const auto a = MakeTestBlock(1);
    const auto b = MakeTestBlock(2);
    std::lock_guard lock(worker.BufferLock());
    ASSERT_TRUE(worker.AppendBlock(*a));
    EXPECT_EQ(worker.m_buffer.length, 41800);
    EXPECT_EQ(worker.m_buffer.capacity, 42056);
    EXPECT_EQ(worker.m_buffer.pos, 0);
    ASSERT_TRUE(worker.AppendBlock(*b));
    EXPECT_EQ(worker.m_buffer.length, 83600);
    EXPECT_EQ(worker.m_buffer.capacity, 83856);
    const std::uint8_t* data = worker.m_buffer.data;
    EXPECT_EQ(std::memcmp(data, a->bytes, EXIMAGE_SIZE), 0);
    EXPECT_EQ(std::memcmp(data + EXIMAGE_SIZE, b->bytes, EXIMAGE_SIZE), 0);
    EXPECT_TRUE(std::all_of(data + 83600, data + 83856, [](std::uint8_t x) { return x == 0; }));

    worker.ClearBuffer();
    EXPECT_EQ(worker.m_buffer.data, nullptr);
    EXPECT_EQ(worker.m_buffer.length, 0);
    EXPECT_EQ(worker.m_buffer.capacity, 0);
}

TEST(JobBuffer, FailedGrowthLeavesTheBufferAsItWas) {
    TransferWorker worker;
    const auto a = MakeTestBlock(1);
    const auto b = MakeTestBlock(2);
    std::lock_guard lock(worker.BufferLock());
    ASSERT_TRUE(worker.AppendBlock(*a));
    const JobBuffer before = worker.m_buffer;
    {
        FailAllocations fail;
        EXPECT_FALSE(worker.AppendBlock(*b));
    }
    EXPECT_EQ(worker.m_buffer.data, before.data);
    EXPECT_EQ(worker.m_buffer.length, before.length);
    EXPECT_EQ(worker.m_buffer.capacity, before.capacity);
    EXPECT_EQ(std::memcmp(worker.m_buffer.data, a->bytes, EXIMAGE_SIZE), 0);
}

TEST(JobBuffer, HandOverReplacesAPendingBlock) {
    TransferWorker worker;
    const auto a = MakeTestBlock(1);
    const auto b = MakeTestBlock(2);
    ASSERT_TRUE(worker.RequestWrite(*a));
    ASSERT_TRUE(worker.RequestWrite(*b));
    EXPECT_EQ(worker.m_bWriteRequest.load(), 1);
    std::lock_guard lock(worker.BufferLock());
    EXPECT_EQ(worker.m_buffer.length, 41800);
    EXPECT_EQ(std::memcmp(worker.m_buffer.data, b->bytes, EXIMAGE_SIZE), 0);
}

// A hand-over that cannot get the memory sets no request: no job runs on missing data.
TEST(JobBuffer, FailedHandOverSetsNoRequest) {
    TransferWorker worker;
    const auto a = MakeTestBlock(1);
    ASSERT_TRUE(worker.RequestWrite(*a));
    {
        FailAllocations fail;
        EXPECT_FALSE(worker.RequestWrite(*a));
    }
    EXPECT_EQ(worker.m_bWriteRequest.load(), 0);
    std::lock_guard lock(worker.BufferLock());
    EXPECT_EQ(worker.m_buffer.length, 0);
    EXPECT_EQ(worker.m_buffer.data, nullptr);
}

}  // namespace
}  // namespace kestro::test
