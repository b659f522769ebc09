#pragma once
// The device controller. It joins the USB HID link and the socket link into one link, watches
// with its poller thread whether a device answers behind it and what the device says about
// itself (type, hardware code, version, boot mode), keeps multi-packet commands whole with the
// re-entrant command lock, and reports link changes, device changes and the course of a write
// job to subscribers through its table of callbacks.
//
// Use:
//   CDeviceBase device;                         // no thread runs yet
//   device.m_typeCallback[3] = ...;             // fill the table before Start
//   device.m_typeUser[3] = ...;
//   device.m_globalCallback = ...;  device.m_globalUser = ...;
//   device.Start();                             // poller, HID reader, socket link
//   ...
//   // destruction stops the poller and then both links; every thread is joined.
//
// Notifications run on the thread that raises them (a link thread, the poller or the transfer
// worker): first the slot of the current device type (when below 7), then the global slot.
// A callback must return promptly and must not start a link exchange; the one exception is
// TransferWorker::OnDeviceEvent, which holds up an absence notice until a running job ends.
//
// A subscriber that goes away before the controller (the transfer worker) removes itself with
// RemoveSubscriber; the call waits for notifications in progress, so no callback reaches a
// subscriber that is gone.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/StopSignal.h"
#include "common/ThreadRecord.h"
#include "link/DeviceLinkHID.h"
#include "link/DeviceLinkSocket.h"
#include "link/HidPlatform.h"

namespace kestro {

// code, value, and the user value stored beside the callback. The result is not used.
using DeviceCallback = void (*)(std::int32_t code, std::int32_t value, void* user);

// Notification codes.
constexpr std::int32_t NOTIFY_LINK = 0;            // value: the new m_bLinkPresent
constexpr std::int32_t NOTIFY_DEVICE = 1;          // value: the new m_bDevicePresent
constexpr std::int32_t NOTIFY_JOB_START = 401;     // value 0
constexpr std::int32_t NOTIFY_JOB_END = 402;       // value 1 success, 0 failure
constexpr std::int32_t NOTIFY_JOB_PROGRESS = 403;  // value: percent, 0 to 100
// An interface with the device's identifiers cannot be opened; value: the HidBlock reason.
// Once per path and reason in the controller's life; BlockedInterfaces() has the details.
constexpr std::int32_t NOTIFY_LINK_BLOCKED = 404;

// Watches every packet exchange of the controller: the direction, the command code, the payload
// (a write's bytes, or a read's reply; `length` bytes) and whether the exchange succeeded. Runs
// on the thread of the exchange, with the command lock held when the caller holds it.
using PacketTrace = void (*)(void* user, bool isWrite, std::uint8_t commandCode,
                             const std::uint8_t* data, std::uint32_t length, bool ok);

// Device types 0 to 6 have a slot of their own; 7 means "no device".
constexpr int DEVICE_TYPE_SLOTS = 7;
constexpr std::uint16_t DEVICE_TYPE_NONE = 7;

// What runs on the device's storage: nothing, the write job or the erase procedure.
// What holds the device's storage: a write job, an erase, or a read of the storage (both run on
// the thread that asked for them and end within seconds).
enum class Transfer : std::uint8_t { None, Job, Erase, Read };

class CDeviceBase : public CDeviceLinkHID, public CDeviceLinkSocket {
public:
    // Constructs both links (their locks and signals exist, no thread runs) and the controller's
    // own members with their start values. Users get the system's HID platform and port 8987;
    // the tests pass a simulated platform and a port of their own.
    explicit CDeviceBase(IHidPlatform& platform = SystemHidPlatform(),
                         std::uint16_t socketPort = CDeviceLinkSocket::SERVER_PORT);
    // Stops the poller (every wait of it ends at once), then the socket link, then the HID
    // link, and joins all three threads. No link report reaches the controller from its start.
    // The transfer worker that uses this controller must be destroyed before it.
    ~CDeviceBase() override;
    CDeviceBase(const CDeviceBase&) = delete;
    CDeviceBase& operator=(const CDeviceBase&) = delete;

    // Starts the poller, the HID reader and the socket link thread, in this order. Once.
    void Start();
    // As Start, with only the links asked for.
    void Start(bool withHid, bool withSocket);

