#include "device/TransferWorker.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "common/FinePauses.h"
#include "device/DeviceProtocol.h"

namespace kestro {

namespace {

constexpr std::uint32_t JOB_START_PAUSE_MS = 3000;
constexpr std::uint32_t JOB_LEAVE_BOOT_PAUSE_MS = 1500;
constexpr std::uint32_t JOB_FINISH_PAUSE_MS = 1500;
constexpr std::uint32_t SUCCESS_PAUSE_MS = 20;
constexpr std::uint32_t WORKER_PAUSE_MS = 1;
constexpr int BOOT_ALLOWANCE = 5;
// The worker's sleep ends on a wake-up (a request, a presence notice, the stop); it also looks
// at the request flag and the gate this often on its own, should one change without a wake-up.
constexpr auto WAKE_RECHECK = std::chrono::seconds(1);
constexpr std::int32_t BLOCK_BYTES = static_cast<std::int32_t>(EXIMAGE_SIZE);
constexpr std::int32_t CHUNK = static_cast<std::int32_t>(CHUNK_BYTES);

}  // namespace

TransferWorker::TransferWorker() {
    m_thread.param = this;
    m_thread.routine = &TransferWorker::WorkerMain;
    StartThread(m_thread);
}

TransferWorker::~TransferWorker() {
    StopJob();
    JoinThread(m_thread);
    if (m_pDevice != nullptr) {
        m_pDevice->RemoveSubscriber(this);
    }
    std::lock_guard lock(m_bufferLock);
    ClearBuffer();
    FreeBuffer(m_jobBuffer);
}

void TransferWorker::StopJob() {
    m_bRunning.store(0);
    m_stop.RequestStop();
    if (m_pDevice != nullptr) {
        m_pDevice->WakeReplyWait();  // a packet waiting for its reply gives up soon
    }
    WakeWorker();
}

bool TransferWorker::Fail(JobFailure failure, std::int64_t address) {
    // The first cause counts: later steps of a failing job only follow from it.
    std::int32_t none = static_cast<std::int32_t>(JobFailure::None);
    if (m_failure.compare_exchange_strong(none, static_cast<std::int32_t>(failure))) {
        m_failureAddress.store(address);
    }
    return false;
}

bool TransferWorker::StoppedOr(JobFailure failure, std::int64_t address) {
    return Fail(m_stop.StopRequested() ? JobFailure::Stopped : failure, address);
}

void TransferWorker::OnDeviceEvent(std::int32_t code, std::int32_t value, void* user) {
    auto* worker = static_cast<TransferWorker*>(user);
    if (worker == nullptr || code != NOTIFY_DEVICE) {
        return;
    }
    if (value != 0) {
        worker->m_hGate.Give();
        worker->WakeWorker();  // a pending request may go ahead now
    } else {
        // Waits until the worker has ended its job and given the count back, then keeps it.
        worker->m_hGate.Take();
    }
}

std::uint32_t TransferWorker::WorkerMain(void* worker) {
    static_cast<TransferWorker*>(worker)->WorkerLoop();
    return 0;
}

void TransferWorker::WorkerLoop() {
    // The job is a long row of short fixed pauses (3 to 20 ms per packet on the HID link); the
    // default timer slack of 50 us (on Windows, the 15.6 ms timer) would add itself to every
    // one of them.
    const FinePauses finePauses;
    while (m_bRunning.load() != 0) {
        if (!WaitAtGate()) {
            continue;
        }
        if (m_bRunning.load() != 0 && TakeRequest()) {
            WriteAndVerify();
            m_bJobRunning.store(false);
        }
        m_hGate.Give();
        Pause(WORKER_PAUSE_MS);
    }
}

bool TransferWorker::TakeRequest() {
    std::lock_guard lock(m_bufferLock);
    // The flag is taken under the lock, so a hand-over is taken whole; the job runs on its
    // own copy, and the next hand-over fills an empty buffer.
    if (m_bWriteRequest.exchange(0) == 0) {
        return false;
    }
    m_bJobRunning.store(true);
    FreeBuffer(m_jobBuffer);
    m_jobBuffer = m_buffer;
    m_buffer = JobBuffer{};
    return true;
}

bool TransferWorker::WaitAtGate() {
    // Without a request the gate is not touched, so its count stays where the presence and
    // absence notices put it. A pending request takes a count once one is there, that is once
    // a device of type 3 is present and no absence notice holds the gate.
    bool taken = false;
    std::unique_lock lock(m_wakeLock);
    m_wakeCv.wait_for(lock, WAKE_RECHECK, [this, &taken] {
        if (m_bRunning.load() == 0) {
            return true;
        }
        taken = m_bWriteRequest.load() != 0 && m_hGate.TryTake();
        return taken;
    });
    return taken;
}

void TransferWorker::WakeWorker() {
    // What the worker tests was changed before; passing through the lock orders that change
    // before the worker's next test, so the wake-up cannot fall between its test and its
    // sleep.
    { std::lock_guard lock(m_wakeLock); }
    m_wakeCv.notify_all();
}

void TransferWorker::SetWriteRequest() {
    m_bWriteRequest.store(1);
    WakeWorker();
}

bool TransferWorker::RequestWrite(const ExImageBlock& block) {
    std::lock_guard lock(m_bufferLock);
    ClearBuffer();
    if (!AppendBlock(block)) {
        m_bWriteRequest.store(0);
        return false;
    }
    SetWriteRequest();
    return true;
}

bool TransferWorker::WithdrawRequest() {
    std::lock_guard lock(m_bufferLock);
    if (m_bWriteRequest.exchange(0) == 0) {
        return false;
    }
    ClearBuffer();
    return true;
}

void TransferWorker::ClearBuffer() {
    FreeBuffer(m_buffer);
}

void TransferWorker::FreeBuffer(JobBuffer& buffer) {
    delete[] buffer.data;
    buffer = JobBuffer{};
}

bool TransferWorker::AppendBlock(const ExImageBlock& block) {
    if (m_buffer.length < 0 || m_buffer.length > INT32_MAX - BLOCK_BYTES - BUFFER_SPARE) {
        return false;
    }
    const std::int32_t newLength = m_buffer.length + BLOCK_BYTES;
    if (newLength > m_buffer.capacity) {
        const std::int32_t newCapacity = newLength + BUFFER_SPARE;
        auto* grown = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(newCapacity)];
        if (grown == nullptr) {
            return false;
        }
        // Zero room behind the data: the last chunk of a job carries these bytes.
        std::memset(grown, 0, static_cast<std::size_t>(newCapacity));
        if (m_buffer.data != nullptr && m_buffer.length > 0) {
            std::memcpy(grown, m_buffer.data, static_cast<std::size_t>(m_buffer.length));
        }
        delete[] m_buffer.data;
        m_buffer.data = grown;
        m_buffer.capacity = newCapacity;
    }
    std::memcpy(m_buffer.data + m_buffer.length, block.bytes, EXIMAGE_SIZE);
    m_buffer.length = newLength;
    return true;
}

