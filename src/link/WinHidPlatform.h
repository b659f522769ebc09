#pragma once
// The Windows backend of the HID platform interface, on the device installation services
// (setupapi.dll) and the HID class services (hid.dll): the interfaces are those of the HID
// device-interface class present now, in the order SetupAPI lists them; an interface is opened
// read-write with no sharing (the exclusive open) and the overlapped flag, identified with
// HidD_GetAttributes, measured with HidD_GetPreparsedData and HidP_GetCaps, and driven with
// HidD_SetOutputReport and HidD_GetInputReport.
//
// A handle is kept in the interface's int: kernel handles keep their value in 32 bits, and
// INVALID_HANDLE_VALUE becomes INVALID_HID_HANDLE (-1).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/HidPlatform.h"

namespace kestro {

// The vendor and product identifiers written in a HID device path ("...vid_16c0&pid_06f5..."),
// in either case. False when the path does not carry both.
bool ParseWindowsHidPath(const std::string& path, HidAttributes& attributes);

class WinHidPlatform : public IHidPlatform {
public:
    bool InterfacePath(int position, std::string& path) override;
    HidHandle Open(const std::string& path) override;
    // Reasons: ERROR_SHARING_VIOLATION is InUse (the holder is not named), ERROR_ACCESS_DENIED
    // is PermissionDenied.
    HidHandle OpenChecked(const std::string& path, HidOpenFailure& failure) override;
    // Asks the interface through a handle opened with no access rights, which another
    // opener's exclusive open does not refuse; failing that, reads the path.
    bool PeekAttributes(const std::string& path, HidAttributes& attributes) override;
    bool GetAttributes(HidHandle h, HidAttributes& attributes) override;
    bool GetReportLengths(HidHandle h, HidReportLengths& lengths) override;
    bool SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) override;
    bool GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) override;
    void Close(HidHandle h) override;
    // The notification for the HID interface class (WinHidArrivals.h), or the timed search.
    std::unique_ptr<IHidArrivals> OpenArrivals() override;
};

}  // namespace kestro
