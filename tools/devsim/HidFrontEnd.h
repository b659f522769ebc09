#pragma once
// The USB HID side of the emulated device, as a device of the simulated HID platform
// (link/SimHidPlatform.h). Output report 2 carries a request:
//   byte 0 report ID 2, byte 1 address, byte 2 (bit 7 write, bits 6-3 command code, bits 2-0
//   zero), byte 3 payload length - 1, bytes 4..35 a write's payload (zero bytes after it).
// Input report 3 answers it: byte 0 status, byte 1 zero, bytes 2..33 a read's payload.
// Input report 1 answers the presence poll: bytes 0-1 big-endian, 0x0100 by default.
// Status codes: 1 busy (read again), 2 done, 3 refused, 4 send the request again, 5 failed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "devsim/DeviceModel.h"
#include "link/SimHidPlatform.h"

namespace kestro::devsim {

constexpr std::uint16_t HID_VENDOR_ID = 0x16C0;
constexpr std::uint16_t HID_PRODUCT_ID = 0x06F5;
constexpr std::uint8_t HID_REQUEST_REPORT_ID = 2;  // output
constexpr std::uint8_t HID_REPLY_REPORT_ID = 3;    // input
constexpr std::uint8_t HID_POLL_REPORT_ID = 1;     // input
// Report lengths as the capabilities give them, report-ID byte included: an output report is
// the ID and 35 packet bytes; an input report is the status byte (where the ID was), a spare
// byte and 32 payload bytes.
constexpr std::uint32_t HID_OUTPUT_REPORT_LENGTH = 36;
constexpr std::uint32_t HID_INPUT_REPORT_LENGTH = 34;
constexpr std::size_t HID_REPLY_PAYLOAD_OFFSET = 2;
constexpr std::size_t HID_REQUEST_PAYLOAD_OFFSET = 4;

constexpr std::uint8_t HID_STATUS_BUSY = 1;
constexpr std::uint8_t HID_STATUS_DONE = 2;
constexpr std::uint8_t HID_STATUS_REFUSED = 3;
constexpr std::uint8_t HID_STATUS_RESEND = 4;
constexpr std::uint8_t HID_STATUS_FAILED = 5;
constexpr std::uint8_t HID_STATUS_NONE = 0;  // no request to answer

class HidFrontEnd : public kestro::SimHidDevice {
public:
    explicit HidFrontEnd(DeviceModel& model,
                         HidAttributes attributes = {HID_VENDOR_ID, HID_PRODUCT_ID});
    ~HidFrontEnd() override;

    // Ends a reply held back by the late-answer fault at once; later replies are not held.
    // Call before tearing down a link that may be waiting in a report read.
    void Shutdown();

    HidAttributes Attributes() const override { return m_attributes; }
    HidReportLengths ReportLengths() const override;
    bool OnOutputReport(const std::uint8_t* report, std::size_t length) override;
    bool OnGetInputReport(std::uint8_t* report, std::size_t length) override;

private:
    bool PauseForDelay(std::uint32_t ms);

    DeviceModel& m_model;
    const HidAttributes m_attributes;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_shutdown = false;
    bool m_haveReply = false;  // a request was taken and its reply is pending
    std::uint8_t m_status = HID_STATUS_NONE;
    LinkReply m_reply;
    std::uint32_t m_busyLeft = 0;  // busy answers still due for the current request
    std::uint32_t m_resendStreak = 0;
    std::uint8_t m_lastRequest[HID_OUTPUT_REPORT_LENGTH] = {};
    bool m_dropAfterReply = false;  // the close-link fault fired: drop once the reply is read
    // With the timing checks on: when the pending reply's request came, and what it was.
    std::optional<std::chrono::steady_clock::time_point> m_requestAt;
    LinkCommand m_timedRequest;
    bool m_dropping = false;  // link closed by the fault: refuse reports until a poll fails
};

}  // namespace kestro::devsim