bool TransferWorker::SetAddress(std::uint32_t address) {
    if (m_pDevice == nullptr) {
        return false;
    }
    const std::uint8_t request[5] = {
        CMD_SET_ADDRESS, CMD_SET_ADDRESS ^ 0xFF, static_cast<std::uint8_t>(address),
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address >> 16)};
    return m_pDevice->WritePacket(CMDCODE_STORAGE, request, sizeof request, WAIT_STORAGE_MS);
}

bool TransferWorker::ReadStorageStatus(std::uint8_t (&status)[11]) {
    if (m_pDevice == nullptr) {
        return false;
    }
    return m_pDevice->ReadPacket(CMDCODE_STORAGE, status, sizeof status);
}

bool TransferWorker::IsBusy() {
    std::uint8_t status[STORAGE_STATUS_BYTES] = {};
    if (!ReadStorageStatus(status)) {
        return false;
    }
    return StatusBusy(status);
}

bool TransferWorker::Pause(std::uint32_t ms) {
    if (ms == 0) {
        return !m_stop.StopRequested();
    }
    return m_stop.SleepFor(std::chrono::milliseconds(ms));
}

bool TransferWorker::WaitWhileBusy() {
    // A device that still reports busy after the limit is taken as failed instead of being
    // asked for ever (the erase procedure runs on the user-interface thread).
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_busyLimitMs.load());
    while (IsBusy()) {
        if (m_stop.StopRequested() || std::chrono::steady_clock::now() > limit) {
            return false;
        }
    }
    return true;
}

