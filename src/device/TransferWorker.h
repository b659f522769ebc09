#pragma once
// The transfer worker: carries the ExImage into the device's storage. Its thread waits at a
// gate that is open while a device of type 3 is present, and runs the write job when asked:
// the job buffer is written in 32-byte chunks, block by block with an erase before each block,
// then read back and compared, with start, progress and end notices through the controller.
// It also holds the erase procedure of the "Erase ExImage" button.
//
// Use (the owner declares the controller before the worker, so the worker goes first):
//   CDeviceBase device;
//   TransferWorker worker;                     // thread runs, waits at the closed gate
//   worker.m_pDevice = &device;
//   device.m_typeCallback[3] = TransferWorker::OnDeviceEvent;
//   device.m_typeUser[3] = &worker;
//   device.Start();
//
// The hand-over of "Update ExImage": call RequestWrite(block) on the user-interface thread.
// It takes the job-buffer lock, empties the buffer, appends the block and sets the request
// flag, all under that lock. The worker takes a request under the same lock by moving the
// buffer into its own job buffer and clearing the flag; the job then runs on the job buffer
// without the lock. So the hand-over never waits for a job, and a job never sees its data
// change:
//   - a click while a request is pending (no device of type 3 yet) replaces the pending block;
//   - a click while a job runs leaves the new block as the pending request, written after the
//     running job.
// Code that fills the buffer itself must hold BufferLock() while it calls ClearBuffer,
// AppendBlock and SetWriteRequest.
//
// A job and the erase procedure never run together: an erase asked for during a job is
// refused before it sends anything, and a job that becomes due during an erase waits for it
// (CDeviceBase::BeginTransfer).
//
// The worker thread sleeps while there is no request; a request (SetWriteRequest) and the stop
// wake it. Only a pending request takes it to the gate, where it sleeps on until a device of
// type 3 is present (the presence notice wakes it). A flag stored into m_bWriteRequest
// directly is seen as well, within a second.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/Semaphore.h"
#include "common/StopSignal.h"
#include "common/ThreadRecord.h"
#include "device/DeviceBase.h"
#include "eximage/ExImage.h"

namespace kestro {

// The bytes to write. The worker owns the storage. Byte n of the data goes to storage address
// n. The room behind the data (at least up to the next multiple of 32) is zero bytes.
struct JobBuffer {
    std::int32_t pos = 0;          // position of the next chunk, from the start of the data
    std::uint8_t* data = nullptr;  // the storage; none while empty
    std::int32_t capacity = 0;     // bytes of storage
    std::int32_t length = 0;       // bytes of data
};

// Why the last write job failed.
enum class JobFailure : std::int32_t {
    None = 0,
    NoDevice,      // no link or no device when the job began
    BootLoader,    // the device did not leave its boot loader
    NotReady,      // the storage status says not ready
    Packet,        // a storage packet was refused or not answered (link lost); see FailureAddress
    Busy,          // the storage stayed busy
    Mismatch,      // a byte read back differs; FailureAddress is its storage address
    Stopped,       // the worker was stopped (StopJob or its destruction)
    NotBegun,      // the job could not take the link: another transfer held it
    NoEraseBlock,  // the storage status gives no erase block size, so no chunk could follow
    BadBuffer,     // the job's data failed its check (positions outside the buffer)
};

// How far the running or last job got.
enum class JobPhase : std::int32_t {
    Idle = 0,   // no job yet
    Preparing,  // the start pause, the boot loader, the storage status
    Writing,    // erasing blocks and writing chunks
    Verifying,  // reading the chunks back
    Verified,   // every byte read back equal; the finish command follows
};

class TransferWorker {
public:
    // Spare room added behind the data on every growth of the buffer.
    static constexpr std::int32_t BUFFER_SPARE = 256;
    // The device type the worker serves.
    static constexpr int SERVED_DEVICE_TYPE = 3;

    // Creates the gate closed and starts the worker thread at once; it waits at the gate.
    TransferWorker();
    // Stops the worker: a job in progress ends at once as failed (its finish command and its
    // end notice still go out), the thread is joined, the worker removes itself from the
    // controller's callback table, and the buffer is freed. Must run before the controller's
    // destruction.
    ~TransferWorker();
    TransferWorker(const TransferWorker&) = delete;
    TransferWorker& operator=(const TransferWorker&) = delete;

    // A DeviceCallback with the worker as `user`, for the controller's slot of device type 3.
    // NOTIFY_DEVICE 1 opens the gate; NOTIFY_DEVICE 0 waits until a running job has ended and
    // closes the gate; other codes are ignored.
    static void OnDeviceEvent(std::int32_t code, std::int32_t value, void* user);

    // The hand-over of "Update ExImage" (see above); never waits for a running job. False when
    // the buffer cannot hold the block: then the buffer is empty and no request is set.
    bool RequestWrite(const ExImageBlock& block);

    // Takes back a request that the worker has not taken yet: it never runs. False when there
    // is none pending (the worker took it, and its job runs or ran, or none was made).
    bool WithdrawRequest();

    // True from the moment the worker takes a request until its job has returned.
    bool JobRunning() const { return m_bJobRunning.load(); }

    // The lock of m_buffer and m_bWriteRequest's hand-over (see above).
    std::mutex& BufferLock() { return m_bufferLock; }
    // Sets m_bWriteRequest and wakes the worker thread. Hold BufferLock().
    void SetWriteRequest();
    // Frees the storage and sets the four fields to 0. Hold BufferLock().
    void ClearBuffer();
    // Appends one 41800-byte block: capacity grows to length + 41800 + 256 when needed (42056
    // after the first block, 83856 after the second). False when the storage cannot grow: the
    // buffer is then as it was. Hold BufferLock().
    bool AppendBlock(const ExImageBlock& block);