    // Delivers one notification: the slot of the current device type, then the global slot.
    void Notify(std::int32_t code, std::int32_t value);

    // A link came up (1) or was lost (0); linkKind 0 is the HID link, 1 the socket link.
    // m_bLinkPresent is set while either link is up, and NOTIFY_LINK is raised only when that
    // changes. The link that came up last carries the commands; when the carrying link is lost
    // and the other one is up, the other one carries them. While a job or an erase runs the
    // carrying link is kept: a link that comes up meanwhile takes over when it has ended, and
    // a loss of the carrying link makes every further packet of it fail.
    void OnLinkChange(std::int32_t state, std::int32_t linkKind) override;

    // A job, an erase or a read begins on the device's storage. An erase or a read is refused
    // (false) while any other transfer runs. A job waits while an erase or a read runs, and
    // gives false when `stop` is requested meanwhile; a job while another job runs is refused.
    // Until EndTransfer the link that carries the commands stays as it is, and `stop` (when given)
    // cuts short the reply waits of every packet (see CDeviceLinkSocket::WakeReplyWait).
    bool BeginTransfer(Transfer kind, StopSignal* stop = nullptr);
    // The job or the erase has ended: a link that came up meanwhile takes over the commands,
    // or, when the carrying link was lost, the other one if it is up.
    void EndTransfer();
    Transfer RunningTransfer() const { return m_transfer.load(); }

    // Keeps the blocked interface and notifies NOTIFY_LINK_BLOCKED with its reason.
    void OnInterfaceBlocked(const BlockedInterface& blocked) override;

    // The interfaces with the device's identifiers that the HID search could not open so far
    // in this run, each path and reason once, in the order they were found. Any thread.
    std::vector<BlockedInterface> BlockedInterfaces() const;

    // Sets m_bDevicePresent and notifies NOTIFY_DEVICE. The absence notice goes to the slot
    // that received the presence notice; m_deviceType is 7 after it. Called by the controller's
    // own threads; a change is notified exactly once (see PresenceLock).
    virtual void OnDevicePresence(std::int32_t present);

    // One write exchange of `length` (1 to 32) bytes under `commandCode` on the link that
    // m_bUseSocket names; `waitMs` is the HID link's pause between request and reply. Both
    // exchanges fail at once, sending nothing, once the carrying link was lost during the
    // running job or erase. A socket exchange's reply wait ends early once the running
    // transfer's stop, or outside a transfer the controller's own teardown, is requested.
    bool WritePacket(std::uint8_t commandCode, const std::uint8_t* data, std::uint32_t length,
                     std::uint32_t waitMs);
    // One read exchange of `length` (1 to 32) bytes into `dest` on the link m_bUseSocket names.
    bool ReadPacket(std::uint8_t commandCode, std::uint8_t* dest, std::uint32_t length);

    // Sets the watcher of every packet (null: none, the default). Before Start.
    void SetPacketTrace(PacketTrace trace, void* user) {
        m_packetTrace = trace;
        m_packetTraceUser = user;
    }

    // The command set. QueryIdentity and ReadInfoBlock hold the command lock for their request
    // and reply; a thread that already holds it passes at once.
    bool QueryIdentity();  // decodes the reply into the identity fields; see IdentityAccepted
    bool ReadInfoBlock();  // both packets succeeded; the 12 bytes are dropped
    // Repeats the leave-boot command (up to 25 attempts) while m_bBoot is set. Always true.
    // `stop` interrupts its pauses (the transfer worker passes its own); null: the controller's.
    bool LeaveBoot(StopSignal* stop = nullptr);
    // The finish command; when acknowledged, 1500 ms and an identity query. False when the
    // finish command failed. `stop` as with LeaveBoot.
    bool FinishAndRequery(StopSignal* stop = nullptr);

    // The poller thread's routine; `controller` is the CDeviceBase. Returns 0.
    static std::uint32_t PollerMain(void* controller);

    // Callback table access from any thread, at any time (the table fields below may also be
    // written directly, but only before Start).
    void SetTypeCallback(int type, DeviceCallback callback, void* user);
    void SetGlobalCallback(DeviceCallback callback, void* user);
    // Clears every slot whose user value is `user`, after notifications in progress have
    // returned. Not to be called from inside a callback.
    void RemoveSubscriber(void* user);

