/*
 * Implements the HID platform calls on Windows over handles that travel through the program as
 * integer HidHandle values, converted by ToHandle and ToHidHandle. Devices are found by position
 * in a fresh list of present HID interfaces and opened exclusively for overlapped read and write.
 * Their vendor and product IDs and report lengths come from the HID library. When a device cannot
 * be opened for its attributes, the IDs are parsed from its path instead. Reports go through the
 * HidD report calls, bounded by MAX_REPORT_LENGTH, and arrivals come from the Windows arrival
 * sources.
 */
#include "link/WinHidPlatform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
// The HID headers need windows.h before them, and MinGW's hidsdi.h and hidpi.h declare C
// functions without saying so.
#include <windows.h>
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "common/WinText.h"
#include "link/WinHidArrivals.h"

namespace kestro {

namespace {

// The largest report the calls are handed; the device's reports are a few dozen bytes.
constexpr std::size_t MAX_REPORT_LENGTH = 16384;

// Negative integers stand for no handle and map to INVALID_HANDLE_VALUE; any other value is the
// handle's bits, carried through intptr_t.
HANDLE ToHandle(HidHandle h) {
    return h < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h));
}

// The inverse of ToHandle: INVALID_HANDLE_VALUE becomes INVALID_HID_HANDLE, and every other handle
// keeps its integer value.
HidHandle ToHidHandle(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? INVALID_HID_HANDLE
                                     : static_cast<HidHandle>(reinterpret_cast<std::intptr_t>(h));
}

// The exclusive open: read and write, sharing nothing, existing devices only, overlapped.
HANDLE OpenExclusive(const std::string& path, DWORD& error) {
    const std::wstring wide = win::WideFromUtf8(path);
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    // The error is captured at once, before any later call can overwrite GetLastError.
    error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    return h;
}

// Size must be set before HidD_GetAttributes; on failure `attributes` is left unchanged.
bool ReadAttributes(HANDLE h, HidAttributes& attributes) {
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    if (!::HidD_GetAttributes(h, &a)) {
        return false;
    }
    attributes.vendorId = a.VendorID;
    attributes.productId = a.ProductID;
    return true;
}

