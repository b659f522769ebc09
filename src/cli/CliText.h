#pragma once
// Small text helpers of kestro-cli.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestro::cli {

// Why a file cannot be opened for reading: "no such file or directory", "is a folder", "is not
// a regular file", or the system's words for the open's failure; empty when it can be opened.
std::string FileProblem(const std::filesystem::path& path);

// Latin-1 characters (each one byte, as the owner text stores them) to UTF-8.
std::string Latin1ToUtf8(const std::u16string& text);

// Latin-1 characters to UTF-8 for a terminal: the control characters (C0, DEL and C1, ESC among
// them) as \xNN and the backslash as \\, so a text read from a file cannot drive the terminal.
std::string PrintableLatin1(const std::u16string& text);

// "0x" and `digits` upper-case hexadecimal digits.
std::string Hex(std::uint64_t value, int digits);

}  // namespace kestro::cli
