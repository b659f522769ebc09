// The transfer worker against the emulated device, over the socket link (real loopback TCP)
// and over the HID link (simulated HID platform): the full write of an ExImage block, every
// way a job fails, the gate, and the erase procedure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "DeviceRig.h"
#include "common/ByteOrder.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using devsim::CommandName;

// The device's commands as they arrive, without the poller's identity queries.
class CommandLog {
public:
    void Attach(devsim::DeviceModel& model) {
        model.SetObserver([this](const devsim::DeviceEvent& e) {
            if (e.kind != devsim::DeviceEvent::Kind::Command) {
                return;
            }
            std::lock_guard lock(m_mutex);
            m_events.push_back({e.name, e.storageAddress});
        });
    }
    struct Entry {
        CommandName name;
        std::uint32_t address;
    };
    std::vector<Entry> Entries() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_events;
};

RigSetup WorkerSetup(LinkKind link, const devsim::DeviceOptions& options = FastOptions()) {
    RigSetup s = SetupFor(link);
    s.worker = true;
    s.options = options;
    return s;
}

std::vector<Notice> JobNotices(Rig& rig) {
    std::vector<Notice> out;
    for (const Notice& n : rig.Notices().Slot(GLOBAL_SLOT)) {
        if (n.code >= NOTIFY_JOB_START) {
            out.push_back(n);
        }
    }
    return out;
}

class WorkerTest : public ::testing::TestWithParam<LinkKind> {};

std::string LinkParamName(const ::testing::TestParamInfo<LinkKind>& info) {
    return LinkName(info.param);
}