    // Storage commands through m_pDevice; none takes the command lock.
    bool SetAddress(std::uint32_t address);              // 24-bit storage address
    bool ReadStorageStatus(std::uint8_t (&status)[11]);  // the 11-byte storage status
    bool IsBusy();  // bit 0 of the status; false when the read fails

    // The write job on m_jobBuffer, run by the worker thread. Ends with the finish command and
    // NOTIFY_JOB_END on every path, with the command lock given back.
    bool WriteAndVerify();

    // Stops the worker for good, as its destruction begins: a job in progress ends at its next
    // packet or pause as failed (JobFailure::Stopped), with its finish command and its end
    // notice; no further job runs. Any thread; returns at once.
    void StopJob();

    // About the job that runs or ran last, from any thread: the bytes handled so far in its
    // phase (written, then read back; as the progress notices count them), whether the
    // storage was changed (an erase was sent), why it failed, and the storage address of the
    // failure (Mismatch: the first differing byte; Packet: the chunk's address; else -1).
    std::int32_t JobPosition() const { return m_jobPos.load(); }
    bool StorageChanged() const { return m_bStorageChanged.load() != 0; }
    JobFailure LastFailure() const { return static_cast<JobFailure>(m_failure.load()); }
    JobPhase Phase() const { return static_cast<JobPhase>(m_phase.load()); }
    std::int64_t FailureAddress() const { return m_failureAddress.load(); }

    // The erase procedure, run on the caller's thread: erases the block at storage address 0,
    // then finishes and queries the identity. False, with nothing sent, while a job runs or
    // when the device is absent or in its boot loader; false when a packet failed, the device
    // stayed busy too long, or StopJob came first (then it ends at its next packet or pause).
    // Every erase that got past those checks ends with the finish command. StorageChanged()
    // tells afterwards whether the erase command went out.
    bool Erase();

    // Reads `length` bytes of the storage from `address` into `out`, chunk by chunk, on the
    // caller's thread, and ends with the finish command as the job does. `progress`, when
    // given, gets the bytes read so far after each chunk. False, with nothing sent, while
    // another transfer runs or when the device is absent or in its boot loader; false when a
    // packet failed (FailureAddress() is then the chunk's address) or StopJob came first.
    bool ReadStorage(std::uint32_t address, std::uint8_t* out, std::size_t length,
                     std::atomic<std::int64_t>* progress = nullptr);

    // How long a device may report busy before the job or the erase takes it as failed: 10 s.
    // The tests shorten it.
    void SetBusyLimit(std::chrono::milliseconds limit) { m_busyLimitMs.store(limit.count()); }

    // The worker thread's routine; `worker` is the TransferWorker. Returns 0.
    static std::uint32_t WorkerMain(void* worker);

    std::atomic<std::int32_t> m_bRunning{1};       // the worker thread goes on while set
    Semaphore m_hGate{0};                          // a count while the served device is present
    ThreadRecord m_thread;                         // the worker thread
    CDeviceBase* m_pDevice = nullptr;              // set by the owner before the controller starts
    std::atomic<std::int32_t> m_bWriteRequest{0};  // set by SetWriteRequest, cleared by the worker
    JobBuffer m_buffer;                            // the pending request; under BufferLock()
    // The data of the running or last job, taken from m_buffer with its request. Used by the
    // worker thread only; others may read it while JobRunning() is false.
    JobBuffer m_jobBuffer;

private:
    void WorkerLoop();
    bool TakeRequest();  // moves a pending request into m_jobBuffer; false when none
    bool WaitAtGate();   // true with a count of the gate taken for a pending request
    void WakeWorker();
    bool RunJobSteps(CDeviceBase& d);
    bool WritePhase(CDeviceBase& d, std::uint32_t blockSize, std::uint32_t chunkPauseMs,
                    std::uint32_t erasePauseMs);
    bool VerifyPhase(CDeviceBase& d);
    bool EraseFirstBlock(CDeviceBase& d);  // status, address 0, block erase, busy wait
    bool Pause(std::uint32_t ms);          // false when the stop came before or during it
    bool WaitWhileBusy();
    bool BufferUsable() const;
    static void FreeBuffer(JobBuffer& buffer);
    bool Fail(JobFailure failure, std::int64_t address = -1);  // records it; returns false
    bool StoppedOr(JobFailure failure, std::int64_t address = -1);

    std::atomic<bool> m_bJobRunning{false};
    std::atomic<long long> m_busyLimitMs{10000};
    StopSignal m_stop;        // ends the gate wait, the job and every pause at the stop
    std::mutex m_bufferLock;  // m_buffer and the hand-over of a request
    // The worker sleeps on m_wakeCv until a request is set and the gate has a count for it;
    // SetWriteRequest, the presence notice and the stop wake it. The lock guards nothing else;
    // only the gate's own lock is taken inside it.
    std::mutex m_wakeLock;
    std::condition_variable m_wakeCv;
    std::atomic<std::int32_t> m_jobPos{0};
    std::atomic<std::int32_t> m_bStorageChanged{0};
    std::atomic<std::int32_t> m_failure{0};
    std::atomic<std::int32_t> m_phase{0};
    std::atomic<std::int64_t> m_failureAddress{-1};
};

}  // namespace kestro
