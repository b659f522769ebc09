/*
 * Implements the controller over both links. Link reports feed OnLinkChange, which records each
 * link under the link state lock, picks the carrier named by m_bUseSocket and derives
 * m_bLinkPresent; WritePacket and ReadPacket send on that carrier. BeginTransfer and EndTransfer
 * bracket a job, erase or read so the carrier never switches mid-transfer, and a switch is
 * deferred through m_pendingCarrier. Notifications pass through NotifySlot under a shared lock.
 */
#include "device/DeviceBase.h"

#include <chrono>

namespace kestro {

CDeviceBase::CDeviceBase(IHidPlatform& platform, std::uint16_t socketPort)
    : CDeviceLinkHID(platform), CDeviceLinkSocket(socketPort) {}

// Closing is set first so link reports that arrive during teardown are dropped, and the poller's
// pauses and waits are woken before the join.
CDeviceBase::~CDeviceBase() {
    m_bClosing.store(1);
    m_bPolling.store(0);
    m_pollStop.RequestStop();
    WakeReplyWait();
    WakeLinkWait();
    JoinThread(m_pollThread);
    // The links' threads must be gone before this object's own members are.
    TeardownSocketLink();
    TeardownHidLink();
}

void CDeviceBase::Start() {
    Start(true, true);
}

void CDeviceBase::Start(bool withHid, bool withSocket) {
    // The record is filled before StartThread, because the new thread reads param and routine
    // immediately.
    m_pollThread.param = this;
    m_pollThread.routine = &CDeviceBase::PollerMain;
    StartThread(m_pollThread);
    if (withHid) {
        StartHidLink();
    }
    if (withSocket) {
        StartSocketLink();
    }
}

void CDeviceBase::OnInterfaceBlocked(const BlockedInterface& blocked) {
    if (m_bClosing.load() != 0) {
        return;
    }
    {
        std::lock_guard lock(m_blockedLock);
        m_blocked.push_back(blocked);
    }
    Notify(NOTIFY_LINK_BLOCKED, static_cast<std::int32_t>(blocked.reason));
}

std::vector<BlockedInterface> CDeviceBase::BlockedInterfaces() const {
    std::lock_guard lock(m_blockedLock);
    return m_blocked;
}

void CDeviceBase::NotifySlot(int slotType, std::int32_t code, std::int32_t value) {
    // The shared lock lets notifications from several threads run together, while SetTypeCallback,
    // SetGlobalCallback and RemoveSubscriber wait for all of them. Type 7 (no device) falls
    // outside the slots, so only the global callback hears it.
    std::shared_lock lock(m_callbackLock);
    if (slotType >= 0 && slotType < DEVICE_TYPE_SLOTS && m_typeCallback[slotType] != nullptr) {
        m_typeCallback[slotType](code, value, m_typeUser[slotType]);
    }
    if (m_globalCallback != nullptr) {
        m_globalCallback(code, value, m_globalUser);
    }
}

void CDeviceBase::Notify(std::int32_t code, std::int32_t value) {
    NotifySlot(m_deviceType.load(), code, value);
}

void CDeviceBase::OnLinkChange(std::int32_t state, std::int32_t linkKind) {
    if (m_bClosing.load() != 0) {
        return;
    }
    const int kind = linkKind != 0 ? 1 : 0;
    const int other = 1 - kind;
    const bool up = state != 0;
    std::int32_t present = 0;
    bool changed = false;
    {
        std::lock_guard lock(m_linkStateLock);
        const bool wasUp = m_linkUp[kind];
        m_linkUp[kind] = up;
        const bool transfer = m_transfer.load() != Transfer::None;
        if (up) {
            // The link that came up last carries the commands, but not in the middle of a job
            // or an erase: their packets stay on one link.
            if (transfer) {
                // Example: HID carries a job when the socket link comes up; m_pendingCarrier
                // becomes 1, and EndTransfer hands the commands to the socket if it is still up.
                m_pendingCarrier = kind;
            } else {
                m_bUseSocket.store(kind);
            }
        } else if (wasUp) {
            // Only a real up-to-down change reaches this point; a pending takeover by the link
            // just lost is dropped.
            if (m_pendingCarrier == kind) {
                m_pendingCarrier = -1;
            }
            if (m_bUseSocket.load() == kind) {
                // Mid-transfer the carrier is not switched; instead every further packet of the
                // transfer fails until EndTransfer clears the flag.
                if (transfer) {
                    m_bTransferBroken.store(true);
                } else if (m_linkUp[other]) {
                    m_bUseSocket.store(other);
                }
            }
        }
        present = (m_linkUp[0] || m_linkUp[1]) ? 1 : 0;
        // Changed under the lock, so each change of the flag has exactly one reporter.
        changed = m_bLinkPresent.exchange(present) != present;
    }
    if (!changed) {
        return;
    }
    Notify(NOTIFY_LINK, present);
    if (present != 0) {
        WakeLinkWait();
        return;
    }
    // The presence lock makes the test and OnDevicePresence(0) one step against the poller; the
    // lock is recursive, so OnDevicePresence can take it again.
    std::lock_guard presence(m_presenceLock);
    if (m_bDevicePresent.load() != 0) {
        OnDevicePresence(0);
    }
}

bool CDeviceBase::BeginTransfer(Transfer kind, StopSignal* stop) {
    if (kind == Transfer::None) {
        return false;
    }
    std::unique_lock lock(m_linkStateLock);
    if (kind == Transfer::Job) {
        // An erase or a read runs on the thread that asked for it and ends within seconds; the
        // job waits for it rather than being refused. The wait looks at the stop now and then.
        while (m_transfer.load() == Transfer::Erase || m_transfer.load() == Transfer::Read) {
            if (stop != nullptr && stop->StopRequested()) {
                return false;
            }
            m_transferEnded.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    if (m_transfer.load() != Transfer::None) {
        return false;
    }
    m_transfer.store(kind);
    // Recording the thread lets ExchangeStop hand the transfer's stop only to this thread's own
    // exchanges.
    m_transferThread.store(std::this_thread::get_id());
    m_transferStop.store(stop);
    m_bTransferBroken.store(false);
    m_pendingCarrier = -1;
    return true;
}

void CDeviceBase::EndTransfer() {
    {
        std::lock_guard lock(m_linkStateLock);
        if (m_transfer.load() == Transfer::None) {
            return;
        }
        const int carrier = m_bUseSocket.load() != 0 ? 1 : 0;
        // A link that came up during the transfer takes over if it is still up. Otherwise a lost
        // carrier is replaced by the other link when that one is up, and failing both, the carrier
        // stays as it is.
        if (m_pendingCarrier >= 0 && m_linkUp[m_pendingCarrier]) {
            m_bUseSocket.store(m_pendingCarrier);
        } else if (!m_linkUp[carrier] && m_linkUp[1 - carrier]) {
            m_bUseSocket.store(1 - carrier);
        }
        m_pendingCarrier = -1;
        m_bTransferBroken.store(false);
        m_transferStop.store(nullptr);
        m_transferThread.store(std::thread::id());
        m_transfer.store(Transfer::None);
    }
    // The notify comes after the lock is released, so a job waiting in BeginTransfer can take the
    // lock at once.
    m_transferEnded.notify_all();
}

void CDeviceBase::WakeLinkWait() {
    // The flag the poller tests was changed before; passing through the lock orders that
    // change before the poller's next test, so the wake-up cannot fall between its test and
    // its sleep.
    { std::lock_guard lock(m_linkWaitLock); }
    m_linkWaitCv.notify_all();
}

void CDeviceBase::OnDevicePresence(std::int32_t present) {
    std::lock_guard presence(m_presenceLock);
    if (present != 0) {
        m_bDevicePresent.store(1);
        m_presenceSlot = m_deviceType.load();
        NotifySlot(m_presenceSlot, NOTIFY_DEVICE, 1);
    } else {
        m_bDevicePresent.store(0);
        // The slot that heard the presence hears the absence, even when the type changed since.
        const int slot = m_presenceSlot;
        m_presenceSlot = DEVICE_TYPE_NONE;
        NotifySlot(slot, NOTIFY_DEVICE, 0);
        // m_deviceType returns to 7 only after the notice, so callbacks running during it still
        // see the departing type.
        m_deviceType.store(DEVICE_TYPE_NONE);
    }
}

const StopSignal* CDeviceBase::ExchangeStop() const {
    const StopSignal* transfer = m_transferStop.load();
    return transfer != nullptr && m_transferThread.load() == std::this_thread::get_id()
               ? transfer
               : &m_pollStop;
}

bool CDeviceBase::WritePacket(std::uint8_t commandCode, const std::uint8_t* data,
                              std::uint32_t length, std::uint32_t waitMs) {
    // Once the carrier has been lost mid-transfer nothing is sent, and the trace does not see this
    // refusal.
    if (m_bTransferBroken.load()) {
        return false;
    }
    // The socket calls report success as 1 and the HID calls as HID_OK; both are reduced to one
    // bool for the caller and the trace.
    const bool ok = m_bUseSocket.load() != 0
                        ? SocketSend(m_address, commandCode, length, data, ExchangeStop()) == 1
                        : HidSend(commandCode, m_address, length, data, waitMs) == HID_OK;
    if (m_packetTrace != nullptr) {
        m_packetTrace(m_packetTraceUser, true, commandCode, data, length, ok);
    }
    return ok;
}

bool CDeviceBase::ReadPacket(std::uint8_t commandCode, std::uint8_t* dest, std::uint32_t length) {
    if (m_bTransferBroken.load()) {
        return false;
    }
    const bool ok = m_bUseSocket.load() != 0
                        ? SocketReceive(m_address, commandCode, length, dest, ExchangeStop()) == 1
                        : HidReceive(commandCode, dest, m_address, length) == HID_OK;
    if (m_packetTrace != nullptr) {
        m_packetTrace(m_packetTraceUser, false, commandCode, dest, length, ok);
    }
    return ok;
}

void CDeviceBase::SetTypeCallback(int type, DeviceCallback callback, void* user) {
    // An out-of-range type is ignored, so slot 7 (no device) can never be given a callback.
    if (type < 0 || type >= DEVICE_TYPE_SLOTS) {
        return;
    }
    std::unique_lock lock(m_callbackLock);
    m_typeCallback[type] = callback;
    m_typeUser[type] = user;
}

void CDeviceBase::SetGlobalCallback(DeviceCallback callback, void* user) {
    std::unique_lock lock(m_callbackLock);
    m_globalCallback = callback;
    m_globalUser = user;
}

void CDeviceBase::RemoveSubscriber(void* user) {
    std::unique_lock lock(m_callbackLock);
    for (int i = 0; i < DEVICE_TYPE_SLOTS; ++i) {
        if (m_typeUser[i] == user) {
            m_typeCallback[i] = nullptr;
            m_typeUser[i] = nullptr;
        }
    }
    if (m_globalUser == user) {
        m_globalCallback = nullptr;
        m_globalUser = nullptr;
    }
}

bool CDeviceBase::Pause(std::uint32_t ms, StopSignal* stop) {
    // A null stop means the poller's own signal, which teardown requests; the result is true only
    // when the whole pause ran.
    StopSignal& signal = stop != nullptr ? *stop : m_pollStop;
    return signal.SleepFor(std::chrono::milliseconds(ms));
}

}  // namespace kestro
