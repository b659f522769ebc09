/*
 * Talks to the device through an IHidPlatform by walking interface positions from 0 until the
 * platform has no path there, skipping paths that are too long or excluded, and telling the device
 * by vendor and product ID. CountDevices, Open and Survey share that walk; the first two open each
 * candidate through OpenForSearch. OpenForSearch records device interfaces refused for permission
 * or because they are in use, under m_blockedLock, and TakeNewBlocked hands them over. At most one
 * handle is held; m_bOpen gates the report calls, and Close, CloseAfterLoss and the destructor
 * release the handle and Reset.
 */
#include "link/DeviceHID.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace kestro {

CDeviceHID::CDeviceHID(IHidPlatform& platform) : m_platform(platform) {
    Reset();
}

CDeviceHID::~CDeviceHID() {
    CloseHandleAndReset();
}

// Clears the state without closing anything, so a held handle must be closed first; m_sawBlocked
// and the blocked-interface records are not touched.
void CDeviceHID::Reset() {
    m_hDevice = INVALID_HID_HANDLE;
    m_bOpen.store(0);
    m_nInputReportLength = 0;
    m_nOutputReportLength = 0;
    m_openPath.clear();
}

// None means out of range or no interface at that position, and callers take it as the end of the
// list; TooLong means the path plus a terminator exceeds PATH_BUFFER_UNITS. In both cases `path`
// is left as it was.
CDeviceHID::PathLookup CDeviceHID::LookUpPath(int position, std::string& path) const {
    if (position < 0 || position >= MAX_INTERFACES) {
        return PathLookup::None;
    }
    std::string found;
    if (!m_platform.InterfacePath(position, found)) {
        return PathLookup::None;
    }
    if (found.size() + 1 > PATH_BUFFER_UNITS) {
        return PathLookup::TooLong;
    }
    path = std::move(found);
    return PathLookup::Found;
}

bool CDeviceHID::GetInterfacePath(int position, std::string& path) const {
    return LookUpPath(position, path) == PathLookup::Found;
}

// The handle comes back unchanged in every case. Only a PermissionDenied or InUse failure on an
// interface whose peeked IDs match is recorded, and it is queued only when m_seenBlocked takes a
// new entry, so later walks do not queue it again.
HidHandle CDeviceHID::OpenForSearch(const std::string& path) const {
    HidOpenFailure failure;
    const HidHandle h = m_platform.OpenChecked(path, failure);
    if (h != INVALID_HID_HANDLE ||
        (failure.reason != HidBlock::PermissionDenied && failure.reason != HidBlock::InUse)) {
        return h;
    }
    HidAttributes attributes;
    if (!m_platform.PeekAttributes(path, attributes) || attributes.vendorId != VENDOR_ID ||
        attributes.productId != PRODUCT_ID) {
        return h;  // not the device, or nothing to tell it by: passed over without a word
    }
    m_sawBlocked.store(true);
    std::lock_guard lock(m_blockedLock);
    if (m_seenBlocked.emplace(path, failure.reason).second) {
        m_newBlocked.push_back(BlockedInterface{path, failure.reason, failure.holder});
    }
    return h;
}

// Swapping leaves the queue empty, so each record is returned once.
std::vector<BlockedInterface> CDeviceHID::TakeNewBlocked() {
    std::lock_guard lock(m_blockedLock);
    std::vector<BlockedInterface> taken;
    taken.swap(m_newBlocked);
    return taken;
}

std::vector<HidInterfaceState> CDeviceHID::Survey() const {
    return Survey({}, {});
}

// Held paths are reported as InUse without being opened. Quiet paths use plain Open, whose failure
// is only known as Other. Other paths use OpenChecked, which fills in the reason. An interface
// counts as openable only after a successful open whose IDs match.
std::vector<HidInterfaceState> CDeviceHID::Survey(const std::set<std::string>& held,
                                                  const std::set<std::string>& quiet) const {
    std::vector<HidInterfaceState> found;
    for (int position = 0; position < MAX_INTERFACES; ++position) {
        std::string path;
        const PathLookup lookup = LookUpPath(position, path);
        if (lookup == PathLookup::None) {
            break;
        }
        if (lookup == PathLookup::TooLong || Excluded(path)) {
            continue;
        }
        HidAttributes attributes;
        // When peeking fails, the identity is decided only after opening, by GetAttributes.
        const bool peeked = m_platform.PeekAttributes(path, attributes);
        if (peeked && (attributes.vendorId != VENDOR_ID || attributes.productId != PRODUCT_ID)) {
            continue;
        }
        HidInterfaceState state;
        state.path = path;
        if (held.count(path) != 0) {
            state.failure.reason = HidBlock::InUse;
            found.push_back(std::move(state));
            continue;
        }
        HidHandle h = INVALID_HID_HANDLE;
        if (quiet.count(path) != 0) {
            h = m_platform.Open(path);
            if (h == INVALID_HID_HANDLE) {
                state.failure.reason = HidBlock::Other;
            }
        } else {
            h = m_platform.OpenChecked(path, state.failure);
        }
        if (h == INVALID_HID_HANDLE) {
            if (peeked) {
                found.push_back(std::move(state));
            }
            continue;  // without the identifiers an interface that stays shut is not ours to name
        }
        const bool matches =
            peeked || (m_platform.GetAttributes(h, attributes) &&
                       attributes.vendorId == VENDOR_ID && attributes.productId == PRODUCT_ID);
        m_platform.Close(h);
        if (matches) {
            state.openable = true;
            found.push_back(std::move(state));
        }
    }
    return found;
}