// The full write of a 41800-byte ExImage block.
TEST_P(WorkerTest, WritesAndVerifiesAnExImageBlock) {
    CommandLog log;  // outlives the rig, whose poller reports to it until the rig is gone
    Rig rig(WorkerSetup(GetParam()));
    log.Attach(rig.Model());
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    const auto block = MakeTestBlock(7);
    ASSERT_TRUE(rig.Worker().RequestWrite(*block));
    ASSERT_EQ(rig.WaitJobEnd(0), 1) << "chunk writes " << rig.Model().Counters().chunkWrites
                                    << ", chunk reads " << rig.Model().Counters().chunkReads;

    // Notices: start, progress rising to 50 after the writes and to 100 after the reads, end.
    const auto job = JobNotices(rig);
    ASSERT_GE(job.size(), 2u + 2 * 1307);
    EXPECT_EQ(job.front().code, NOTIFY_JOB_START);
    EXPECT_EQ(job.back().code, NOTIFY_JOB_END);
    std::vector<std::int32_t> progress;
    for (const Notice& n : job) {
        if (n.code == NOTIFY_JOB_PROGRESS) {
            progress.push_back(n.value);
        }
    }
    ASSERT_EQ(progress.size(), 2u * 1307);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress[1306], 50);
    EXPECT_LT(progress[1305], 50);
    EXPECT_EQ(progress.back(), 100);

    // Commands: 11 erases at n * 4096, 128 chunks behind each of the first ten and 27 behind
    // the last, each chunk at its own address; then 1307 reads; then the finish command.
    std::vector<std::uint32_t> erases;
    std::vector<int> chunksPerErase;
    int writes = 0, reads = 0, finishes = 0;
    bool readsBeforeWritesEnded = false;
    std::uint32_t nextWrite = 0, nextRead = 0;
    bool addressesInOrder = true;
    for (const auto& e : log.Entries()) {
        switch (e.name) {
            case CommandName::EraseBlock:
                erases.push_back(e.address);
                chunksPerErase.push_back(0);
                break;
            case CommandName::WriteChunk:
                ++writes;
                if (!chunksPerErase.empty()) {
                    ++chunksPerErase.back();
                }
                addressesInOrder = addressesInOrder && e.address == nextWrite;
                nextWrite += 32;
                readsBeforeWritesEnded = readsBeforeWritesEnded || reads > 0;
                break;
            case CommandName::ReadChunk:
                ++reads;
                addressesInOrder = addressesInOrder && e.address == nextRead;
                nextRead += 32;
                break;
            case CommandName::Finish:
                ++finishes;
                EXPECT_EQ(reads, 1307) << "finish before the verify phase ended";
                break;
            default:
                break;
        }
    }
    ASSERT_EQ(erases.size(), 11u);
    for (std::size_t i = 0; i < erases.size(); ++i) {
        EXPECT_EQ(erases[i], i * 4096) << "erase " << i;
        EXPECT_EQ(chunksPerErase[i], i < 10 ? 128 : 27) << "erase " << i;
    }
    EXPECT_EQ(writes, 1307);
    EXPECT_EQ(reads, 1307);
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(addressesInOrder);
    EXPECT_FALSE(readsBeforeWritesEnded);

    // The storage holds the block at address 0 with a valid checksum; the last chunk carried
    // zero bytes from the room behind the data.
    const auto storage = rig.Model().Storage();
    ASSERT_GE(storage.size(), EXIMAGE_SIZE + 24);
    EXPECT_TRUE(std::equal(block->bytes, block->bytes + EXIMAGE_SIZE, storage.begin()));
    // The checksum word makes the XOR of all 10450 little-endian words of the block all ones.
    std::uint32_t allWords = 0;
    for (std::size_t i = 0; i < EXIMAGE_SIZE; i += 4) {
        allWords ^= static_cast<std::uint32_t>(storage[i]) |
                    static_cast<std::uint32_t>(storage[i + 1]) << 8 |
                    static_cast<std::uint32_t>(storage[i + 2]) << 16 |
                    static_cast<std::uint32_t>(storage[i + 3]) << 24;
    }
    EXPECT_EQ(allWords, 0xFFFFFFFFu);
    EXPECT_TRUE(std::all_of(storage.begin() + EXIMAGE_SIZE, storage.begin() + EXIMAGE_SIZE + 24,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(CommandLockFree(rig.Device()));
    EXPECT_EQ(rig.Worker().m_jobBuffer.pos, 0);
}

// With a device's real pauses (3 ms after each chunk, 100 ms after each erase) the job never
// sends the next chunk or asks for the status before the device is ready: the emulator counts
// no timing violation, and the shortest gap it saw is at least the pause it needed then.
TEST_P(WorkerTest, KeepsTheDevicesPausesOnAWholeJob) {
    devsim::DeviceOptions options;
    options.chunkPauseMs = 3;
    options.eraseTime = 25;  // × 4 ms
    options.checkTiming = true;
    Rig rig(WorkerSetup(GetParam(), options));
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    ASSERT_TRUE(rig.Worker().RequestWrite(*MakeTestBlock(11)));
    ASSERT_EQ(rig.WaitJobEnd(0), 1);
    const devsim::DeviceCounters n = rig.Model().Counters();
    EXPECT_EQ(n.chunkWrites, 1307u);
    EXPECT_EQ(n.erases, 11u);
    EXPECT_EQ(n.timingViolations, 0u);
    ASSERT_GE(n.shortestGapUs, 0) << "no gap measured";
    EXPECT_GE(n.shortestGapUs, n.shortestGapNeededUs);
}

// ---- Failures: each ends with the finish command, NOTIFY_JOB_END 0 and the lock free ----

enum class Failure {
    ReadyBitClear,
    BlockSizeZero,
    ReadBackDiffers,
    StuckInBootLoader,
    MissingData,
    BusyForever
};

struct FailureCase {
    const char* name;
    Failure failure;
};

const FailureCase FAILURES[] = {
    {"ReadyBitClear", Failure::ReadyBitClear},
    {"BlockSizeZero", Failure::BlockSizeZero},
    {"ReadBackDiffers", Failure::ReadBackDiffers},
    {"StuckInBootLoader", Failure::StuckInBootLoader},
    {"MissingData", Failure::MissingData},  // a buffer whose length its storage does not hold
    {"BusyForever", Failure::BusyForever},  // busy after the first erase until the limit
};

// Busy for every status read after an erase or a chunk write, for as long as a test runs.
constexpr std::uint32_t BUSY_FOREVER = 0xFFFFFFFFu;
constexpr auto SHORT_BUSY_LIMIT = 300ms;

class JobFailureTest : public ::testing::TestWithParam<std::tuple<LinkKind, FailureCase>> {};

TEST_P(JobFailureTest, EndsWithFinishAndFailure) {
    const auto& [link, c] = GetParam();
    RigSetup setup = WorkerSetup(link);
    switch (c.failure) {
        case Failure::ReadyBitClear:
            setup.faults.readyBitClear = true;
            break;
        case Failure::BlockSizeZero:
            setup.faults.eraseBlockSizeZero = true;
            break;
        case Failure::ReadBackDiffers:
            setup.faults.flipReadByteAt = 5000;  // in the chunk at 4992, the 157th
            break;
        case Failure::StuckInBootLoader:
            setup.faults.stuckInBootLoader = true;
            break;
        case Failure::MissingData:
            break;
        case Failure::BusyForever:
            setup.options.busyReads = BUSY_FOREVER;
            break;
    }
    Rig rig(setup);
    rig.Worker().SetBusyLimit(SHORT_BUSY_LIMIT);
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    const auto block = MakeTestBlock(11);
    if (c.failure == Failure::MissingData) {
        TransferWorker& w = rig.Worker();
        std::lock_guard lock(w.BufferLock());
        w.ClearBuffer();
        ASSERT_TRUE(w.AppendBlock(*block));
        w.m_buffer.length = w.m_buffer.capacity + 32;
        w.SetWriteRequest();
    } else {
        RequestPrefix(rig.Worker(), *block, 8192);
    }
    ASSERT_EQ(rig.WaitJobEnd(0), 0);

    const auto counters = rig.Model().Counters();
    EXPECT_EQ(counters.finishes, 1u);
    EXPECT_TRUE(CommandLockFree(rig.Device()));
    const auto job = JobNotices(rig);
    EXPECT_EQ(job.front().code, NOTIFY_JOB_START);
    EXPECT_EQ(job.back().code, NOTIFY_JOB_END);
    switch (c.failure) {
        case Failure::ReadyBitClear:
        case Failure::BlockSizeZero:
        case Failure::MissingData:
            EXPECT_EQ(counters.statusReads, 1u);
            EXPECT_EQ(counters.erases, 0u);
            EXPECT_EQ(counters.chunkWrites, 0u);
            EXPECT_EQ(job.size(), 2u);
            break;
        case Failure::ReadBackDiffers:
            EXPECT_EQ(counters.chunkWrites, 256u);
            EXPECT_EQ(counters.chunkReads, 157u);
            break;
        case Failure::StuckInBootLoader:
            EXPECT_EQ(counters.leaveBootRequests, 4u * 25);
            EXPECT_EQ(counters.statusReads, 0u);
            EXPECT_EQ(counters.chunkWrites, 0u);
            break;
        case Failure::BusyForever:
            EXPECT_EQ(counters.erases, 1u);
            EXPECT_EQ(counters.chunkWrites, 0u);
            EXPECT_GT(counters.statusReads, 2u);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Links, JobFailureTest,
                         ::testing::Combine(::testing::Values(LinkKind::Socket, LinkKind::Hid),
                                            ::testing::ValuesIn(FAILURES)),
                         [](const auto& info) {
                             return LinkName(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A device in its boot loader that starts its application at the third leave-boot request.
TEST_P(WorkerTest, LeavesTheBootLoaderAndWrites) {
    devsim::DeviceOptions options = FastOptions();
    options.startInBootLoader = true;
    options.leaveBoot = devsim::LeaveBootMode::AfterRequests;
    options.leaveBootAfter = 3;
    Rig rig(WorkerSetup(GetParam(), options));
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    EXPECT_EQ(rig.Device().m_bBoot.load(), 1);
    const auto block = MakeTestBlock(3);
    RequestPrefix(rig.Worker(), *block, 4000);
    ASSERT_EQ(rig.WaitJobEnd(0), 1);
    EXPECT_EQ(rig.Model().Counters().leaveBootRequests, 3u);
    EXPECT_EQ(rig.Device().m_bBoot.load(), 0);
    const auto storage = rig.Model().Storage();
    EXPECT_TRUE(std::equal(block->bytes, block->bytes + 4000, storage.begin()));
}

// An empty buffer: the job succeeds and writes nothing.
TEST_P(WorkerTest, EmptyBufferSucceedsWithoutWriting) {
    Rig rig(WorkerSetup(GetParam()));
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    {
        std::lock_guard lock(rig.Worker().BufferLock());
        rig.Worker().ClearBuffer();
        rig.Worker().SetWriteRequest();
    }
    ASSERT_EQ(rig.WaitJobEnd(0), 1);
    const auto counters = rig.Model().Counters();
    EXPECT_EQ(counters.erases, 0u);
    EXPECT_EQ(counters.chunkWrites, 0u);
    EXPECT_EQ(counters.chunkReads, 0u);
    EXPECT_EQ(counters.finishes, 1u);
    EXPECT_TRUE(CommandLockFree(rig.Device()));
}

// The link drops in the middle of the write phase: the absence notice waits for the job, which
// fails; the gate closes; after the reconnection the next request succeeds.
TEST_P(WorkerTest, LinkDroppedMidWrite) {
    RigSetup setup = WorkerSetup(GetParam());
    setup.faults.closeLinkAfterChunkWrites = 100;
    Rig rig(setup);
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    const auto first = MakeTestBlock(21);
    ASSERT_TRUE(rig.Worker().RequestWrite(*first));
    ASSERT_EQ(rig.WaitJobEnd(0), 0);
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 1, GLOBAL_SLOT, 2, PRESENCE_LIMIT));
    EXPECT_TRUE(CommandLockFree(rig.Device()));
    EXPECT_EQ(rig.Model().Counters().chunkWrites, 100u);

    // In the global slot the absence notice comes after the job's end: it waited for the job.
    const auto global = rig.Notices().Slot(GLOBAL_SLOT);
    int jobEnd = -1, absence = -1, presenceAgain = -1, presences = 0;
    for (std::size_t i = 0; i < global.size(); ++i) {
        const Notice& n = global[i];
        if (n.code == NOTIFY_JOB_END) {
            jobEnd = static_cast<int>(i);
        } else if (n.code == NOTIFY_DEVICE && n.value == 0 && absence < 0) {
            absence = static_cast<int>(i);
        } else if (n.code == NOTIFY_DEVICE && n.value == 1 && ++presences == 2) {
            presenceAgain = static_cast<int>(i);
        }
    }
    ASSERT_GE(jobEnd, 0);
    ASSERT_GE(absence, 0);
    EXPECT_LT(jobEnd, absence);
    EXPECT_LT(absence, presenceAgain);
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 0, GLOBAL_SLOT), 1);
    // The absence closed the gate and the new presence opened it once: one count, not two.
    EXPECT_EQ(rig.Worker().m_hGate.Count(), 1);

    const auto second = MakeTestBlock(22);
    RequestPrefix(rig.Worker(), *second, 8192);
    ASSERT_EQ(rig.WaitJobEnd(1), 1);
    const auto storage = rig.Model().Storage();
    EXPECT_TRUE(std::equal(second->bytes, second->bytes + 8192, storage.begin()));
}

// Without a request the worker sleeps away from the gate: the gate holds the presence's count,
// and an absence notice passes at once and closes it. A request made while the link is down
// waits; when the link is back the sleeping poller identifies the device again, the gate
// opens, and the job runs.
TEST_P(WorkerTest, IdleWorkerLeavesTheGateToTheNotices) {
    Rig rig(WorkerSetup(GetParam()));
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    EXPECT_EQ(rig.Worker().m_hGate.Count(), 1);

    const bool socket = GetParam() == LinkKind::Socket;
    if (socket) {
        rig.StopTcp();
    } else {
        rig.UnplugHid();
    }
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    EXPECT_EQ(rig.Worker().m_hGate.Count(), 0);

    const auto block = MakeTestBlock(31);
    RequestPrefix(rig.Worker(), *block, 2048);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(JobNotices(rig).empty());
    EXPECT_EQ(rig.Worker().m_bWriteRequest.load(), 1);

    if (socket) {
        rig.StartTcp();
    } else {
        rig.PlugHid();
    }
    ASSERT_EQ(rig.WaitJobEnd(0), 1);
    EXPECT_EQ(rig.Worker().m_bWriteRequest.load(), 0);
    const auto storage = rig.Model().Storage();
    EXPECT_TRUE(std::equal(block->bytes, block->bytes + 2048, storage.begin()));
    // The job's count is given back: the gate is open again, once.
    EXPECT_TRUE(Eventually([&] { return rig.Worker().m_hGate.Count() == 1; }));
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 1, GLOBAL_SLOT), 2);
}

