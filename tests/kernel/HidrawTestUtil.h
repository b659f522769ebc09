#pragma once
// Small helpers for talking to a hidraw node directly, as the kernel offers it: request
// reports in the device's own packet layout and the replies that come back.

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace kestro::ktest {

// An open hidraw node, closed on destruction.
class HidrawFd {
public:
    explicit HidrawFd(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~HidrawFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    HidrawFd(const HidrawFd&) = delete;
    HidrawFd& operator=(const HidrawFd&) = delete;
    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Output report 2: address 0x1F, direction and command, length - 1, then a write's payload.
inline std::array<std::uint8_t, 36> RequestReport(bool write, std::uint8_t command,
                                                  const std::vector<std::uint8_t>& payload,
                                                  std::uint8_t readLength = 0) {
    std::array<std::uint8_t, 36> r{};
    r[0] = 2;
    r[1] = 0x1F;
    r[2] = static_cast<std::uint8_t>((write ? 0x80 : 0) | ((command & 0x0F) << 3));
    r[3] = static_cast<std::uint8_t>((write ? payload.size() : readLength) - 1);
    for (std::size_t i = 0; write && i < payload.size() && i < 32; ++i) {
        r[4 + i] = payload[i];
    }
    return r;
}

// HIDIOCSOUTPUT: the ioctl's result (-1 with errno on failure).
inline int SendOutput(int fd, const std::array<std::uint8_t, 36>& report) {
    std::array<std::uint8_t, 36> copy = report;
    return ::ioctl(fd, HIDIOCSOUTPUT(copy.size()), copy.data());
}

// HIDIOCGINPUT of `reportId` into a 35-byte buffer; the bytes that came back, or an empty
// vector with `error` set to errno.
inline std::vector<std::uint8_t> GetInput(int fd, std::uint8_t reportId, int& error) {
    std::array<std::uint8_t, 35> buffer{};
    buffer[0] = reportId;
    const int n = ::ioctl(fd, HIDIOCGINPUT(buffer.size()), buffer.data());
    if (n < 0) {
        error = errno;
        return {};
    }
    error = 0;
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n);
}

}  // namespace kestro::ktest
