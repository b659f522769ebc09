/*
 * Implements the hidraw platform. Interfaces are listed by reading the directory and sorting its
 * hidraw<N> entries by N, and each call indexes a freshly built list. OpenNode opens a node
 * read-write and takes a non-blocking exclusive flock. It turns open and lock errors into a
 * HidOpenFailure reason and, when asked, into the holder processes found by scanning the proc
 * tree. Identifiers come either from sysfs by path, without opening, or from HIDIOCGRAWINFO on an
 * open handle. Report lengths are parsed from the descriptor, which two ioctls read, size first;
 * handles are plain file descriptors.
 */
#include "link/HidrawPlatform.h"

#include "link/UdevHidArrivals.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "link/ReportDescriptor.h"

namespace kestro {

namespace {

constexpr const char* HIDRAW_PREFIX = "hidraw";
// Nine decimal digits at most, so the largest number accepted, 999999999, fits a long even where
// long is 32 bits.
constexpr std::size_t MAX_NUMBER_DIGITS = 9;

// The number N of a name "hidraw<N>", or -1 for any other name.
long HidrawNumber(const char* name) {
    const std::size_t prefixLength = std::strlen(HIDRAW_PREFIX);
    if (std::strncmp(name, HIDRAW_PREFIX, prefixLength) != 0) {
        return -1;
    }
    const char* digits = name + prefixLength;
    const std::size_t count = std::strlen(digits);
    // A bare "hidraw" or more than nine digits gives -1; "hidraw12" gives 12, while "hidraw1a"
    // fails in the digit loop.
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

// A hexadecimal field of at most `maxDigits` digits, whole.
bool ParseHexField(const std::string& text, std::size_t maxDigits, unsigned long& value) {
    // Eight digits fit in 32 bits, so the unsigned long cannot overflow; "000016C0" gives 0x16C0,
    // and an empty field fails.
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return true;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text of a small file, at most 64 KiB; false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    if (text.size() > 65536) {
        text.resize(65536);
    }
    return true;
}

// The target of a symbolic link, or empty.
std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    // One byte of the buffer is left free; readlink does not terminate its text, so the string is
    // built from the count n, and n <= 0 gives an empty string.
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Repeats the ioctl only while a signal interrupts it (EINTR); any other failure returns the
// negative result with errno set.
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
    // readdir gives entries in no set order, so each is kept with its number and sorted
    // afterwards.
    while (const dirent* entry = ::readdir(dir)) {
        long n = HidrawNumber(entry->d_name);
        if (n >= 0) {
            found.emplace_back(n, directory + "/" + entry->d_name);
        }
    }
    ::closedir(dir);
    // Pairs sort by number first, so hidraw2 comes before hidraw10, which a sort by name would not
    // do.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (auto& f : found) {
        paths.push_back(std::move(f.second));
    }
    return paths;
}

bool ParseHidId(const std::string& ueventText, HidAttributes& attributes) {
    std::istringstream in(ueventText);
    std::string line;
    const std::string key = "HID_ID=";
    while (std::getline(in, line)) {
        // compare with a position and a count also works on lines shorter than the key; such lines
        // just don't match.
        if (line.compare(0, key.size(), key) != 0) {
            continue;
        }
        // bus:vendor:product, each field hexadecimal.
        const std::string value = line.substr(key.size());
        const std::size_t first = value.find(':');
        // second stays npos when the first colon is missing, so one test catches either colon
        // being absent.
        const std::size_t second = first == std::string::npos ? first : value.find(':', first + 1);
        if (second == std::string::npos) {
            return false;
        }
        unsigned long bus = 0;
        unsigned long vendor = 0;
        unsigned long product = 0;
        // Each field must have one to eight hex digits, and vendor and product must fit 16 bits;
        // "0003:000016C0:000006F5" gives vendor 0x16C0 and product 0x06F5.
        if (!ParseHexField(value.substr(0, first), 8, bus) ||
            !ParseHexField(value.substr(first + 1, second - first - 1), 8, vendor) ||
            !ParseHexField(value.substr(second + 1), 8, product) || vendor > 0xFFFF ||
            product > 0xFFFF) {
            return false;
        }
        attributes.vendorId = static_cast<std::uint16_t>(vendor);
        attributes.productId = static_cast<std::uint16_t>(product);
        // Only the first HID_ID line counts; a malformed one fails without looking at later lines.
        return true;
    }
    return false;
}

std::string FindNodeHolders(const std::string& nodePath, const std::string& procRoot) {
    // The node as the fd links name it: its canonical path.
    char resolved[PATH_MAX];
    // A path that cannot be resolved is compared as given.
    const std::string target =
        ::realpath(nodePath.c_str(), resolved) != nullptr ? std::string(resolved) : nodePath;
    std::vector<std::pair<long, std::string>> holders;
    DIR* proc = ::opendir(procRoot.c_str());
    if (proc == nullptr) {
        return {};
    }
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are wholly a positive decimal number are taken as processes; "self" or
        // "12a" are skipped.
        if (end == entry->d_name || *end != '\0' || pid <= 0) {
            continue;
        }
        const std::string processDir = procRoot + "/" + entry->d_name;
        DIR* fds = ::opendir((processDir + "/fd").c_str());
        if (fds == nullptr) {
            continue;  // gone, or not ours to look at
        }
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            // Names starting with '.' are the directory's own "." and ".." entries.
            if (fd->d_name[0] != '.' && ReadLink(processDir + "/fd/" + fd->d_name) == target) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) {
            continue;
        }
        std::string name;
        // A failed read leaves name empty, which falls back to the generic label; the trailing
        // newline of comm is stripped.
        ReadSmallFile(processDir + "/comm", name);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
            name.pop_back();
        }
        if (name.empty()) {
            name = "a program";
        }
        holders.emplace_back(pid, name + " (pid " + std::to_string(pid) + ")");
    }
    ::closedir(proc);
    std::sort(holders.begin(), holders.end());
    std::string joined;
    for (const auto& h : holders) {
        joined += (joined.empty() ? "" : ", ") + h.second;
    }
    return joined;
}

