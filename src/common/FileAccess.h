#pragma once
// File access that never blocks on a FIFO or a device node and never reads a whole file of
// unknown size: only regular files are opened for reading. Writing goes through a temporary
// file in the same folder that is renamed over the target, so a failed save leaves the
// previous file whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestro {

class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens a regular file. A directory, FIFO, socket or device node counts as "cannot open".
    bool Open(const std::filesystem::path& path);
    bool IsOpen() const { return m_fd >= 0; }
    std::uint64_t Size() const { return m_size; }
    // Reads up to `length` bytes from the current position; returns how many came back.
    std::size_t Read(void* dest, std::size_t length);
    void Close();

private:
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

struct WriteResult {
    bool ok = false;
    std::string reason;  // the system's description of the failure, empty on success
};

// Replaces (or creates) `path` with exactly `length` bytes of `data`. A replaced file keeps its
// permission bits, and its owner and group where the process may set them. On failure the
// previous content of `path`, if any, is unchanged and no temporary file is left behind.
WriteResult WriteFileReplacing(const std::filesystem::path& path, const void* data,
                               std::size_t length);

}  // namespace kestro
