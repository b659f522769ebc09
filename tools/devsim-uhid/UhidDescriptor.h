#pragma once
// The HID report descriptor of the emulated hand-held as the kernel sees it: one vendor-page
// application collection with three reports.
//   input report 1, 2 bytes:   the presence poll (big-endian answer)
//   output report 2, 35 bytes: a request packet
//   input report 3, 34 bytes:  a reply (status byte, spare byte, 32 payload bytes)

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestro::devsim {

constexpr std::uint8_t UHID_POLL_REPORT_ID = 1;
constexpr std::uint8_t UHID_REQUEST_REPORT_ID = 2;
constexpr std::uint8_t UHID_REPLY_REPORT_ID = 3;
constexpr std::size_t UHID_POLL_REPORT_BYTES = 2;      // behind the report ID
constexpr std::size_t UHID_REQUEST_REPORT_BYTES = 35;  // behind the report ID
constexpr std::size_t UHID_REPLY_REPORT_BYTES = 34;    // behind the report ID

// clang-format off
constexpr auto UHID_REPORT_DESCRIPTOR = std::to_array<std::uint8_t>({
    0x06, 0x00, 0xFF,  // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,        // Usage (0x01)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x85, 0x01,        //   Report ID (1)
    0x09, 0x01,        //   Usage (0x01)
    0x95, 0x02,        //   Report Count (2)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x85, 0x02,        //   Report ID (2)
    0x09, 0x02,        //   Usage (0x02)
    0x95, 0x23,        //   Report Count (35)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x85, 0x03,        //   Report ID (3)
    0x09, 0x03,        //   Usage (0x03)
    0x95, 0x22,        //   Report Count (34)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0xC0,              // End Collection
});
// clang-format on

// Bytes of an input report as the kernel hands it on, report ID included; 0 for a report ID
// this device does not have.
constexpr std::size_t UhidInputReportSize(std::uint8_t reportId) {
    switch (reportId) {
        case UHID_POLL_REPORT_ID:
            return 1 + UHID_POLL_REPORT_BYTES;
        case UHID_REPLY_REPORT_ID:
            return 1 + UHID_REPLY_REPORT_BYTES;
        default:
            return 0;
    }
}

}  // namespace kestro::devsim