// A request while no device of type 3 is present waits; a device of another type never starts
// it; it runs when a device of type 3 is identified. The type changes while the device is
// present, so the absence notice must reach the slot of the presence (type 5), not the
// worker's, or the gate would be taken without ever having been opened.
TEST_P(WorkerTest, RequestWaitsForADeviceOfType3) {
    devsim::DeviceOptions options = FastOptions();
    options.type = 5;
    RigSetup setup = WorkerSetup(GetParam(), options);
    setup.typeSlots = 1u << 5;
    Rig rig(setup);
    const auto block = MakeTestBlock(5);
    RequestPrefix(rig.Worker(), *block, 2048);
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(JobNotices(rig).empty());
    EXPECT_EQ(rig.Worker().m_bWriteRequest.load(), 1);

    devsim::DeviceOptions type3 = rig.Model().Options();
    type3.type = 3;
    rig.Model().SetOptions(type3);
    ASSERT_TRUE(Eventually([&] { return rig.Device().m_deviceType.load() == 3; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(JobNotices(rig).empty());

    // The device stops answering and is lost, then answers again as a device of type 3.
    devsim::DeviceFaults silent;
    silent.stopAnsweringAfterFrames = 1;
    rig.Model().SetFaults(silent);
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    EXPECT_EQ(rig.Notices().Count(NOTIFY_DEVICE, 0, 5), 1);
    rig.Model().SetFaults({});
    ASSERT_EQ(rig.WaitJobEnd(0), 1);
    const auto storage = rig.Model().Storage();
    EXPECT_TRUE(std::equal(block->bytes, block->bytes + 2048, storage.begin()));
}

// A request taken back while it waits at the gate never runs: when a device of type 3 comes,
// only the request made after the withdrawal is written.
TEST_P(WorkerTest, WithdrawnRequestNeverRuns) {
    devsim::DeviceOptions options = FastOptions();
    options.type = 5;
    RigSetup setup = WorkerSetup(GetParam(), options);
    setup.typeSlots = 1u << 5;
    Rig rig(setup);
    const auto withdrawn = MakeTestBlock(5);
    RequestPrefix(rig.Worker(), *withdrawn, 2048);
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    EXPECT_TRUE(rig.Worker().WithdrawRequest());
    EXPECT_FALSE(rig.Worker().WithdrawRequest()) << "nothing is left to take back";

    // The device is lost and found again as a device of type 3: the gate opens.
    devsim::DeviceOptions type3 = rig.Model().Options();
    type3.type = 3;
    rig.Model().SetOptions(type3);
    devsim::DeviceFaults silent;
    silent.stopAnsweringAfterFrames = 1;
    rig.Model().SetFaults(silent);
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    rig.Model().SetFaults({});
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_DEVICE, 1, GLOBAL_SLOT, 2, PRESENCE_LIMIT));
    ASSERT_TRUE(Eventually([&] { return rig.Device().m_deviceType.load() == 3; }));
    const auto wanted = MakeTestBlock(6);
    RequestPrefix(rig.Worker(), *wanted, 2048);
    ASSERT_EQ(rig.WaitJobEnd(0), 1);
    const auto storage = rig.Model().Storage();
    EXPECT_TRUE(std::equal(wanted->bytes, wanted->bytes + 2048, storage.begin()));
    EXPECT_EQ(rig.Notices().Count(NOTIFY_JOB_START, 0, GLOBAL_SLOT), 1) << "one job ran";
}

// Destroying the worker during a job ends the job at once as failed, with its end notice,
// and leaves the command lock free.
TEST_P(WorkerTest, StopDuringAJob) {
    Rig rig(WorkerSetup(GetParam()));
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    const auto block = MakeTestBlock(9);
    ASSERT_TRUE(rig.Worker().RequestWrite(*block));
    ASSERT_TRUE(rig.Notices().WaitFor(
        [](const std::vector<Notice>& all) {
            return std::any_of(all.begin(), all.end(), [](const Notice& n) {
                return n.code == NOTIFY_JOB_PROGRESS && n.value >= 5;
            });
        },
        JOB_LIMIT));
    rig.DestroyWorker();
    EXPECT_EQ(rig.WaitJobEnd(0, 1s), 0);
    EXPECT_EQ(rig.JobEnds(), 1);
    EXPECT_TRUE(CommandLockFree(rig.Device()));
    EXPECT_EQ(rig.Model().Counters().finishes, 1u);
    EXPECT_LT(rig.Model().Counters().chunkWrites, 1307u);
}

// ---- Erase ----

TEST_P(WorkerTest, EraseInTheBootLoaderSendsNothing) {
    devsim::DeviceOptions options = FastOptions();
    options.startInBootLoader = true;
    options.leaveBoot = devsim::LeaveBootMode::Never;
    Rig rig(WorkerSetup(GetParam(), options));
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    ASSERT_EQ(rig.Device().m_bBoot.load(), 1);
    EXPECT_FALSE(rig.Worker().Erase());
    const auto counters = rig.Model().Counters();
    EXPECT_EQ(counters.statusReads, 0u);
    EXPECT_EQ(counters.addressSets, 0u);
    EXPECT_EQ(counters.erases, 0u);
    EXPECT_EQ(counters.finishes, 0u);
}

// The storage read back chunk by chunk from any address and length (the last chunk cut to
// size), ending with the finish command; a stop before it sends nothing but the finish.
TEST_P(WorkerTest, ReadStorageGivesTheBytesAndFinishes) {
    devsim::DeviceOptions options = FastOptions();
    CommandLog log;  // outlives the rig, whose poller reports to it until the rig is gone
    Rig rig(WorkerSetup(GetParam(), options));
    std::vector<std::uint8_t> storage(options.storageSize);
    for (std::size_t i = 0; i < storage.size(); ++i) {
        storage[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    }
    ASSERT_TRUE(rig.Model().LoadStorage(storage));
    log.Attach(rig.Model());
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());

    for (const auto& [address, length] :
         std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 41800}, {100, 33}, {4090, 7}}) {
        std::vector<std::uint8_t> back(length, 0);
        std::atomic<std::int64_t> progress{0};
        ASSERT_TRUE(rig.Worker().ReadStorage(address, back.data(), length, &progress));
        EXPECT_EQ(back, std::vector<std::uint8_t>(storage.begin() + address,
                                                  storage.begin() + address + length))
            << address;
        EXPECT_EQ(progress.load(), static_cast<std::int64_t>(length));
    }
    std::size_t finishes = 0;
    std::size_t writes = 0;
    for (const auto& e : log.Entries()) {
        finishes += e.name == CommandName::Finish;
        writes += e.name == CommandName::EraseBlock || e.name == CommandName::WriteChunk;
    }
    EXPECT_EQ(finishes, 3u);
    EXPECT_EQ(writes, 0u) << "a read writes nothing";
    EXPECT_EQ(rig.Model().Storage(), storage);

    // Stopped: nothing is read, and the worker refuses further work.
    rig.Worker().StopJob();
    std::vector<std::uint8_t> back(64, 0);
    EXPECT_FALSE(rig.Worker().ReadStorage(0, back.data(), back.size()));
    EXPECT_EQ(back, std::vector<std::uint8_t>(64, 0));
}

