#pragma once
// The Linux backend of the HID platform interface, on hidraw with no extra library: the
// interfaces are the hidraw nodes sorted by number, opened read-write and locked exclusively
// (flock), identified with HIDIOCGRAWINFO, measured from their report descriptor, and driven
// with HIDIOCSOUTPUT / HIDIOCGINPUT. Without opening a node it reads the node's identifiers from
// sysfs (the HID_ID line of <sysfs>/class/hidraw/<node>/device/uevent), and when the lock is
// refused it looks through /proc for the program that holds the node.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/HidPlatform.h"

namespace kestro {

// The paths of the entries "hidraw<N>" of `directory`, sorted by N. Other names are ignored.
std::vector<std::string> ListHidrawPaths(const std::string& directory);

// The identifiers in a uevent text's line "HID_ID=<bus>:<vendor>:<product>" (hexadecimal, as
// in "HID_ID=0003:000016C0:000006F5"). False when there is no such line or it is malformed.
bool ParseHidId(const std::string& ueventText, HidAttributes& attributes);

// The programs that have `nodePath` open, found through the fd links of every process under
// `procRoot`, as "name (pid N)" joined by ", " in pid order; empty when none can be seen (a
// process of another user hides its fds from an unprivileged caller). Best effort.
std::string FindNodeHolders(const std::string& nodePath, const std::string& procRoot = "/proc");

class HidrawPlatform : public IHidPlatform {
public:
    // The largest report length the ioctls can carry; a device declaring a longer report is
    // treated as one whose report lengths cannot be read.
    static constexpr std::uint32_t MAX_REPORT_LENGTH = 16383;

    explicit HidrawPlatform(std::string directory = "/dev", std::string sysfsRoot = "/sys",
                            std::string procRoot = "/proc");

    bool InterfacePath(int position, std::string& path) override;
    HidHandle Open(const std::string& path) override;
    HidHandle OpenChecked(const std::string& path, HidOpenFailure& failure) override;
    bool PeekAttributes(const std::string& path, HidAttributes& attributes) override;
    bool GetAttributes(HidHandle h, HidAttributes& attributes) override;
    bool GetReportLengths(HidHandle h, HidReportLengths& lengths) override;
    bool SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) override;
    bool GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) override;
    void Close(HidHandle h) override;
    // The libudev monitor of hidraw (UdevHidArrivals.h), or the timed search.
    std::unique_ptr<IHidArrivals> OpenArrivals() override;

private:
    HidHandle OpenNode(const std::string& path, HidOpenFailure& failure, bool findHolder);

    const std::string m_directory;
    const std::string m_sysfsRoot;
    const std::string m_procRoot;
};

}  // namespace kestro
