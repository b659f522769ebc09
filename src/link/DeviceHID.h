#pragma once
// The handle on one USB HID device of the hand-held: finds it among the HID interfaces by its
// vendor and product identifiers, opens it exclusively, learns its report lengths, writes
// output reports, reads input reports and closes it again. It knows nothing of packets,
// commands or threads and has no lock of its own: every report call runs under the link lock
// of CDeviceLinkHID, and only the link's reader thread opens and closes the device (its
// teardown closes it at the end).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link/HidPlatform.h"

namespace kestro {

class CDeviceHID {
public:
    static constexpr std::uint16_t VENDOR_ID = 0x16C0;
    static constexpr std::uint16_t PRODUCT_ID = 0x06F5;
    static constexpr std::uint8_t OUTPUT_REPORT_ID = 2;
    // Packet bytes carried by one output report behind the report ID.
    static constexpr std::size_t PACKET_BYTES = 35;
    // Interface positions examined: 0 to 63.
    static constexpr int MAX_INTERFACES = 64;
    // The device path buffer, terminator included. A longer path is never used.
    static constexpr std::size_t PATH_BUFFER_UNITS = 262;
    // The pause after Close.
    static constexpr int CLOSE_PAUSE_MS = 10;
    // A report length above this is taken as unreadable capabilities (length 0).
    static constexpr std::uint32_t MAX_REPORT_LENGTH = 16384;

    // Results of Open.
    static constexpr int OPEN_OK = 0;
    static constexpr int OPEN_NOT_FOUND = 1;
    static constexpr int OPEN_ALREADY_OPEN = 3;
    // Results of WriteOutputReport and ReadInputReport.
    static constexpr int REPORT_OK = 0;
    static constexpr int REPORT_NOT_OPEN = 2;
    static constexpr int REPORT_REFUSED = 5;

    using Packet = std::array<std::uint8_t, PACKET_BYTES>;

    explicit CDeviceHID(IHidPlatform& platform = SystemHidPlatform());
    virtual ~CDeviceHID();  // closes an open device (no pause)
    CDeviceHID(const CDeviceHID&) = delete;
    CDeviceHID& operator=(const CDeviceHID&) = delete;

    // The device path of the HID interface at list position `position` (from 0). False when
    // there is none, when `position` is 64 or more, when the path does not fit the path buffer
    // (PATH_BUFFER_UNITS, terminator included), or when a platform step fails. Each call takes
    // a fresh list of the interfaces.
    bool GetInterfacePath(int position, std::string& path) const;

    // Number of matching devices (vendor 0x16C0, product 0x06F5) that could be opened just now.
    // A device held open elsewhere, or by this program, is not counted.
    int CountDevices() const;

    // Closed state without closing anything.
    void Reset();

    // Restricts the search to the interface at `path` (empty: every interface). Set before
    // the search runs.
    void SetOnlyPath(std::string path) { m_onlyPath = std::move(path); }
    const std::string& OnlyPath() const { return m_onlyPath; }

    // Every interface with the device's identifiers (read without opening it where the
    // platform can; otherwise opened to read them), each tried with an open that is closed at
    // once: whether it can be opened, and if not why. In list order; honours SetOnlyPath.
    std::vector<HidInterfaceState> Survey() const;
    // The same for a program that watches the interfaces: those in `held` (open in this
    // program) are listed as in use without being touched, and those in `quiet` are tried with
    // a plain open that does not look for the holder of an interface in use.
    std::vector<HidInterfaceState> Survey(const std::set<std::string>& held,
                                          const std::set<std::string>& quiet) const;

    // The interfaces with the device's identifiers that the search (CountDevices, Open) could
    // not open for lack of permission or because another program holds them, each path with
    // each reason handed out once in this object's life; the first call after a search returns
    // what it found new. Any thread.
    std::vector<BlockedInterface> TakeNewBlocked();

    // Whether the last CountDevices met an interface with the device's identifiers that it
    // could not open (no permission, or another program holds it). Such an interface may open
    // later without any arrival event, so the reader keeps trying it on a timer.
    bool SearchSawBlocked() const { return m_sawBlocked.load(); }

    IHidPlatform& Platform() const { return m_platform; }

    // Opens the n-th matching device (from 0, in list order). 0: opened; 1: no matching device
    // at that place; 3: a device is already open (nothing done). The report lengths are read
    // from the device's capabilities; when they cannot be read the device is open with
    // lengths 0, and every report call on it gives 5.
    int Open(int n);

    // Sends output report 2 carrying the first min(output length - 1, 35) bytes of `packet`,
    // zero bytes behind them. 0: sent; 2: no device open; 5: refused (or output length 0).
    int WriteOutputReport(const Packet& packet);

    // Asks for input report `reportId` and copies the first `length` bytes of the report
    // buffer (byte 0 included) into `dest`, never more than the buffer holds. `dest` is zeroed
    // first and stays zero on every failure. 0: read; 2: no device open; 5: refused (or input
    // length 0).
    int ReadInputReport(std::uint8_t reportId, std::uint8_t* dest, std::size_t length);

    // Teardown only: if a device is open, closes it, resets, and pauses 10 ms in the caller's
    // thread; otherwise does nothing.
    void Close();

    // The reader thread's close after a loss: if a device is open, closes it and resets,
    // without a pause.
    void CloseAfterLoss();

    bool IsOpen() const { return m_bOpen.load() != 0; }
    // The path of the open device; empty while closed. Under the link lock.
    const std::string& OpenPath() const { return m_openPath; }
    std::uint32_t InputReportLength() const { return m_nInputReportLength; }
    std::uint32_t OutputReportLength() const { return m_nOutputReportLength; }

private:
    enum class PathLookup { Found, TooLong, None };
    PathLookup LookUpPath(int position, std::string& path) const;
    bool Excluded(const std::string& path) const {
        return !m_onlyPath.empty() && path != m_onlyPath;
    }
    // Opens `path` for the search; a refused interface with the device's identifiers is noted.
    HidHandle OpenForSearch(const std::string& path) const;
    void CloseHandleAndReset();

    IHidPlatform& m_platform;
    HidHandle m_hDevice = INVALID_HID_HANDLE;
    std::atomic<std::int32_t> m_bOpen{0};  // 1 exactly while m_hDevice is valid
    std::uint32_t m_nInputReportLength = 0;
    std::uint32_t m_nOutputReportLength = 0;
    std::string m_onlyPath;
    std::string m_openPath;

    mutable std::atomic<bool> m_sawBlocked{false};
    mutable std::mutex m_blockedLock;  // the two below
    mutable std::vector<BlockedInterface> m_newBlocked;
    mutable std::set<std::pair<std::string, HidBlock>> m_seenBlocked;
};

}  // namespace kestro