TEST_P(WorkerTest, EraseClearsTheFirstBlock) {
    devsim::DeviceOptions options = FastOptions();
    options.eraseTime = 5;  // 20 ms
    options.busyReads = 2;
    CommandLog log;  // outlives the rig, whose poller reports to it until the rig is gone
    Rig rig(WorkerSetup(GetParam(), options));
    std::vector<std::uint8_t> storage(options.storageSize, 0x00);
    ASSERT_TRUE(rig.Model().LoadStorage(storage));
    log.Attach(rig.Model());
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());

    EXPECT_TRUE(rig.Worker().Erase());
    // Status, address 0, block erase, the busy reads, the finish command, an identity query.
    std::vector<CommandName> seen;
    bool identityAfterFinish = false;
    for (const auto& e : log.Entries()) {
        if (e.name == CommandName::Identity || e.name == CommandName::ControlRead ||
            e.name == CommandName::Info) {
            identityAfterFinish =
                identityAfterFinish || (e.name == CommandName::Identity && !seen.empty() &&
                                        seen.back() == CommandName::Finish);
            continue;
        }
        seen.push_back(e.name);
        if (e.name == CommandName::SetAddress || e.name == CommandName::EraseBlock) {
            EXPECT_EQ(e.address, 0u);
        }
    }
    const std::vector<CommandName> expected = {
        CommandName::StorageStatus, CommandName::SetAddress,    CommandName::EraseBlock,
        CommandName::StorageStatus, CommandName::StorageStatus, CommandName::StorageStatus,
        CommandName::Finish};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(identityAfterFinish);
    const auto after = rig.Model().Storage();
    EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 4096, [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(
        std::all_of(after.begin() + 4096, after.begin() + 8192, [](auto b) { return b == 0; }));
    EXPECT_TRUE(JobNotices(rig).empty());
}