bool TransferWorker::BufferUsable() const {
    const JobBuffer& b = m_jobBuffer;
    if (b.length < 0 || b.pos < 0 || b.pos > b.length || b.capacity < 0) {
        return false;
    }
    if (b.length == 0) {
        return true;
    }
    // Every chunk takes 32 bytes, the last one of each phase reaching into the room behind the
    // data: the write phase counts its chunks from pos, the verify phase from 0.
    auto roundUp = [](std::int64_t n) { return (n + CHUNK - 1) / CHUNK * CHUNK; };
    const std::int64_t writeReach = b.pos + roundUp(static_cast<std::int64_t>(b.length) - b.pos);
    const std::int64_t verifyReach = roundUp(b.length);
    return b.data != nullptr && std::max(writeReach, verifyReach) <= b.capacity;
}

bool TransferWorker::WriteAndVerify() {
    if (m_pDevice == nullptr) {
        return false;
    }
    CDeviceBase& d = *m_pDevice;
    m_failure.store(static_cast<std::int32_t>(JobFailure::None));
    m_failureAddress.store(-1);
    m_bStorageChanged.store(0);
    m_jobPos.store(0);
    m_phase.store(static_cast<std::int32_t>(JobPhase::Preparing));
    // From here to its end the job keeps the link that carries the commands; it waits for an
    // erase in progress, and only the stop ends that wait.
    if (!d.BeginTransfer(Transfer::Job, &m_stop)) {
        return StoppedOr(JobFailure::NotBegun);
    }
    d.Notify(NOTIFY_JOB_START, 0);
    const bool started = Pause(JOB_START_PAUSE_MS) || Fail(JobFailure::Stopped);

    std::lock_guard command(d.m_hCommandLock);
    const bool result = started && RunJobSteps(d);

    const std::uint8_t finish[2] = {CMD_FINISH, CMD_FINISH ^ 0xFF};
    if (d.WritePacket(CMDCODE_CONTROL, finish, sizeof finish, WAIT_FINISH_MS)) {
        if (Pause(JOB_FINISH_PAUSE_MS)) {
            d.QueryIdentity();
        }
    }
    // Ended before the end notice, so an erase asked for on that notice is not refused.
    d.EndTransfer();
    d.Notify(NOTIFY_JOB_END, result ? 1 : 0);
    if (result) {
        Pause(SUCCESS_PAUSE_MS);
    }
    return result;
}