// Four hexadecimal digits after `key` in the lower-cased path.
bool HexAfter(const std::string& lower, const char* key, std::uint16_t& value) {
    // Only the first occurrence of the key is read.
    const std::size_t at = lower.find(key);
    // Fails when the key is absent or fewer than four characters follow it.
    if (at == std::string::npos || at + std::strlen(key) + 4 > lower.size()) {
        return false;
    }
    // Builds the value digit by digit, e.g. "1a2b" gives ((1*16+10)*16+2)*16+11 = 6699; any
    // non-hex character among the four fails.
    unsigned v = 0;
    for (std::size_t i = at + std::strlen(key); i < at + std::strlen(key) + 4; ++i) {
        const char c = lower[i];
        if (c >= '0' && c <= '9') {
            v = v * 16 + static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
        } else {
            return false;
        }
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

bool ParseWindowsHidPath(const std::string& path, HidAttributes& attributes) {
    // Lower-casing lets upper-case VID_, PID_ and hex digits match the lower-case keys and digit
    // ranges.
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    HidAttributes found;
    if (!HexAfter(lower, "vid_", found.vendorId) || !HexAfter(lower, "pid_", found.productId)) {
        return false;
    }
    // `attributes` is assigned only when both IDs parse, and then as a whole from `found`.
    attributes = found;
    return true;
}

bool WinHidPlatform::InterfacePath(int position, std::string& path) {
    if (position < 0) {
        return false;
    }
    GUID hidClass;
    ::HidD_GetHidGuid(&hidClass);
    // A fresh list of the interfaces present now; a position counts in this very list.
    HDEVINFO list =
        ::SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (list == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool found = false;
    SP_DEVICE_INTERFACE_DATA item{};
    item.cbSize = sizeof item;
    // A position past the end of the list makes the enumeration fail, and the result is false.
    if (::SetupDiEnumDeviceInterfaces(list, nullptr, &hidClass, static_cast<DWORD>(position),
                                      &item)) {
        // The first call passes no buffer only to learn the required size; its failure is
        // expected.
        DWORD size = 0;
        ::SetupDiGetDeviceInterfaceDetailW(list, &item, nullptr, 0, &size, nullptr);
        // Never fewer bytes than the record's fixed part; a few spare ones keep the path's
        // terminator inside the buffer whatever the size said.
        size = std::max<DWORD>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
        std::vector<std::uint8_t> buffer(size + sizeof(wchar_t), 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // cbSize must be the fixed record's size, not the buffer's size.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (::SetupDiGetDeviceInterfaceDetailW(list, &item, detail, size, nullptr, nullptr)) {
            path = win::Utf8FromWide(detail->DevicePath);
            found = true;
        }
    }
    ::SetupDiDestroyDeviceInfoList(list);
    return found;
}

HidHandle WinHidPlatform::Open(const std::string& path) {
    // The open's error is discarded; OpenChecked is the variant that classifies it.
    DWORD error = 0;
    return ToHidHandle(OpenExclusive(path, error));
}

HidHandle WinHidPlatform::OpenChecked(const std::string& path, HidOpenFailure& failure) {
    DWORD error = 0;
    const HANDLE h = OpenExclusive(path, error);
    // The record is reset first, so a successful open reports the default record.
    failure = HidOpenFailure{};
    if (h == INVALID_HANDLE_VALUE) {
        // A sharing violation means another open conflicts with this exclusive one; access denied
        // means missing rights; every other error is Other.
        failure.reason = error == ERROR_SHARING_VIOLATION ? HidBlock::InUse
                         : error == ERROR_ACCESS_DENIED   ? HidBlock::PermissionDenied
                                                          : HidBlock::Other;
    }
    return ToHidHandle(h);
}

bool WinHidPlatform::PeekAttributes(const std::string& path, HidAttributes& attributes) {
    const std::wstring wide = win::WideFromUtf8(path);
    // Opened with no read or write access and shared both ways, only to read the attributes. When
    // the open or the read fails, the IDs come from the path, if it names them.
    HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        const bool read = ReadAttributes(h, attributes);
        ::CloseHandle(h);
        if (read) {
            return true;
        }
    }
    return ParseWindowsHidPath(path, attributes);
}

bool WinHidPlatform::GetAttributes(HidHandle h, HidAttributes& attributes) {
    return h >= 0 && ReadAttributes(ToHandle(h), attributes);
}

bool WinHidPlatform::GetReportLengths(HidHandle h, HidReportLengths& lengths) {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    // `lengths` stays unchanged on any failure. The preparsed data is freed right after
    // HidP_GetCaps, before the lengths are copied.
    if (h < 0 || !::HidD_GetPreparsedData(ToHandle(h), &preparsed)) {
        return false;
    }
    HIDP_CAPS caps{};
    const bool read = ::HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    ::HidD_FreePreparsedData(preparsed);
    if (read) {
        lengths.input = caps.InputReportByteLength;
        lengths.output = caps.OutputReportByteLength;
    }
    return read;
}

bool WinHidPlatform::SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) {
    // Rejects empty and oversized reports before the call; e.g. a 20000-byte report exceeds the
    // 16384-byte limit and returns false.
    if (h < 0 || report == nullptr || length == 0 || length > MAX_REPORT_LENGTH) {
        return false;
    }
    // The call takes a writable buffer; the caller's report stays untouched.
    std::vector<std::uint8_t> copy(report, report + length);
    return ::HidD_SetOutputReport(ToHandle(h), copy.data(), static_cast<ULONG>(length)) != FALSE;
}

bool WinHidPlatform::GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) {
    if (h < 0 || report == nullptr || length == 0 || length > MAX_REPORT_LENGTH) {
        return false;
    }
    // The caller's buffer receives the report in place, under the same bounds as SetOutputReport.
    return ::HidD_GetInputReport(ToHandle(h), report, static_cast<ULONG>(length)) != FALSE;
}

void WinHidPlatform::Close(HidHandle h) {
    // Negative handles are ignored, so closing a handle that was never opened does nothing.
    if (h >= 0) {
        ::CloseHandle(ToHandle(h));
    }
}

std::unique_ptr<IHidArrivals> WinHidPlatform::OpenArrivals() {
    // Looks the configuration manager functions up again on each call, so each arrival source gets
    // its own lookup.
    return OpenWinHidArrivals(LoadCmNotificationApi());
}

IHidPlatform& SystemHidPlatform() {
    // One instance, built on the first call and shared by every caller for the rest of the
    // program.
    static WinHidPlatform platform;
    return platform;
}

}  // namespace kestro
