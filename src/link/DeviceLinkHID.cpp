#include "link/DeviceLinkHID.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "common/ByteOrder.h"

namespace kestro {

namespace {

constexpr std::uint8_t WRITE_BIT = 0x80;

constexpr std::uint8_t STATUS_FAILED = 0;
constexpr std::uint8_t STATUS_BUSY = 1;
constexpr std::uint8_t STATUS_DONE = 2;
constexpr std::uint8_t STATUS_3 = 3;
constexpr std::uint8_t STATUS_RESEND = 4;
constexpr std::uint8_t STATUS_5 = 5;

}  // namespace

CDeviceLinkHID::CDeviceLinkHID(IHidPlatform& platform) : m_hid(platform) {}

CDeviceLinkHID::~CDeviceLinkHID() {
    TeardownHidLink();
}

void CDeviceLinkHID::OnLinkChange(std::int32_t /*state*/, std::int32_t /*linkKind*/) {}

void CDeviceLinkHID::OnInterfaceBlocked(const BlockedInterface& /*blocked*/) {}

CDeviceHID::Packet CDeviceLinkHID::BuildHidPacket(bool isWrite, std::uint8_t command,
                                                  std::uint8_t address, std::uint32_t length,
                                                  const std::uint8_t* data) {
    CDeviceHID::Packet packet{};
    packet[0] = address;
    packet[1] = static_cast<std::uint8_t>(((command & 0x0F) << 3) | (isWrite ? WRITE_BIT : 0));
    packet[2] = static_cast<std::uint8_t>(length - 1);
    if (isWrite && data != nullptr && length >= 1 && length <= MAX_PAYLOAD) {
        std::memcpy(packet.data() + 3, data, length);
    }
    return packet;
}

std::uint8_t CDeviceLinkHID::HidReceive(std::uint8_t command, std::uint8_t* dest,
                                        std::uint8_t address, std::uint32_t length) {
    return Exchange(false, command, address, length, nullptr, dest, READ_PAUSE_MS);
}

std::uint8_t CDeviceLinkHID::HidSend(std::uint8_t command, std::uint8_t address,
                                     std::uint32_t length, const std::uint8_t* data,
                                     std::uint32_t waitMs) {
    return Exchange(true, command, address, length, data, nullptr, waitMs);
}

std::uint8_t CDeviceLinkHID::Exchange(bool isWrite, std::uint8_t command, std::uint8_t address,
                                      std::uint32_t length, const std::uint8_t* data,
                                      std::uint8_t* dest, std::uint32_t pauseMs) {
    if (m_bLinkUp.load() == 0) {
        return HID_LINK_DOWN;
    }
    if (length == 0 || length > MAX_PAYLOAD || (isWrite ? data == nullptr : dest == nullptr)) {
        return HID_BAD_ARGUMENT;
    }
    SemaphoreGuard guard(m_hLinkLock);
    // The link may have been lost while this exchange waited for the lock: the reader thread
    // clears the flag before it closes the device under the lock, so nothing is sent to a
    // closed or newly reopened device.
    if (m_bLinkUp.load() == 0) {
        return HID_LINK_DOWN;
    }
    const CDeviceHID::Packet packet = BuildHidPacket(isWrite, command, address, length, data);
    int extraReads = MAX_EXTRA_READS;
    bool resent = false;
    for (;;) {
        if (m_hid.WriteOutputReport(packet) != CDeviceHID::REPORT_OK) {
            return HID_LINK_DOWN;
        }
        if (pauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        std::uint8_t reply[REPLY_BYTES];
        if (m_hid.ReadInputReport(REPLY_REPORT_ID, reply, REPLY_BYTES) != CDeviceHID::REPORT_OK) {
            return HID_LINK_DOWN;
        }
        while (reply[0] == STATUS_BUSY && extraReads > 0) {
            --extraReads;
            if (m_hid.ReadInputReport(REPLY_REPORT_ID, reply, REPLY_BYTES) !=
                CDeviceHID::REPORT_OK) {
                return HID_LINK_DOWN;
            }
        }
        switch (reply[0]) {
            case STATUS_BUSY:
                return HID_FAILED;
            case STATUS_DONE:
                if (!isWrite) {
                    std::memcpy(dest, reply + 2, length);
                }
                return HID_OK;
            case STATUS_3:
                return HID_STATUS_3;
            case STATUS_RESEND:
                if (!resent) {
                    resent = true;
                    continue;  // the same request again, with the same pause
                }
                return HID_RESEND_AGAIN;
            case STATUS_5:
                return HID_STATUS_5;
            case STATUS_FAILED:
                return HID_FAILED;
            default:
                return resent ? HID_RESEND_AGAIN : HID_FAILED;
        }
    }
}

std::uint32_t CDeviceLinkHID::HidReaderThread(void* link) {
    static_cast<CDeviceLinkHID*>(link)->ReaderLoop();
    return 0;
}

void CDeviceLinkHID::ReportLink(std::int32_t state) {
    // Holding the report mutex while testing the running flag means that once the teardown has
    // cleared the flag, no report starts.
    std::lock_guard lock(m_reportMutex);
    if (m_bRunning.load() != 0) {
        OnLinkChange(state, LINK_KIND_HID);
    }
}

void CDeviceLinkHID::ReportBlocked() {
    for (const BlockedInterface& blocked : m_hid.TakeNewBlocked()) {
        std::lock_guard lock(m_reportMutex);
        if (m_bRunning.load() == 0) {
            return;
        }
        OnInterfaceBlocked(blocked);
    }
}

std::string CDeviceLinkHID::HidOpenPath() {
    SemaphoreGuard guard(m_hLinkLock);
    return m_hid.OpenPath();
}

std::vector<HidInterfaceState> CDeviceLinkHID::SurveyHid() {
    SemaphoreGuard guard(m_hLinkLock);
    std::vector<HidInterfaceState> found = m_hid.Survey();
    if (m_hid.IsOpen()) {
        // The one this link holds is refused to the survey's own open; it is open all the same.
        for (HidInterfaceState& state : found) {
            if (state.path == m_hid.OpenPath()) {
                state.openable = true;
                state.failure = HidOpenFailure{};
            }
        }
    }
    return found;
}

std::string CDeviceLinkHID::HidArrivalSource() {
    std::lock_guard lock(m_arrivalsMutex);
    return m_arrivals ? m_arrivals->Describe() : std::string();
}

void CDeviceLinkHID::ReaderLoop() {
    IHidArrivals* arrivals;
    {
        std::lock_guard lock(m_arrivalsMutex);
        arrivals = m_arrivals.get();  // lives until the reader has been joined
    }
    // One full search at start; after that only when the arrival source reports a change (or
    // lost events), after a loss, or on a timer while a matching interface stays blocked.
    while (m_bRunning.load() != 0) {
        // Search: the last matching device in the list is taken.
        bool opened = false;
        const int count = m_hid.CountDevices();
        if (count > 0) {
            SemaphoreGuard guard(m_hLinkLock);
            // Under the lock the teardown's close and this open cannot cross: a device opened
            // here before the teardown took the lock is closed by it, and after that the flag
            // is seen clear.
            if (m_bRunning.load() != 0) {
                opened = m_hid.Open(count - 1) == CDeviceHID::OPEN_OK;
            }
        }
        ReportBlocked();
        if (!opened) {
            const int limit = m_hid.SearchSawBlocked() ? SEARCH_PAUSE_MS : IHidArrivals::NO_TIMEOUT;
            const IHidArrivals::Wait wait = arrivals->WaitForChange(limit);
            if (wait == IHidArrivals::Wait::Stopped) {
                break;
            }
            continue;  // a change, or the retry of a blocked interface: search again
        }

        // Poll input report 1 until a poll fails (the teardown's close makes it fail too).
        for (;;) {
            bool answered = false;
            {
                SemaphoreGuard guard(m_hLinkLock);
                std::uint8_t answer[2];
                if (m_hid.ReadInputReport(POLL_REPORT_ID, answer, sizeof answer) ==
                    CDeviceHID::REPORT_OK) {
                    answered = true;
                    const std::uint16_t value = GetBe16(answer);
                    if (value >= POLL_ANSWER_MIN && value <= POLL_ANSWER_MAX &&
                        m_bLinkUp.load() == 0) {
                        m_bLinkUp.store(1);
                        ReportLink(1);  // made while the link lock is held
                    }
                } else {
                    // Down before the lock is given back: an exchange waiting for the lock
                    // then finds the link down and sends nothing.
                    m_bLinkUp.store(0);
                }
            }
            if (!answered || !m_stop.SleepMs(POLL_PAUSE_MS)) {
                break;
            }
        }

        // Loss.
        m_bLinkUp.store(0);
        ReportLink(0);
        {
            SemaphoreGuard guard(m_hLinkLock);
            m_hid.CloseAfterLoss();
        }
        // A device that opens but never answers a poll would otherwise be listed, opened and
        // lost again in a tight loop; the teardown cuts the pause short.
        m_stop.SleepMs(LOSS_PAUSE_MS);
    }
}

bool CDeviceLinkHID::StartHidLink() {
    std::lock_guard lock(m_teardownMutex);
    if (m_bRunning.load() == 0 || m_readerThread.handle.joinable()) {
        return false;
    }
    {
        // Made before the first search, so that a device arriving in between is reported.
        std::lock_guard arrivalsLock(m_arrivalsMutex);
        m_arrivals = m_hid.Platform().OpenArrivals();
    }
    m_readerThread.param = this;
    m_readerThread.routine = &CDeviceLinkHID::HidReaderThread;
    return StartThread(m_readerThread);
}

void CDeviceLinkHID::TeardownHidLink() {
    std::lock_guard lock(m_teardownMutex);
    {
        std::lock_guard reportLock(m_reportMutex);
        m_bRunning.store(0);
    }
    m_stop.RequestStop();
    {
        std::lock_guard arrivalsLock(m_arrivalsMutex);
        if (m_arrivals) {
            m_arrivals->Stop();
        }
    }
    {
        // Closed under the link lock: no report call runs on the handle while it closes, and
        // the reader's next poll finds the device closed.
        SemaphoreGuard guard(m_hLinkLock);
        m_bLinkUp.store(0);
        m_hid.Close();
    }
    JoinThread(m_readerThread);
}

}  // namespace kestro
