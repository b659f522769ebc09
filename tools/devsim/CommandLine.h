#pragma once
// The command line of kestro-devsim: every device option and fault as a flag.

#include <cstdint>
#include <string>
#include <vector>

#include "devsim/DeviceModel.h"

namespace kestro::devsim {

struct DevSimConfig {
    DeviceOptions options;
    DeviceFaults faults;
    std::uint16_t port = 8987;
    std::string storageFile;  // empty: the storage lives only as long as the program
    bool verbose = false;
    bool help = false;
};

struct ParseResult {
    bool ok = false;
    std::string error;  // what is wrong, naming the flag; empty when ok
    DevSimConfig config;
};

// Parses the arguments (without the program name). Flags take their value as the next
// argument or after '='. The options are checked with ValidateOptions as well.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string UsageText();

}  // namespace kestro::devsim