// Clearing m_sawBlocked first means that afterwards it tells whether this walk met a blocked
// device interface. Each opened handle is closed again.
int CDeviceHID::CountDevices() const {
    m_sawBlocked.store(false);
    int count = 0;
    for (int position = 0; position < MAX_INTERFACES; ++position) {
        std::string path;
        const PathLookup lookup = LookUpPath(position, path);
        if (lookup == PathLookup::None) {
            break;
        }
        if (lookup == PathLookup::TooLong || Excluded(path)) {
            continue;  // skipped, never truncated
        }
        const HidHandle h = OpenForSearch(path);
        if (h == INVALID_HID_HANDLE) {
            continue;
        }
        HidAttributes attributes;
        if (m_platform.GetAttributes(h, attributes) && attributes.vendorId == VENDOR_ID &&
            attributes.productId == PRODUCT_ID) {
            ++count;
        }
        m_platform.Close(h);
    }
    return count;
}

// `n` is the zero-based index among matching interfaces in walk order. For example, with matches
// at positions 2 and 5, n = 1 takes position 5. Report lengths that are zero or above
// MAX_REPORT_LENGTH stay 0 from Reset, which makes later report calls refused.
int CDeviceHID::Open(int n) {
    if (m_bOpen.load() != 0) {
        return OPEN_ALREADY_OPEN;
    }
    int matchIndex = 0;
    bool taken = false;
    for (int position = 0; position < MAX_INTERFACES; ++position) {
        std::string path;
        const PathLookup lookup = LookUpPath(position, path);
        if (lookup == PathLookup::None) {
            break;
        }
        if (lookup == PathLookup::TooLong || Excluded(path)) {
            continue;
        }
        const HidHandle h = OpenForSearch(path);
        if (h == INVALID_HID_HANDLE) {
            continue;
        }
        HidAttributes attributes;
        const bool matches = m_platform.GetAttributes(h, attributes) &&
                             attributes.vendorId == VENDOR_ID && attributes.productId == PRODUCT_ID;
        if (matches && !taken && matchIndex == n) {
            m_hDevice = h;
            m_openPath = path;
            m_bOpen.store(1);
            HidReportLengths lengths;
            if (m_platform.GetReportLengths(h, lengths)) {
                if (lengths.input != 0 && lengths.input <= MAX_REPORT_LENGTH) {
                    m_nInputReportLength = lengths.input;
                }
                if (lengths.output != 0 && lengths.output <= MAX_REPORT_LENGTH) {
                    m_nOutputReportLength = lengths.output;
                }
            }
            taken = true;
            ++matchIndex;
            // Going on keeps OpenForSearch running on the remaining paths, so blocked interfaces
            // after the chosen one are still recorded.
            continue;  // keep this handle; the walk goes on to the end of the list
        }
        if (matches) {
            ++matchIndex;
        }
        m_platform.Close(h);
    }
    return taken ? OPEN_OK : OPEN_NOT_FOUND;
}

// The report is m_nOutputReportLength bytes with OUTPUT_REPORT_ID in byte 0, then packet bytes,
// then zeros. With a length of 9, at most 8 packet bytes are carried, fewer if PACKET_BYTES is
// smaller.
int CDeviceHID::WriteOutputReport(const Packet& packet) {
    if (m_bOpen.load() == 0) {
        return REPORT_NOT_OPEN;
    }
    const std::uint32_t length = m_nOutputReportLength;
    if (length == 0) {
        return REPORT_REFUSED;  // no room even for the report ID
    }
    std::vector<std::uint8_t> report(length, 0);
    report[0] = OUTPUT_REPORT_ID;
    const std::size_t carried = std::min<std::size_t>(length - 1, PACKET_BYTES);
    std::memcpy(report.data() + 1, packet.data(), carried);
    return m_platform.SetOutputReport(m_hDevice, report.data(), length) ? REPORT_OK
                                                                        : REPORT_REFUSED;
}

// `dest` is zeroed before any check, so on every failure it reads as zeros. The copy includes byte
// 0, the report ID, and is cut to min(length, reportLength). A null dest with length 0 still
// performs the read.
int CDeviceHID::ReadInputReport(std::uint8_t reportId, std::uint8_t* dest, std::size_t length) {
    if (dest != nullptr && length > 0) {
        std::memset(dest, 0, length);
    }
    if (m_bOpen.load() == 0) {
        return REPORT_NOT_OPEN;
    }
    const std::uint32_t reportLength = m_nInputReportLength;
    if (reportLength == 0 || (dest == nullptr && length > 0)) {
        return REPORT_REFUSED;
    }
    std::vector<std::uint8_t> report(reportLength, 0);
    report[0] = reportId;
    if (!m_platform.GetInputReport(m_hDevice, report.data(), reportLength)) {
        return REPORT_REFUSED;
    }
    const std::size_t copied = std::min<std::size_t>(length, reportLength);
    if (copied > 0) {
        std::memcpy(dest, report.data(), copied);
    }
    return REPORT_OK;
}

// Does nothing when no handle is open.
void CDeviceHID::CloseHandleAndReset() {
    if (m_bOpen.load() != 0) {
        m_platform.Close(m_hDevice);
        Reset();
    }
}

// The CLOSE_PAUSE_MS pause follows only the closing of an open handle; CloseAfterLoss closes
// without pausing.
void CDeviceHID::Close() {
    if (m_bOpen.load() != 0) {
        CloseHandleAndReset();
        std::this_thread::sleep_for(std::chrono::milliseconds(CLOSE_PAUSE_MS));
    }
}

void CDeviceHID::CloseAfterLoss() {
    CloseHandleAndReset();
}

}  // namespace kestro