bool TransferWorker::RunJobSteps(CDeviceBase& d) {
    if (d.m_bLinkPresent.load() == 0 || d.m_bDevicePresent.load() == 0) {
        return Fail(JobFailure::NoDevice);
    }
    int allowance = BOOT_ALLOWANCE;
    while (d.m_bBoot.load() != 0) {
        if (--allowance == 0) {
            return StoppedOr(JobFailure::BootLoader);
        }
        d.LeaveBoot(&m_stop);
        if (!Pause(JOB_LEAVE_BOOT_PAUSE_MS)) {
            return Fail(JobFailure::Stopped);
        }
    }
    std::uint8_t status[STORAGE_STATUS_BYTES] = {};
    if (!ReadStorageStatus(status)) {
        return StoppedOr(JobFailure::Packet);
    }
    if (!StatusReady(status)) {
        return Fail(JobFailure::NotReady);
    }
    const std::uint32_t chunkPauseMs = StatusChunkPauseMs(status);
    const std::uint32_t blockSize = StatusBlockSize(status);
    const std::uint32_t erasePauseMs = StatusErasePauseMs(status);
    // Without a block size no chunk would ever follow an erase.
    if (blockSize == 0) {
        return Fail(JobFailure::NoEraseBlock);
    }
    if (!BufferUsable()) {
        return Fail(JobFailure::BadBuffer);
    }
    m_phase.store(static_cast<std::int32_t>(JobPhase::Writing));
    if (m_jobBuffer.length != m_jobBuffer.pos) {
        if (!WritePhase(d, blockSize, chunkPauseMs, erasePauseMs)) {
            return false;
        }
    }
    m_phase.store(static_cast<std::int32_t>(JobPhase::Verifying));
    if (!VerifyPhase(d)) {
        return false;
    }
    m_phase.store(static_cast<std::int32_t>(JobPhase::Verified));
    m_jobBuffer.pos = 0;
    return true;
}

bool TransferWorker::WritePhase(CDeviceBase& d, std::uint32_t blockSize, std::uint32_t chunkPauseMs,
                                std::uint32_t erasePauseMs) {
    JobBuffer& b = m_jobBuffer;
    const std::uint8_t erase[2] = {CMD_ERASE_BLOCK, CMD_ERASE_BLOCK ^ 0xFF};
    while (b.length != b.pos) {
        if (m_stop.StopRequested()) {
            return Fail(JobFailure::Stopped);
        }
        if (!SetAddress(static_cast<std::uint32_t>(b.pos))) {
            return StoppedOr(JobFailure::Packet, b.pos);
        }
        m_bStorageChanged.store(1);  // an erase may take effect even when its answer is lost
        if (!d.WritePacket(CMDCODE_STORAGE, erase, sizeof erase, WAIT_STORAGE_MS)) {
            return StoppedOr(JobFailure::Packet, b.pos);
        }
        if (!Pause(erasePauseMs) || !WaitWhileBusy()) {
            return StoppedOr(JobFailure::Busy, b.pos);
        }
        for (std::uint32_t offset = 0; offset < blockSize && b.length != b.pos; offset += CHUNK) {
            if (m_stop.StopRequested()) {
                return Fail(JobFailure::Stopped);
            }
            if (!SetAddress(static_cast<std::uint32_t>(b.pos))) {
                return StoppedOr(JobFailure::Packet, b.pos);
            }
            const std::uint8_t* chunk = b.data + b.pos;
            b.pos = std::min(b.pos + CHUNK, b.length);
            // A failed chunk write does not stop the job: the verify phase finds it.
            d.WritePacket(CMDCODE_DATA, chunk, CHUNK_BYTES, WAIT_STORAGE_MS);
            if (!Pause(chunkPauseMs) || !WaitWhileBusy()) {
                return StoppedOr(JobFailure::Busy, b.pos);
            }
            m_jobPos.store(b.pos);
            d.Notify(NOTIFY_JOB_PROGRESS,
                     static_cast<std::int32_t>(static_cast<std::int64_t>(b.pos) * 50 / b.length));
        }
    }
    return true;
}