HidrawPlatform::HidrawPlatform(std::string directory, std::string sysfsRoot, std::string procRoot)
    : m_directory(std::move(directory)),
      m_sysfsRoot(std::move(sysfsRoot)),
      m_procRoot(std::move(procRoot)) {}

bool HidrawPlatform::InterfacePath(int position, std::string& path) {
    if (position < 0) {
        return false;
    }
    // A fresh list for every call: a position refers to the list taken by that call.
    const std::vector<std::string> paths = ListHidrawPaths(m_directory);
    // A position at or past the end gives false, which ends an enumeration counting up from 0.
    if (static_cast<std::size_t>(position) >= paths.size()) {
        return false;
    }
    path = paths[position];
    return true;
}

HidHandle HidrawPlatform::Open(const std::string& path) {
    // No reason is asked for, so no search for the holder of a node in use.
    HidOpenFailure failure;
    return OpenNode(path, failure, false);
}

HidHandle HidrawPlatform::OpenChecked(const std::string& path, HidOpenFailure& failure) {
    return OpenNode(path, failure, true);
}

HidHandle HidrawPlatform::OpenNode(const std::string& path, HidOpenFailure& failure,
                                   bool findHolder) {
    failure = HidOpenFailure{};
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // errno is read right after open, before any other call can change it.
        failure.reason =
            errno == EACCES || errno == EPERM ? HidBlock::PermissionDenied : HidBlock::Other;
        return INVALID_HID_HANDLE;
    }
    // No sharing: a node that another opener holds locked is refused.
    int r;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // errno is saved because close may overwrite it.
        const int error = errno;
        ::close(fd);  // closed first, so this program's own try is not found as a holder
        if (error == EWOULDBLOCK) {
            failure.reason = HidBlock::InUse;
            failure.holder = findHolder ? FindNodeHolders(path, m_procRoot) : std::string();
        } else {
            failure.reason = HidBlock::Other;
        }
        return INVALID_HID_HANDLE;
    }
    // The descriptor itself is the handle and keeps the lock until Close.
    return fd;
}

bool HidrawPlatform::PeekAttributes(const std::string& path, HidAttributes& attributes) {
    const std::string name = BaseName(path);
    // Only a base name of the form hidraw<N> is used, so "/dev/hidraw3" reads
    // <sysfs>/class/hidraw/hidraw3/device/uevent.
    if (HidrawNumber(name.c_str()) < 0) {
        return false;
    }
    std::string uevent;
    if (!ReadSmallFile(m_sysfsRoot + "/class/hidraw/" + name + "/device/uevent", uevent)) {
        return false;
    }
    return ParseHidId(uevent, attributes);
}

bool HidrawPlatform::GetAttributes(HidHandle h, HidAttributes& attributes) {
    hidraw_devinfo info{};
    if (h < 0 || IoctlRetry(h, HIDIOCGRAWINFO, &info) < 0) {
        return false;
    }
    // The kernel's signed 16-bit vendor and product are cast back to their unsigned 16-bit values.
    attributes.vendorId = static_cast<std::uint16_t>(info.vendor);
    attributes.productId = static_cast<std::uint16_t>(info.product);
    return true;
}

bool HidrawPlatform::GetReportLengths(HidHandle h, HidReportLengths& lengths) {
    if (h < 0) {
        return false;
    }
    int size = 0;
    // The size is asked for first and bounded by HID_MAX_DESCRIPTOR_SIZE, the capacity of the
    // value array that the second ioctl fills; a zero or negative size fails.
    if (IoctlRetry(h, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
        return false;
    }
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<std::uint32_t>(size);
    if (IoctlRetry(h, HIDIOCGRDESC, &descriptor) < 0) {
        return false;
    }
    HidReportLengths parsed = ParseReportDescriptor(descriptor.value, descriptor.size);
    // A result above MAX_REPORT_LENGTH is refused whole rather than clipped, since such lengths
    // could not be passed to the sized ioctls.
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
    // HIDIOCSOUTPUT(length) encodes the length into the request number, which is why length is
    // bounded by MAX_REPORT_LENGTH above.
    return IoctlRetry(h, HIDIOCSOUTPUT(length), buffer.data()) >= 0;
}

bool HidrawPlatform::GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) {
    if (h < 0 || report == nullptr || length == 0 || length > MAX_REPORT_LENGTH) {
        return false;
    }
    return IoctlRetry(h, HIDIOCGINPUT(length), report) >= 0;
}

void HidrawPlatform::Close(HidHandle h) {
    // Negative handles are ignored; closing the descriptor also releases the flock.
    if (h >= 0) {
        ::close(h);  // also drops the lock
    }
}

std::unique_ptr<IHidArrivals> HidrawPlatform::OpenArrivals() {
    return OpenUdevHidArrivals(m_directory);
}

IHidPlatform& SystemHidPlatform() {
    // A function-local static, built on first use with the default /dev, /sys and /proc roots; C++
    // makes that first construction thread-safe.
    static HidrawPlatform platform;
    return platform;
}

}  // namespace kestro
