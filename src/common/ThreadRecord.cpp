/*
 * Runs each record's routine on a std::thread with a non-zero id drawn from a shared counter;
 * JoinThread and the destructor wait for the thread to end.
 */
#include "common/ThreadRecord.h"

#include <atomic>
#include <system_error>

namespace kestro {

namespace {
std::atomic<std::uint32_t> g_nextThreadId{1};
}

ThreadRecord::~ThreadRecord() { JoinThread(*this); }

std::uint32_t ThreadEntry(ThreadRecord* record) {
    if (record->routine != nullptr) {
        record->routine(record->param);
    }
    return 0;
}

bool StartThread(ThreadRecord& record) {
    if (record.handle.joinable()) {
        return false;
    }
    try {
        record.handle = std::thread(ThreadEntry, &record);
    } catch (const std::system_error&) {
        record.id = 0;
        return false;
    }
    std::uint32_t id = g_nextThreadId.fetch_add(1);
    // After 2^32 starts the counter wraps; 0 is skipped because it marks a record with no thread.
    if (id == 0) {
        id = g_nextThreadId.fetch_add(1);
    }
    record.id = id;
    return true;
}

void JoinThread(ThreadRecord& record) {
    // A thread joining itself would make std::thread::join throw.
    if (record.handle.joinable() && record.handle.get_id() != std::this_thread::get_id()) {
        record.handle.join();
    }
}

}  // namespace kestro