// An erase that the busy limit stops is still ended with the finish command and its identity
// query, like every erase that got past the boot-loader check.
TEST_P(WorkerTest, EraseStoppedByTheBusyLimitStillFinishes) {
    devsim::DeviceOptions options = FastOptions();
    options.busyReads = BUSY_FOREVER;
    CommandLog log;  // outlives the rig, whose poller reports to it until the rig is gone
    Rig rig(WorkerSetup(GetParam(), options));
    rig.Worker().SetBusyLimit(SHORT_BUSY_LIMIT);
    log.Attach(rig.Model());
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.Worker().Erase());
    EXPECT_GE(std::chrono::steady_clock::now() - start, SHORT_BUSY_LIMIT);
    const auto counters = rig.Model().Counters();
    EXPECT_EQ(counters.erases, 1u);
    EXPECT_EQ(counters.finishes, 1u);
    const auto entries = log.Entries();
    const auto finish = std::find_if(entries.begin(), entries.end(),
                                     [](const auto& e) { return e.name == CommandName::Finish; });
    ASSERT_NE(finish, entries.end());
    EXPECT_TRUE(std::any_of(finish, entries.end(), [](const auto& e) {
        return e.name == CommandName::Identity;
    })) << "no identity query after the finish command";
    // Its busy reads were all sent before the finish command.
    EXPECT_TRUE(std::none_of(finish, entries.end(),
                             [](const auto& e) { return e.name == CommandName::StorageStatus; }));
    EXPECT_EQ(rig.Device().RunningTransfer(), Transfer::None);
}