bool TransferWorker::VerifyPhase(CDeviceBase& d) {
    JobBuffer& b = m_jobBuffer;
    b.pos = 0;
    m_jobPos.store(0);
    std::uint8_t back[CHUNK_BYTES];
    while (b.length != b.pos) {
        if (m_stop.StopRequested()) {
            return Fail(JobFailure::Stopped);
        }
        if (!SetAddress(static_cast<std::uint32_t>(b.pos)) ||
            !d.ReadPacket(CMDCODE_DATA, back, CHUNK_BYTES)) {
            return StoppedOr(JobFailure::Packet, b.pos);
        }
        const std::uint8_t* expected = b.data + b.pos;
        const std::int32_t chunkStart = b.pos;
        b.pos = std::min(b.pos + CHUNK, b.length);
        if (std::memcmp(back, expected, CHUNK_BYTES) != 0) {
            std::size_t at = 0;
            while (at + 1 < CHUNK_BYTES && back[at] == expected[at]) {
                ++at;
            }
            return Fail(JobFailure::Mismatch, chunkStart + static_cast<std::int64_t>(at));
        }
        m_jobPos.store(b.pos);
        d.Notify(NOTIFY_JOB_PROGRESS,
                 static_cast<std::int32_t>(50 + static_cast<std::int64_t>(b.pos) * 50 / b.length));
    }
    return true;
}

bool TransferWorker::Erase() {
    if (m_pDevice == nullptr) {
        return false;
    }
    CDeviceBase& d = *m_pDevice;
    // Refused while a job runs: its blocks would be erased under it.
    if (!d.BeginTransfer(Transfer::Erase, &m_stop)) {
        return false;
    }
    m_bStorageChanged.store(0);
    if (d.m_bLinkPresent.load() == 0 || d.m_bDevicePresent.load() == 0 || d.m_bBoot.load() != 0) {
        d.EndTransfer();
        return false;
    }
    const bool erased = EraseFirstBlock(d);
    // Every erase that got this far ends with the finish command, as the job does.
    d.FinishAndRequery(&m_stop);
    d.EndTransfer();
    return erased;
}

bool TransferWorker::ReadStorage(std::uint32_t address, std::uint8_t* out, std::size_t length,
                                 std::atomic<std::int64_t>* progress) {
    if (m_pDevice == nullptr) {
        return false;
    }
    CDeviceBase& d = *m_pDevice;
    if (!d.BeginTransfer(Transfer::Read, &m_stop)) {
        return false;
    }
    m_failureAddress.store(-1);
    if (d.m_bLinkPresent.load() == 0 || d.m_bDevicePresent.load() == 0 || d.m_bBoot.load() != 0) {
        d.EndTransfer();
        return false;
    }
    bool ok = true;
    {
        std::lock_guard command(d.m_hCommandLock);
        std::uint8_t chunk[CHUNK_BYTES];
        for (std::size_t done = 0; done < length;) {
            const std::uint32_t at = address + static_cast<std::uint32_t>(done);
            if (m_stop.StopRequested()) {
                ok = false;
                break;
            }
            if (!SetAddress(at) || !d.ReadPacket(CMDCODE_DATA, chunk, CHUNK_BYTES)) {
                m_failureAddress.store(at);
                ok = false;
                break;
            }
            const std::size_t take = std::min<std::size_t>(CHUNK_BYTES, length - done);
            std::memcpy(out + done, chunk, take);
            done += take;
            if (progress != nullptr) {
                progress->store(static_cast<std::int64_t>(done));
            }
        }
        // As after a job: the device leaves its storage mode and is asked for its identity.
        d.FinishAndRequery(&m_stop);
        d.EndTransfer();
    }
    return ok;
}

bool TransferWorker::EraseFirstBlock(CDeviceBase& d) {
    std::uint8_t status[STORAGE_STATUS_BYTES] = {};
    if (!ReadStorageStatus(status)) {
        return false;
    }
    const std::uint32_t erasePauseMs = StatusErasePauseMs(status);
    if (m_stop.StopRequested() || !SetAddress(0)) {
        return false;
    }
    const std::uint8_t erase[2] = {CMD_ERASE_BLOCK, CMD_ERASE_BLOCK ^ 0xFF};
    m_bStorageChanged.store(1);  // the erase may take effect even when its answer is lost
    if (!d.WritePacket(CMDCODE_STORAGE, erase, sizeof erase, WAIT_STORAGE_MS)) {
        return false;
    }
    return Pause(erasePauseMs) && WaitWhileBusy();
}

}  // namespace kestro
