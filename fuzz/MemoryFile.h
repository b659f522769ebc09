#pragma once
// A regular file in memory (memfd) that holds the fuzzer's input, reachable by a path, so the
// file loaders run unchanged: open, type and size checks, read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class MemoryFile {
public:
    MemoryFile() : m_fd(::memfd_create("kestro-fuzz", MFD_CLOEXEC)) {}
    ~MemoryFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the content with `length` bytes of `data`; false when that failed.
    bool Fill(const std::uint8_t* data, std::size_t length) {
        if (m_fd < 0 || ::ftruncate(m_fd, 0) != 0) {
            return false;
        }
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pwrite(m_fd, data + done, length - done, static_cast<off_t>(done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string Path() const { return "/proc/self/fd/" + std::to_string(m_fd); }

private:
    int m_fd;
};