// The commands of the storage, which only a job or an erase sends.
std::uint64_t StorageCommands(const devsim::DeviceCounters& c) {
    return c.statusReads + c.addressSets + c.erases + c.chunkWrites + c.chunkReads + c.finishes;
}

// During a job an erase is refused before it sends anything, and the job goes on unharmed.
TEST_P(WorkerTest, EraseDuringAJobIsRefused) {
    Rig rig(WorkerSetup(GetParam()));
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    const auto block = MakeTestBlock(51);
    RequestPrefix(rig.Worker(), *block, 1024);
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_JOB_START, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    EXPECT_TRUE(rig.Worker().JobRunning());
    EXPECT_EQ(rig.Device().RunningTransfer(), Transfer::Job);

    // The job is in its start pause: nothing of the storage has been asked yet.
    const auto before = StorageCommands(rig.Model().Counters());
    EXPECT_FALSE(rig.Worker().Erase());
    EXPECT_EQ(StorageCommands(rig.Model().Counters()), before) << "the refused erase sent packets";

    ASSERT_EQ(rig.WaitJobEnd(0), 1);
    EXPECT_EQ(rig.Model().Counters().erases, 1u);  // the job's own
    const auto storage = rig.Model().Storage();
    EXPECT_TRUE(std::equal(block->bytes, block->bytes + 1024, storage.begin()));
    // After the job the erase is carried out.
    EXPECT_TRUE(rig.Worker().Erase());
    const auto after = rig.Model().Storage();
    EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 4096, [](auto b) { return b == 0xFF; }));
}

