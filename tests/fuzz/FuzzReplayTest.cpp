// Every saved input of every fuzz target, run through the target's entry point: the seeds the
// fuzzers start from and the inputs that once made a target fail (kept after the fix). An
// input that fails again stops the program with the target's message or a sanitizer report.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ReplayTargets.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

class FuzzReplay : public ::testing::TestWithParam<ReplayTarget> {};

TEST_P(FuzzReplay, SavedInputsPass) {
    const ReplayTarget& target = GetParam();
    int inputs = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path folder = fs::path(KESTRO_FUZZ_FOLDER) / kind / target.name;
        if (!fs::is_directory(folder)) {
            continue;
        }
        for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
            if (!e.is_regular_file()) {
                continue;
            }
            SCOPED_TRACE(e.path().string());
            const std::vector<std::uint8_t> bytes = ReadAll(e.path());
            EXPECT_EQ(target.run(bytes.data(), bytes.size()), 0);
            ++inputs;
        }
    }
    // Every target has its seeds; a folder that went missing must not pass unnoticed.
    EXPECT_GT(inputs, 0) << "no saved inputs for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(REPLAY_TARGETS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
