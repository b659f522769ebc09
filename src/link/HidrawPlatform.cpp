#include "link/HidrawPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "link/ReportDescriptor.h"

namespace kestro {

namespace {

constexpr const char* HIDRAW_PREFIX = "hidraw";
constexpr std::size_t MAX_NUMBER_DIGITS = 9;

// The number N of a name "hidraw<N>", or -1 for any other name.
long HidrawNumber(const char* name) {
    const std::size_t prefixLength = std::strlen(HIDRAW_PREFIX);
    if (std::strncmp(name, HIDRAW_PREFIX, prefixLength) != 0) {
        return -1;
    }
    const char* digits = name + prefixLength;
    const std::size_t count = std::strlen(digits);
    if (count == 0 || count > MAX_NUMBER_DIGITS) {
        return -1;
    }
    long n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return -1;
        }
        n = n * 10 + (digits[i] - '0');
    }
    return n;
}

int IoctlRetry(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

std::vector<std::string> ListHidrawPaths(const std::string& directory) {
    std::vector<std::pair<long, std::string>> found;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return {};
    }
    while (const dirent* entry = ::readdir(dir)) {
        long n = HidrawNumber(entry->d_name);
        if (n >= 0) {
            found.emplace_back(n, directory + "/" + entry->d_name);
        }
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (auto& f : found) {
        paths.push_back(std::move(f.second));
    }
    return paths;
}

HidrawPlatform::HidrawPlatform(std::string directory) : m_directory(std::move(directory)) {}

bool HidrawPlatform::InterfacePath(int position, std::string& path) {
    if (position < 0) {
        return false;
    }
    // A fresh list for every call: a position refers to the list taken by that call.
    const std::vector<std::string> paths = ListHidrawPaths(m_directory);
    if (static_cast<std::size_t>(position) >= paths.size()) {
        return false;
    }
    path = paths[position];
    return true;
}

HidHandle HidrawPlatform::Open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return INVALID_HID_HANDLE;
    }
    // No sharing: a node that another opener holds locked is refused.
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        ::close(fd);
        return INVALID_HID_HANDLE;
    }
    return fd;
}

bool HidrawPlatform::GetAttributes(HidHandle h, HidAttributes& attributes) {
    hidraw_devinfo info{};
    if (h < 0 || IoctlRetry(h, HIDIOCGRAWINFO, &info) < 0) {
        return false;
    }
    attributes.vendorId = static_cast<std::uint16_t>(info.vendor);
    attributes.productId = static_cast<std::uint16_t>(info.product);
    return true;
}

bool HidrawPlatform::GetReportLengths(HidHandle h, HidReportLengths& lengths) {
    if (h < 0) {
        return false;
    }
    int size = 0;
    if (IoctlRetry(h, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
        return false;
    }
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<std::uint32_t>(size);
    if (IoctlRetry(h, HIDIOCGRDESC, &descriptor) < 0) {
        return false;
    }
    HidReportLengths parsed = ParseReportDescriptor(descriptor.value, descriptor.size);
    if (parsed.input > MAX_REPORT_LENGTH || parsed.output > MAX_REPORT_LENGTH) {
        return false;
    }
    lengths = parsed;
    return true;
}

bool HidrawPlatform::SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) {
    if (h < 0 || report == nullptr || length == 0 || length > MAX_REPORT_LENGTH) {
        return false;
    }
    // The ioctl takes a writable buffer; hand it a copy.
    std::vector<std::uint8_t> buffer(report, report + length);
    return IoctlRetry(h, HIDIOCSOUTPUT(length), buffer.data()) >= 0;
}

bool HidrawPlatform::GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) {
    if (h < 0 || report == nullptr || length == 0 || length > MAX_REPORT_LENGTH) {
        return false;
    }
    return IoctlRetry(h, HIDIOCGINPUT(length), report) >= 0;
}

void HidrawPlatform::Close(HidHandle h) {
    if (h >= 0) {
        ::close(h);  // also drops the lock
    }
}

IHidPlatform& SystemHidPlatform() {
    static HidrawPlatform platform;
    return platform;
}

}  // namespace kestro
