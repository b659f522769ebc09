#pragma once
// The Linux backend of the HID platform interface, on hidraw with no extra library: the
// interfaces are the hidraw nodes sorted by number, opened read-write and locked exclusively
// (flock), identified with HIDIOCGRAWINFO, measured from their report descriptor, and driven
// with HIDIOCSOUTPUT / HIDIOCGINPUT.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/HidPlatform.h"

namespace kestro {

// The paths of the entries "hidraw<N>" of `directory`, sorted by N. Other names are ignored.
std::vector<std::string> ListHidrawPaths(const std::string& directory);

class HidrawPlatform : public IHidPlatform {
public:
    // The largest report length the ioctls can carry; a device declaring a longer report is
    // treated as one whose report lengths cannot be read.
    static constexpr std::uint32_t MAX_REPORT_LENGTH = 16383;

    explicit HidrawPlatform(std::string directory = "/dev");

    bool InterfacePath(int position, std::string& path) override;
    HidHandle Open(const std::string& path) override;
    bool GetAttributes(HidHandle h, HidAttributes& attributes) override;
    bool GetReportLengths(HidHandle h, HidReportLengths& lengths) override;
    bool SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) override;
    bool GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) override;
    void Close(HidHandle h) override;

private:
    const std::string m_directory;
};

}  // namespace kestro
