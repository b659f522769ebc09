#pragma once
// Command-line texts as UTF-8 on every platform. On Windows argv comes in the ANSI code page,
// which cannot hold every name; the arguments are taken from the wide command line there, and
// the console is switched to UTF-8 output until the program exits. Paths made from these texts go
// through PathFromUtf8, so that Windows gets them in UTF-16.

#include <filesystem>
#include <string>
#include <vector>

namespace kestro {

// The arguments after the program name, in UTF-8.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// A file-system path from UTF-8 text, and the text of a path in UTF-8.
std::filesystem::path PathFromUtf8(const std::string& text);
std::string PathToUtf8(const std::filesystem::path& path);

}  // namespace kestro
