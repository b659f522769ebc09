// kestro-cli's command line: the input is split at zero bytes into arguments and parsed with
// the program's own options and commands, nothing run. A parse either chooses a command or
// ends with --help/--version (exit code 0) or a usage error (exit code 2); nothing is thrown.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "cli/CliCommandLine.h"
#include "cli/ExitCodes.h"

namespace {

// Swallows the help texts and messages.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"kestro-cli"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) {
        args.push_back(current);
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    NullBuffer nothing;
    std::ostream out(&nothing);
    kestro::cli::CliCommandLine commandLine;
    int exitCode = -1;
    const bool run =
        commandLine.Parse(static_cast<int>(argv.size()), argv.data(), out, out, exitCode);
    if (run) {
        FUZZ_CHECK(exitCode == 0);
        FUZZ_CHECK(commandLine.waitS >= 0 && commandLine.waitS <= 86400);
        FUZZ_CHECK(commandLine.g.port >= 1 && commandLine.g.port <= 65535);
        FUZZ_CHECK(!(commandLine.g.quiet && commandLine.g.verbose));
    } else {
        FUZZ_CHECK(exitCode == 0 || exitCode == kestro::cli::EXIT_USAGE);
    }
    return 0;
}
