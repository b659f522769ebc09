#include "common/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

namespace kestro {

ReadOnlyFile::~ReadOnlyFile() {
    Close();
}

bool ReadOnlyFile::Open(const std::filesystem::path& path) {
    Close();
    m_failure.clear();
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the type check below
    // then turns anything but a regular file away before a single byte is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        m_failure = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_failure = S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file";
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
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

// A FIFO, a character device or a socket: opened as any writer opens it (a socket file cannot
// be, which gives the system's error), written, closed.
WriteResult WriteInPlace(const std::filesystem::path& target, const unsigned char* data,
                         std::size_t length) {
    int fd;
    do {
        fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return Failure(errno);
    }
    int err = 0;
    bool ok = WriteAll(fd, data, length, err);
    if (::close(fd) != 0 && ok && errno != EINTR) {
        err = errno;
        ok = false;
    }
    return ok ? WriteResult{true, {}} : Failure(err);
}

struct ObserverSlot {
    std::atomic<TemporaryFileObserver> observer{nullptr};
    std::atomic<void*> user{nullptr};
};
ObserverSlot g_observer;

void Observe(const std::string& temporary) {
    const TemporaryFileObserver observer = g_observer.observer.load();
    if (observer != nullptr) {
        observer(temporary, g_observer.user.load());
    }
}

// ".<pid>.<n>.<random>": unique among this process's saves and unlikely to meet another's.
std::string TemporarySuffix() {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937 random{std::random_device{}()};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%08x", static_cast<long>(::getpid()),
                  counter.fetch_add(1), static_cast<unsigned>(random()));
    return suffix;
}

}  // namespace

void SetTemporaryFileObserver(TemporaryFileObserver observer, void* user) {
    g_observer.user.store(user);
    g_observer.observer.store(observer);
}

WriteResult WriteOutputFile(const std::filesystem::path& requested, const void* data,
                            std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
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
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        return Failure(EISDIR);
    }
    if (exists && S_ISBLK(existing.st_mode)) {
        return WriteResult{false, "is a block device; refused"};
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        return WriteInPlace(target, bytes, length);
    }

    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // The temporary file never lets anyone read what the file it becomes would not. A new file
    // is created with the mode a plain create asks for, so the umask and a default ACL of the
    // folder shape it as they would shape the file itself. A replacement is created for its
    // owner alone and given the old file's owner, group and mode before the data goes in.
    const mode_t createMode = exists ? (existing.st_mode & 0700) : 0666;
    std::string name;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        std::string leaf = ".";
        leaf += target.filename().string();
        leaf += TemporarySuffix();
        name = (folder / leaf).string();
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, createMode);
        if (fd < 0 && errno != EEXIST) {
            return Failure(errno);
        }
    }
    if (fd < 0) {
        return Failure(EEXIST);
    }
    Observe(name);

    if (exists) {
        // The new file keeps the old one's owner and group, as far as this process may set
        // them: an unprivileged process cannot give a file away (EPERM) but may keep a group
        // it belongs to. Before the mode, because a change of owner clears the set-user-ID and
        // set-group-ID bits.
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            (void)!::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
        }
        ::fchmod(fd, existing.st_mode & 07777);
        Observe(name);
    }
    int err = 0;
    bool ok = WriteAll(fd, bytes, length, err);
    Observe(name);
    if (ok && ::fsync(fd) != 0) {
        err = errno;
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && ::rename(name.c_str(), target.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(name.c_str());
        return Failure(err);
    }
    return WriteResult{true, {}};
}

}  // namespace kestro
