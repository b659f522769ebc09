#pragma once
// File access that never blocks on a FIFO or a device node and never reads a whole file of
// unknown size: only regular files are opened for reading. A file on disk is written through a
// temporary file in the same folder that is renamed over the target, so a failed save leaves
// the previous file whole; a FIFO or a character device (a pipe, /dev/null, a terminal) is
// written in place, as any program writes to it.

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
    // Why the last Open failed, in the system's words ("No such file or directory", "is not a
    // regular file"); empty after a successful one.
    const std::string& Failure() const { return m_failure; }
    std::uint64_t Size() const { return m_size; }
    // Reads up to `length` bytes from the current position; returns how many came back.
    std::size_t Read(void* dest, std::size_t length);
    void Close();

private:
    int m_fd = -1;
    std::uint64_t m_size = 0;
    std::string m_failure;
};

struct WriteResult {
    bool ok = false;
    std::string reason;  // the system's description of the failure, empty on success
};

// Writes exactly `length` bytes of `data` to `path`:
// - a regular file, or a name that does not exist yet, is replaced (or created) through a
//   temporary file and a rename. A replaced file keeps its permission bits, and its owner and
//   group where the process may set them; a new one gets the mode a plain create gives (the
//   umask and a default ACL apply). The temporary file has these from the start, before any
//   data is in it: it is never open to anyone the finished file is not. On failure the
//   previous content, if any, is unchanged and no temporary file is left behind.
// - a FIFO, a character device or a socket is opened for writing and written in place; it stays
//   what it is. (Opening a FIFO waits for its reader, as for any writer.)
// - a folder or a block device is refused.
// A link is followed, so the file it points at is written and the link stays.
WriteResult WriteOutputFile(const std::filesystem::path& path, const void* data,
                            std::size_t length);

#ifndef _WIN32
// For tests: called on the saving thread with the temporary file's name at each step of a
// replacing save while the file is open (created, given its owner and mode, data written),
// before it is renamed over the target. Null (the default): nothing is called.
using TemporaryFileObserver = void (*)(const std::filesystem::path& temporary, void* user);
void SetTemporaryFileObserver(TemporaryFileObserver observer, void* user);
#endif

}  // namespace kestro
