#pragma once
// The one small interface between the HID link and the operating system's HID services:
// list the HID interfaces, open one exclusively, read its identifiers and report lengths,
// set an output report, get an input report, close. The Linux hidraw backend and the
// simulated platform used by the tests both implement it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestro {

using HidHandle = int;
constexpr HidHandle INVALID_HID_HANDLE = -1;

struct HidAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// Report byte lengths as the platform's capabilities count them: the report-ID byte included.
struct HidReportLengths {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
};

class IHidPlatform {
public:
    virtual ~IHidPlatform() = default;

    // The device path of the HID interface at list position `position` (a stable order).
    // False when there is no interface at that position.
    virtual bool InterfacePath(int position, std::string& path) = 0;

    // Opens the interface for reading and writing, exclusively: an interface that another
    // opener holds is refused. INVALID_HID_HANDLE on failure.
    virtual HidHandle Open(const std::string& path) = 0;

    virtual bool GetAttributes(HidHandle h, HidAttributes& attributes) = 0;
    virtual bool GetReportLengths(HidHandle h, HidReportLengths& lengths) = 0;

    // report[0] is the report ID; `length` bytes are sent.
    virtual bool SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) = 0;

    // On entry report[0] holds the report ID asked for; on success `length` bytes of the
    // report are in `report`.
    virtual bool GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) = 0;

    virtual void Close(HidHandle h) = 0;
};

// The platform of this machine (Linux hidraw).
IHidPlatform& SystemHidPlatform();

}  // namespace kestro
