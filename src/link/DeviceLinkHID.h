#pragma once
// The USB side of the device link and the first base of the device controller: it owns the
// CDeviceHID, runs the reader thread that finds the device, keeps it open and polls it, and
// carries commands as packets: one request in output report 2, one reply in input report 3
// with a status byte by which the device can ask the host to wait or to send again.
//
// Destruction: a class that derives from CDeviceLinkHID and overrides OnLinkChange MUST call
// TeardownHidLink() in its own destructor (after TeardownSocketLink() when it also derives
// from CDeviceLinkSocket), so that the reader thread has ended before the derived part is
// destroyed: a virtual call must never reach a half-destroyed object. The destructor here
// calls it as well, which is harmless because the teardown is idempotent.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/Semaphore.h"
#include "common/StopSignal.h"
#include "common/ThreadRecord.h"
#include "link/DeviceHID.h"
#include "link/HidPlatform.h"

namespace kestro {

class CDeviceLinkHID {
public:
    static constexpr std::int32_t LINK_KIND_HID = 0;
    static constexpr std::uint8_t REPLY_REPORT_ID = 3;
    static constexpr std::uint8_t POLL_REPORT_ID = 1;
    static constexpr std::size_t REPLY_BYTES = 34;
    static constexpr std::uint32_t MAX_PAYLOAD = 32;
    static constexpr int MAX_EXTRA_READS = 6;  // status-1 rereads per exchange, resends included
    static constexpr int READ_PAUSE_MS = 5;
    // The search's retry while an interface with the device's identifiers stays blocked (it
    // may open without any arrival event), and the timed search's pause.
    static constexpr int SEARCH_PAUSE_MS = HID_SEARCH_PAUSE_MS;
    static constexpr int POLL_PAUSE_MS = 100;
    static constexpr int LOSS_PAUSE_MS = 100;  // after a loss, before the next search
    static constexpr std::uint16_t POLL_ANSWER_MIN = 0x0100;
    static constexpr std::uint16_t POLL_ANSWER_MAX = 0x0200;

    // Results of HidReceive and HidSend.
    static constexpr std::uint8_t HID_OK = 0;
    static constexpr std::uint8_t HID_LINK_DOWN = 1;     // or a report write/read failed
    static constexpr std::uint8_t HID_FAILED = 2;        // no lock, status 0, busy too long, >5
    static constexpr std::uint8_t HID_RESEND_AGAIN = 3;  // second resend request (or >5 after one)
    static constexpr std::uint8_t HID_STATUS_5 = 4;
    static constexpr std::uint8_t HID_STATUS_3 = 5;
    static constexpr std::uint8_t HID_BAD_ARGUMENT = 6;

    explicit CDeviceLinkHID(IHidPlatform& platform = SystemHidPlatform());
    virtual ~CDeviceLinkHID();
    CDeviceLinkHID(const CDeviceLinkHID&) = delete;
    CDeviceLinkHID& operator=(const CDeviceLinkHID&) = delete;

    // The link came up (state 1) or was lost (state 0); linkKind 0 is this HID link, 1 the
    // socket link. Does nothing here. Called on the reader thread: state 1 while the link lock
    // is held (the handler must not start an exchange and must return promptly), state 0
    // without it. Never called once the teardown has started.
    virtual void OnLinkChange(std::int32_t state, std::int32_t linkKind);

    // The search found an interface with the device's identifiers that it cannot open (see
    // CDeviceHID::TakeNewBlocked): once per path and reason in the link's life. The search goes
    // on as before. Does nothing here. Called on the reader thread without the link lock; never
    // once the teardown has started.
    virtual void OnInterfaceBlocked(const BlockedInterface& blocked);

    // Restricts the search to the interface at `path` (empty: all). Before StartHidLink.
    void SetHidOnlyPath(std::string path) { m_hid.SetOnlyPath(std::move(path)); }

    // Every interface with the device's identifiers and whether it can be opened just now
    // (CDeviceHID::Survey), under the link lock; an interface this link holds open shows as
    // openable.
    std::vector<HidInterfaceState> SurveyHid();

    // A read command: `length` (1 to 32) payload bytes into `dest`. Results as above; `dest` is
    // left as it was unless the result is 0.
    std::uint8_t HidReceive(std::uint8_t command, std::uint8_t* dest, std::uint8_t address,
                            std::uint32_t length);

    // A write command with `length` (1 to 32) bytes of `data`; `waitMs` is the pause between
    // the request and the reply, 0 for none.
    std::uint8_t HidSend(std::uint8_t command, std::uint8_t address, std::uint32_t length,
                         const std::uint8_t* data, std::uint32_t waitMs);

    // The reader thread's routine; `link` is the CDeviceLinkHID. Returns 0 once the link is
    // torn down.
    static std::uint32_t HidReaderThread(void* link);

    // Starts the reader thread through m_readerThread (param = this link, routine =
    // HidReaderThread). False when it cannot be started, is already started, or the link is
    // torn down.
    bool StartHidLink();

    // Stops the reader thread and joins it; idempotent. Clears the running flag (from then on
    // no OnLinkChange is delivered), wakes every pause of the reader, closes the device under
    // the link lock (so no report call ever runs on a closed handle), and joins the thread.
    void TeardownHidLink();

    // The source of arrival events the reader waits on ("udev monitor for hidraw", "timed
    // search every 100 ms (...)"); empty before StartHidLink.
    std::string HidArrivalSource();

    bool IsHidLinkUp() const { return m_bLinkUp.load() != 0; }
    // The path of the interface the link holds open; empty when none. Takes the link lock.
    std::string HidOpenPath();

    // The request packet (report bytes 1 to 35): address, direction and command, length - 1,
    // then the payload of a write (zero bytes up to 32). `length` must be 1 to 32.
    static CDeviceHID::Packet BuildHidPacket(bool isWrite, std::uint8_t command,
                                             std::uint8_t address, std::uint32_t length,
                                             const std::uint8_t* data);

protected:
    std::atomic<std::int32_t> m_bRunning{1};
    std::atomic<std::int32_t> m_bLinkUp{0};  // written by the reader thread only
    ThreadRecord m_readerThread;
    CDeviceHID m_hid;
    SemaphoreLock m_hLinkLock;  // whoever holds it is the only user of m_hid

private:
    std::uint8_t Exchange(bool isWrite, std::uint8_t command, std::uint8_t address,
                          std::uint32_t length, const std::uint8_t* data, std::uint8_t* dest,
                          std::uint32_t pauseMs);
    void ReaderLoop();
    void ReportLink(std::int32_t state);
    void ReportBlocked();

    StopSignal m_stop;  // wakes the reader's pauses at teardown
    // Made by StartHidLink before the reader's first search; stopped by the teardown.
    std::unique_ptr<IHidArrivals> m_arrivals;
    std::mutex m_arrivalsMutex;  // m_arrivals as a pointer (not the source's own calls)
    std::mutex m_reportMutex;    // a link report and the start of the teardown exclude each other
    std::mutex m_teardownMutex;  // serialises teardown calls
};

}  // namespace kestro
