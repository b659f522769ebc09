/*
 * Provides kestro-cli's text helpers: why a file cannot be read, Latin-1 characters as UTF-8
 * (plain or escaped for a terminal), and hexadecimal numbers. FileProblem has one body per
 * platform, and PrintableLatin1 passes each printable character through Latin1ToUtf8.
 */
#include "cli/CliText.h"

#ifdef _WIN32
#include "common/FileAccess.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestro::cli {

namespace {

// Lowers only the first character, so a system message such as "No such file or directory" reads
// well after "cannot be opened (". An empty message stays empty.
std::string Lowered(const char* text) {
    std::string s = text;
    if (!s.empty()) {
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    }
    return s;
}

}  // namespace

#ifdef _WIN32
// Windows: the program's own reading open says why (a missing folder, a file another program
// holds, no access), in the system's words.
std::string FileProblem(const std::filesystem::path& path) {
    // The reason comes from ReadOnlyFile's own failure text, not from errno.
    ReadOnlyFile file;
    if (!file.Open(path)) {
        return Lowered(file.Failure().c_str());
    }
    return {};
}
#else
std::string FileProblem(const std::filesystem::path& path) {
    struct stat st {};
    // stat comes before open so that a folder or a device node is named as such instead of being
    // opened.
    if (::stat(path.c_str(), &st) != 0) {
        return Lowered(std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return "is a folder";
    }
    if (!S_ISREG(st.st_mode)) {
        return "is not a regular file";
    }
    // The file is opened only to prove that it can be read, and it is closed at once. O_NOCTTY
    // keeps a terminal from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return Lowered(std::strerror(errno));
    }
    ::close(fd);
    return {};
}
#endif

std::string Latin1ToUtf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        // Each char16_t is encoded on its own. For example 'é' (0xE9) becomes 0xC3 (0xC0 | 3)
        // followed by 0xA9 (0x80 | 0x29).
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string PrintableLatin1(const std::u16string& text) {
    std::string out;
    for (const char16_t c : text) {
        // Covers C0 (below 0x20), DEL and C1. ESC (0x1B), for example, comes out as the four
        // characters \x1B.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
            out += escaped;
        } else if (c == u'\\') {
            out += "\\\\";
        } else {
            out += Latin1ToUtf8(std::u16string(1, c));
        }
    }
    return out;
}

std::string Hex(std::uint64_t value, int digits) {
    char buf[32];
    // Pads with zeros to at least `digits` digits: Hex(0x1A2B, 6) gives "0x001A2B". A wider value
    // prints all of its digits.
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

}  // namespace kestro::cli
