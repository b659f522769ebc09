// The emulated device's command line: the input is split at zero bytes into arguments.
// A parse either succeeds with valid options or fails with a message naming what is wrong.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "devsim/CommandLine.h"

using namespace kestro::devsim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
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
    const ParseResult r = ParseCommandLine(args);
    FUZZ_CHECK(r.ok == r.error.empty());
    if (r.ok) {
        FUZZ_CHECK(ValidateOptions(r.config.options).empty());
    }
    return 0;
}
