/*
 * Sends a command's output bytes to a named file through WriteOutputFile, or for "-" to standard
 * output, with failures given as system error text.
 */
#include "cli/OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "common/ProgramArguments.h"

namespace kestro::cli {

WriteResult WriteOutput(const std::string& name, const void* data, std::size_t length) {
    if (!IsStandardOutput(name)) {
        return WriteOutputFile(PathFromUtf8(name), data, length);
    }
#ifdef _WIN32
    // Flushed before the switch to binary, so that text already buffered is written in the mode it
    // was written for.
    std::fflush(stdout);
    ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
    errno = 0;
    const bool ok = std::fwrite(data, 1, length, stdout) == length && std::fflush(stdout) == 0;
    if (!ok) {
        // EIO stands in when the write failed without setting errno; clearerr lets later writes to
        // standard output start clean.
        const int err = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        return WriteResult{false, std::strerror(err)};
    }
    return WriteResult{true, {}};
}

}  // namespace kestro::cli