// A hand-over during a job does not wait for the job: the job goes on with its own data, the
// newest block handed over becomes the pending request, and it is written after the job.
TEST_P(WorkerTest, HandOverDuringAJobDoesNotWait) {
    Rig rig(WorkerSetup(GetParam()));
    rig.StartController();
    ASSERT_TRUE(rig.WaitPresent());
    const auto running = MakeTestBlock(61);
    const auto replaced = MakeTestBlock(62);
    const auto newest = MakeTestBlock(63);
    RequestPrefix(rig.Worker(), *running, 1024);
    ASSERT_TRUE(rig.Notices().WaitForCount(NOTIFY_JOB_START, 0, GLOBAL_SLOT, 1, PRESENCE_LIMIT));
    ASSERT_TRUE(rig.Worker().JobRunning());

    // The job runs for seconds (3 s before its first packet alone); a hand-over that waited
    // for it would take that long.
    constexpr auto kNoWait = 200ms;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.Worker().RequestWrite(*replaced));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kNoWait);
    t0 = std::chrono::steady_clock::now();
    RequestPrefix(rig.Worker(), *newest, 512);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kNoWait);
    EXPECT_TRUE(rig.Worker().JobRunning());
    EXPECT_EQ(rig.Worker().m_bWriteRequest.load(), 1);

    ASSERT_EQ(rig.WaitJobEnd(0), 1);
    EXPECT_EQ(rig.Model().Counters().chunkWrites, 32u) << "the running job's data changed";
    ASSERT_EQ(rig.WaitJobEnd(1), 1);
    EXPECT_EQ(rig.Model().Counters().chunkWrites, 32u + 16u);
    const auto storage = rig.Model().Storage();
    EXPECT_TRUE(std::equal(newest->bytes, newest->bytes + 512, storage.begin()));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig.JobEnds(), 2) << "the replaced block was written as well";
}

INSTANTIATE_TEST_SUITE_P(Links, WorkerTest, ::testing::Values(LinkKind::Socket, LinkKind::Hid),
                         LinkParamName);

}  // namespace
}  // namespace kestro::test
