// The Windows side of FileAccess.h, on the Windows API: only files on disk are opened for
// reading, and a save writes a temporary file beside the target, flushes it, and puts it in the
// target's place with MoveFileExW (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), so a
// failed save leaves the previous file whole. The new file takes over the old one's attributes.
// ReplaceFileW is not used: where it is refused (the old file held open without sharing) Wine's
// ReplaceFileW leaves a temporary file of its own ("rf*.tmp") in the folder.

#include "common/FileAccess.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/WinText.h"

namespace kestro {

namespace {

HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
    Close();
}

bool ReadOnlyFile::Open(const std::filesystem::path& path) {
    Close();
    m_failure.clear();
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all; a pipe or a device
    // opens but is not of the disk type and is turned away before a byte is read.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // A folder cannot be opened this way; Windows says "access denied" for it.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            m_failure = "is a folder";
            errno = EISDIR;
        } else {
            m_failure = win::ErrorText(code);
            errno = code == ERROR_ACCESS_DENIED                                      ? EACCES
                    : (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ? ENOENT
                                                                                     : EIO;
        }
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !::GetFileSizeEx(h, &size)) {
        ::CloseHandle(h);
        m_failure = "is not a regular file";
        errno = EINVAL;
        return false;
    }
    // The C runtime's descriptor owns the handle from here; closing it closes the handle.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return false;
    }
    m_fd = fd;
    m_size = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

std::size_t ReadOnlyFile::Read(void* dest, std::size_t length) {
    if (m_fd < 0) {
        return 0;
    }
    HANDLE h = HandleOf(m_fd);
    auto* out = static_cast<unsigned char*>(dest);
    std::size_t done = 0;
    while (done < length) {
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(h, out + done, ask, &got, nullptr) || got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

void ReadOnlyFile::Close() {
    if (m_fd >= 0) {
        ::_close(m_fd);
        m_fd = -1;
        m_size = 0;
    }
}

namespace {

WriteResult Failure(DWORD code) {
    return WriteResult{false, win::ErrorText(code)};
}

bool WriteAll(HANDLE h, const unsigned char* data, std::size_t length, DWORD& err) {
    std::size_t done = 0;
    while (done < length) {
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(h, data + done, ask, &put, nullptr)) {
            err = ::GetLastError();
            return false;
        }
        if (put == 0) {
            err = ERROR_WRITE_FAULT;
            return false;
        }
        done += put;
    }
    return true;
}

// A pipe or a character device (NUL, CON, a named pipe) that `target` names, opened for
// writing; INVALID_HANDLE_VALUE for anything else (a file on disk, or a name that cannot be
// opened, which the replacing save then reports).
HANDLE OpenUnlessOnDisk(const std::filesystem::path& target) {
    HANDLE h = ::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return h;
    }
    const DWORD type = ::GetFileType(h);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        return h;
    }
    ::CloseHandle(h);
    return INVALID_HANDLE_VALUE;
}

// A name for the temporary file that no other save of this process uses at the same time.
std::wstring TemporaryName(const std::filesystem::path& target, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter.fetch_add(1);
    wchar_t suffix[48];
    ::swprintf(suffix, sizeof suffix / sizeof suffix[0], L".%lx.%x.%x.tmp",
               static_cast<unsigned long>(::GetCurrentProcessId()), n, attempt);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    return (folder / (L"." + target.filename().wstring() + suffix)).wstring();
}

}  // namespace

WriteResult WriteOutputFile(const std::filesystem::path& requested, const void* data,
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
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return WriteResult{false, std::strerror(EISDIR)};
    }
    // A device or a pipe is written in place; it is not a file that a rename could replace.
    if (HANDLE device = OpenUnlessOnDisk(target); device != INVALID_HANDLE_VALUE) {
        DWORD err = 0;
        const bool ok = WriteAll(device, static_cast<const unsigned char*>(data), length, err);
        ::CloseHandle(device);
        return ok ? WriteResult{true, {}} : Failure(err);
    }

    std::wstring temporary;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = TemporaryName(target, attempt);
        h = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            return Failure(::GetLastError());
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        return Failure(ERROR_FILE_EXISTS);
    }

    DWORD err = 0;
    bool ok = WriteAll(h, static_cast<const unsigned char*>(data), length, err);
    if (ok && !::FlushFileBuffers(h)) {
        err = ::GetLastError();
        ok = false;
    }
    if (!::CloseHandle(h) && ok) {
        err = ::GetLastError();
        ok = false;
    }
    if (ok && exists) {
        constexpr DWORD KEPT = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        if ((attributes & KEPT) != 0) {
            ::SetFileAttributesW(temporary.c_str(), attributes & KEPT);
        }
    }
    if (ok && !::MoveFileExW(temporary.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        err = ::GetLastError();
        ok = false;
    }
    if (!ok) {
        ::DeleteFileW(temporary.c_str());
        return Failure(err);
    }
    return WriteResult{true, {}};
}

}  // namespace kestro
