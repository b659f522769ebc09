#include "common/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace kestro {

ReadOnlyFile::~ReadOnlyFile() {
    Close();
}

bool ReadOnlyFile::Open(const std::filesystem::path& path) {
    Close();
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the type check below
    // then turns anything but a regular file away before a single byte is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    m_fd = fd;
    m_size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::size_t ReadOnlyFile::Read(void* dest, std::size_t length) {
    if (m_fd < 0) {
        return 0;
    }
    auto* out = static_cast<unsigned char*>(dest);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(m_fd, out + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void ReadOnlyFile::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        m_size = 0;
    }
}

namespace {

WriteResult Failure(int err) {
    return WriteResult{false, std::strerror(err)};
}

bool WriteAll(int fd, const unsigned char* data, std::size_t length, int& err) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = errno;
            return false;
        }
        if (n == 0) {
            err = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

WriteResult WriteFileReplacing(const std::filesystem::path& requested, const void* data,
                               std::size_t length) {
    // A link to a file is followed, so the file it points at is replaced and the link stays.
    std::filesystem::path target = requested;
    std::error_code ec;
    if (std::filesystem::is_symlink(requested, ec)) {
        auto resolved = std::filesystem::weakly_canonical(requested, ec);
        if (!ec) {
            target = resolved;
        }
    }
    struct stat existing {};
    bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        return Failure(EISDIR);
    }

    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        return Failure(errno);
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    int err = 0;
    bool ok = WriteAll(fd, static_cast<const unsigned char*>(data), length, err);
    if (ok) {
        if (exists) {
            // The new file keeps the old one's owner and group, as far as this process may set
            // them: an unprivileged process cannot give a file away (EPERM) but may keep a
            // group it belongs to. Before the mode, because a change of owner clears the
            // set-user-ID and set-group-ID bits.
            if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
                ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
            }
        }
        // The new file gets the mode the old one had, or what a plain create would give.
        mode_t mode;
        if (exists) {
            mode = existing.st_mode & 07777;
        } else {
            mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        ::fchmod(fd, mode);
        if (::fsync(fd) != 0) {
            err = errno;
            ok = false;
        }
    }
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && ::rename(name.data(), target.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(name.data());
        return Failure(err);
    }
    return WriteResult{true, {}};
}

}  // namespace kestro
