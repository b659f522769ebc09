// The command set of the controller and its poller thread.

#include <chrono>

#include "device/DeviceBase.h"
#include "device/DeviceProtocol.h"

namespace kestro {

namespace {

constexpr int LEAVE_BOOT_ATTEMPTS = 25;
constexpr std::uint32_t LEAVE_BOOT_PAUSE_MS = 100;
constexpr std::uint32_t FINISH_PAUSE_MS = 1500;
// The wait for a link sleeps until a link-up report or the teardown wakes it; it also looks
// at the flags this often on its own, should the flag be set without a report.
constexpr auto LINK_WAIT_RECHECK = std::chrono::seconds(1);
constexpr std::uint32_t RETRY_PAUSE_MS = 50;
constexpr std::uint32_t WATCH_PAUSE_MS = 100;
constexpr std::uint32_t MISS_PAUSE_MS = 50;
constexpr int WATCH_MISSES = 10;

}  // namespace

bool CDeviceBase::QueryIdentity() {
    std::uint8_t reply[IDENTITY_REPLY_BYTES] = {};
    {
        std::lock_guard command(m_hCommandLock);
        const std::uint8_t request[2] = {CMD_IDENTITY, CMD_IDENTITY ^ 0xFF};
        if (!WritePacket(CMDCODE_CONTROL, request, sizeof request, WAIT_IDENTITY_MS)) {
            return false;
        }
        if (!ReadPacket(CMDCODE_CONTROL, reply, sizeof reply)) {
            return false;
        }
    }
    // Decoded without the lock: two queries on two threads may decode in either order, each
    // writing all the fields of its own reply.
    const IdentityInfo info = DecodeIdentity(reply);
    m_deviceType.store(info.deviceType);
    m_hwCode.store(info.hwCode);
    if (info.boot) {
        m_bBoot.store(1);
        m_verMajor.store(info.major);
        m_verMinor.store(info.minor);
    } else {
        m_bBoot.store(0);
        m_verMajor.store(info.major);
        m_verMinor.store(info.minor);
        m_verPatch.store(info.patch);
    }
    return IdentityAccepted(info);
}

bool CDeviceBase::ReadInfoBlock() {
    std::lock_guard command(m_hCommandLock);
    const std::uint8_t request[2] = {CMD_INFO, CMD_INFO ^ 0xFF};
    if (!WritePacket(CMDCODE_CONTROL, request, sizeof request, WAIT_INFO_MS)) {
        return false;
    }
    std::uint8_t block[INFO_REPLY_BYTES] = {};
    return ReadPacket(CMDCODE_CONTROL, block, sizeof block);
}

bool CDeviceBase::LeaveBoot(StopSignal* stop) {
    StopSignal& signal = stop != nullptr ? *stop : m_pollStop;
    for (int attempt = 0; attempt < LEAVE_BOOT_ATTEMPTS && m_bBoot.load() != 0; ++attempt) {
        if (signal.StopRequested()) {
            break;
        }
        const std::uint8_t request[2] = {CMD_LEAVE_BOOT, CMD_LEAVE_BOOT ^ 0xFF};
        WritePacket(CMDCODE_CONTROL, request, sizeof request, WAIT_LEAVE_BOOT_MS);
        if (!Pause(LEAVE_BOOT_PAUSE_MS, &signal)) {
            break;
        }
        QueryIdentity();
    }
    return true;
}

bool CDeviceBase::FinishAndRequery(StopSignal* stop) {
    const std::uint8_t request[2] = {CMD_FINISH, CMD_FINISH ^ 0xFF};
    if (!WritePacket(CMDCODE_CONTROL, request, sizeof request, WAIT_FINISH_MS)) {
        return false;
    }
    if (Pause(FINISH_PAUSE_MS, stop)) {
        QueryIdentity();
    }
    return true;
}

std::uint32_t CDeviceBase::PollerMain(void* controller) {
    static_cast<CDeviceBase*>(controller)->PollerLoop();
    return 0;
}

bool CDeviceBase::WaitForLink() {
    std::unique_lock lock(m_linkWaitLock);
    while (m_bLinkPresent.load() == 0) {
        if (m_bPolling.load() == 0) {
            return false;
        }
        m_linkWaitCv.wait_for(lock, LINK_WAIT_RECHECK);
    }
    return m_bPolling.load() != 0;
}

bool CDeviceBase::DeclarePresent() {
    std::lock_guard presence(m_presenceLock);
    // A link lost between the identification and now has no device behind it; the poller
    // identifies again once a link is back. Together with the same lock in OnLinkChange this
    // keeps presence and absence notices alternating.
    if (m_bPolling.load() == 0 || m_bLinkPresent.load() == 0) {
        return false;
    }
    if (m_bDevicePresent.load() == 0) {
        OnDevicePresence(1);
    }
    return true;
}

void CDeviceBase::Watch() {
    int misses = WATCH_MISSES;
    // The watch also ends when a link loss has already declared the device absent, so that a
    // link that is back at once leads to a new identification and a new presence notice.
    while (misses > 0 && m_bPolling.load() != 0 && m_bDevicePresent.load() != 0) {
        if (QueryIdentity()) {
            Pause(WATCH_PAUSE_MS, nullptr);
            misses = WATCH_MISSES;
        } else {
            Pause(MISS_PAUSE_MS, nullptr);
            --misses;
        }
    }
}

void CDeviceBase::PollerLoop() {
    while (m_bPolling.load() != 0) {
        if (!WaitForLink()) {
            break;
        }
        if (!QueryIdentity()) {
            Pause(RETRY_PAUSE_MS, nullptr);
            continue;
        }
        if (!ReadInfoBlock()) {
            Pause(RETRY_PAUSE_MS, nullptr);
            continue;
        }
        if (!DeclarePresent()) {
            continue;
        }
        Watch();
        // Loss: the test and the change are one step with the same test in OnLinkChange.
        std::lock_guard presence(m_presenceLock);
        if (m_bDevicePresent.load() != 0) {
            if (m_bPolling.load() == 0) {
                break;
            }
            OnDevicePresence(0);
        }
    }
}

}  // namespace kestro
