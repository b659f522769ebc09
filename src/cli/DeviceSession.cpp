/*
 * Wraps one CDeviceBase (and, when asked, a TransferWorker) for a CLI command. The device's
 * callbacks (OnNotice for job, link and presence events; OnPacket for the -v trace) write under
 * locks, and the command's thread reads that state back through WaitForDevice and the Job*
 * getters. WaitForDevice starts the links itself; StartLinks does the same for callers that do not
 * wait. ResetJob clears the job state before a new job is watched.
 */
#include "cli/DeviceSession.h"

#include <thread>

#include "cli/Interrupt.h"

namespace kestro::cli {

namespace {

// Poll period of WaitForDevice.
constexpr auto WAIT_STEP = std::chrono::milliseconds(10);
// Once a blocked link is reported, the wait lasts at most this much longer.
constexpr auto BLOCKED_GRACE = std::chrono::seconds(1);

}  // namespace

DeviceSession::DeviceSession(const LinkOptions& options, bool withWorker, IHidPlatform& platform)
    : m_options(options) {
    // The device gets the bridge port, and its HID search is limited to options.device.
    m_device = std::make_unique<CDeviceBase>(platform, options.port);
    m_device->SetHidOnlyPath(options.device);
    if (options.verbose) {
        m_device->SetPacketTrace(&DeviceSession::OnPacket, this);
    }
    if (withWorker) {
        m_worker = std::make_unique<TransferWorker>();
        // The worker keeps a raw pointer to the device and receives the events of the served
        // device type.
        m_worker->m_pDevice = m_device.get();
        m_device->SetTypeCallback(TransferWorker::SERVED_DEVICE_TYPE,
                                  &TransferWorker::OnDeviceEvent, m_worker.get());
    }
    m_device->SetGlobalCallback(&DeviceSession::OnNotice, this);
}

DeviceSession::~DeviceSession() {
    // The worker is freed first because it holds a raw pointer to the device.
    m_worker.reset();
    m_device.reset();
}

void DeviceSession::OnNotice(std::int32_t code, std::int32_t value, void* user) {
    auto* session = static_cast<DeviceSession*>(user);
    // The device's callbacks and the command's getters share these fields, so every access takes
    // m_lock.
    std::lock_guard lock(session->m_lock);
    switch (code) {
        // A new job clears the ended flag and the percent. m_jobSuccess keeps its old value until
        // NOTIFY_JOB_END sets it.
        case NOTIFY_JOB_START:
            session->m_jobStarted = true;
            session->m_jobEnded = false;
            session->m_percent = 0;
            break;
        case NOTIFY_JOB_END:
            session->m_jobEnded = true;
            session->m_jobSuccess = value != 0;
            break;
        case NOTIFY_JOB_PROGRESS:
            session->m_percent = value;
            break;
        case NOTIFY_LINK_BLOCKED:
            session->m_blockedSeen = true;
            break;
        case NOTIFY_DEVICE:
            // Only a NOTIFY_DEVICE with value 0 counts as an absence; other values are ignored.
            if (value == 0) {
                ++session->m_absences;
            }
            break;
        default:
            break;
    }
}

void DeviceSession::OnPacket(void* user, bool isWrite, std::uint8_t commandCode,
                             const std::uint8_t* data, std::uint32_t length, bool ok) {
    auto* session = static_cast<DeviceSession*>(user);
    char line[200];
    int n = std::snprintf(line, sizeof line,
                          "packet %-5s code %u %2u bytes:", isWrite ? "write" : "read",
                          static_cast<unsigned>(commandCode), static_cast<unsigned>(length));
    // Stops adding bytes once 180 characters are used. Each " %02X" takes 3, so the 200-byte
    // buffer keeps room for the last one.
    for (std::uint32_t i = 0; i < length && data != nullptr && n < 180; ++i) {
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02X", data[i]);
    }
    // m_traceLock keeps lines printed from different threads whole.
    std::lock_guard lock(session->m_traceLock);
    std::fprintf(stderr, "%s%s\n", line, ok ? "" : "  (failed)");
}

void DeviceSession::StartLinks() {
    m_device->Start(m_options.hid, m_options.socket);
}

void DeviceSession::ResetJob() {
    std::lock_guard lock(m_lock);
    m_jobStarted = false;
    m_jobEnded = false;
    m_jobSuccess = false;
    m_percent = 0;
}

// Negative seconds count as 0, so the loop checks once and then returns. Example: with 10 s and a
// blocked link first seen at 2 s, the deadline moves to 3 s and the result is Blocked unless the
// device appears first.
DeviceSession::Wait DeviceSession::WaitForDevice(double seconds) {
    m_device->Start(m_options.hid, m_options.socket);
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    bool shortened = false;
    for (;;) {
        // Presence is tested before the interrupt and the deadline, so a device found on the last
        // poll still wins.
        if (m_device->m_bDevicePresent.load() != 0) {
            return Wait::Present;
        }
        if (Interrupted()) {
            return Wait::Interrupted;
        }
        bool blocked;
        {
            std::lock_guard lock(m_lock);
            blocked = m_blockedSeen;
        }
        const auto now = std::chrono::steady_clock::now();
        if (blocked && !shortened) {
            shortened = true;
            deadline = std::min(deadline, now + BLOCKED_GRACE);
        }
        if (now >= deadline) {
            // At the deadline, a blocked link seen during the wait turns NoDevice into Blocked.
            return blocked ? Wait::Blocked : Wait::NoDevice;
        }
        std::this_thread::sleep_for(WAIT_STEP);
    }
}

std::string DeviceSession::LinkName() const {
    return m_device->m_bUseSocket.load() != 0 ? "socket" : "hid";
}

std::string DeviceSession::LinkPath() {
    // On the socket link the path is the loopback bridge address and port; otherwise it is the HID
    // path the device opened.
    if (m_device->m_bUseSocket.load() != 0) {
        return "127.0.0.1:" + std::to_string(m_options.port);
    }
    return m_device->HidOpenPath();
}

bool DeviceSession::JobStarted() {
    std::lock_guard lock(m_lock);
    return m_jobStarted;
}

// `success` has meaning only when this returns true; before that it holds the cleared or previous
// value.
bool DeviceSession::JobEnded(bool& success) {
    std::lock_guard lock(m_lock);
    success = m_jobSuccess;
    return m_jobEnded;
}

int DeviceSession::JobPercent() {
    std::lock_guard lock(m_lock);
    return m_percent;
}

}  // namespace kestro::cli