    // The lock under which the test of m_bDevicePresent and its change (with its notice) are
    // one step, for the poller and the link threads alike.
    std::recursive_mutex& PresenceLock() { return m_presenceLock; }

    // The controller's own fields. Those that one thread writes and others read are atomic.
    const std::uint8_t m_address = 0x1F;                        // address byte of every packet
    std::atomic<std::uint16_t> m_deviceType{DEVICE_TYPE_NONE};  // byte 1 of the identity reply
    std::atomic<std::uint16_t> m_hwCode{0};                     // 12-bit hardware code
    std::atomic<std::uint8_t> m_verMajor{0};
    std::atomic<std::uint8_t> m_verMinor{0};
    std::atomic<std::uint8_t> m_verPatch{0};
    std::atomic<std::int32_t> m_bBoot{0};           // 1 while the device runs its boot loader
    std::atomic<std::int32_t> m_bLinkPresent{0};    // the HID link or the socket link is up
    std::atomic<std::int32_t> m_bDevicePresent{0};  // a device answers and was identified
    std::atomic<std::int32_t> m_bPolling{1};        // the poller goes on while set
    std::atomic<std::int32_t> m_bUseSocket{0};      // 0: HID link carries commands; 1: socket
    // The command lock: makes a multi-packet command whole and keeps the poller away from a
    // running write job. Re-entrant for the thread that holds it. Taken before a link's lock.
    std::recursive_mutex m_hCommandLock;
    ThreadRecord m_pollThread;  // the poller thread

    // The callback table: device types 0 to 6, and the global slot. Filled before Start.
    void* m_typeUser[DEVICE_TYPE_SLOTS] = {};
    DeviceCallback m_typeCallback[DEVICE_TYPE_SLOTS] = {};
    void* m_globalUser = nullptr;
    DeviceCallback m_globalCallback = nullptr;

private:
    void NotifySlot(int slotType, std::int32_t code, std::int32_t value);
    bool Pause(std::uint32_t ms, StopSignal* stop);
    void PollerLoop();
    bool WaitForLink();
    void WakeLinkWait();
    bool DeclarePresent();
    void Watch();

    StopSignal m_pollStop;  // wakes the poller's pauses and ends them at teardown
    // The poller sleeps on m_linkWaitCv while no link is up; a link-up report and the teardown
    // wake it. The lock guards nothing else and is never held while another lock is taken.
    std::mutex m_linkWaitLock;
    std::condition_variable m_linkWaitCv;
    std::atomic<std::int32_t> m_bClosing{0};  // teardown has begun: link reports are ignored
    // Which link is up, the carrying link, and the job or erase that runs. The lock is held
    // only to read and change these, never while a notice is raised or a packet exchanged.
    std::mutex m_linkStateLock;
    std::condition_variable m_transferEnded;
    bool m_linkUp[2] = {false, false};  // by link kind (link state lock)
    int m_pendingCarrier = -1;          // the link that came up during a transfer, or -1
    std::atomic<Transfer> m_transfer{Transfer::None};
    // The carrying link was lost during the running transfer: its packets fail until it ends.
    std::atomic<bool> m_bTransferBroken{false};
    // The stop of the running transfer, which cuts its packets' reply waits short; null when
    // none runs or it has none. Only the transfer's own thread uses it: another thread's
    // exchange (the poller's) would keep it past the transfer's end, when its owner may be gone.
    std::atomic<StopSignal*> m_transferStop{nullptr};
    std::atomic<std::thread::id> m_transferThread{};
    const StopSignal* ExchangeStop() const;
    std::recursive_mutex m_presenceLock;    // see PresenceLock
    int m_presenceSlot = DEVICE_TYPE_NONE;  // slot that got the presence notice (presence lock)
    std::shared_mutex m_callbackLock;       // exclusive only in Set*/RemoveSubscriber
    PacketTrace m_packetTrace = nullptr;    // set before Start only
    void* m_packetTraceUser = nullptr;
    mutable std::mutex m_blockedLock;  // m_blocked
    std::vector<BlockedInterface> m_blocked;
};

}  // namespace kestro
