#pragma once
// The record every long-lived thread of the program is started from (poller, HID reader,
// socket link, transfer worker). Threads end cooperatively: the owner clears the thread's
// running flag, wakes it, and joins it. Nothing is ever killed.

#include <cstdint>
#include <thread>

namespace kestro {

using ThreadRoutine = std::uint32_t (*)(void* param);

struct ThreadRecord {
    std::uint32_t id = 0;            // 0 while no thread was started
    void* param = nullptr;           // handed to the routine
    ThreadRoutine routine = nullptr; // its result is not used
    std::thread handle;              // joined by JoinThread

    ThreadRecord() = default;
    ThreadRecord(const ThreadRecord&) = delete;
    ThreadRecord& operator=(const ThreadRecord&) = delete;
    ~ThreadRecord();  // joins a thread that was started and not yet joined
};

// The start routine of every thread: calls routine(param) when it is set, then returns 0.
std::uint32_t ThreadEntry(ThreadRecord* record);

// Starts a thread running ThreadEntry(record) and stores a non-zero identifier in record.id.
// Returns false when the thread cannot be created (record.id stays 0).
bool StartThread(ThreadRecord& record);

// Waits for the thread to return, if one was started. The caller has already told it to stop.
void JoinThread(ThreadRecord& record);

}  // namespace kestro
