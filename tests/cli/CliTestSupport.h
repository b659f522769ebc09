#pragma once
// The fixture of the kestro-cli tests: a scratch folder with two logo files as the dialog
// accepts them, and kestro-cli run with a home of its own in that folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../support/TempDir.h"
#include "CliProcess.h"

namespace kestro::test {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t BLOCK_SIZE = 41800;
constexpr std::size_t CONFIG_SIZE = 41780;

// A logo file as the dialog accepts it: exact length, width field at offset 18; the rest is
// noise, so that a logo put in the wrong place cannot go unseen.
inline Bytes MakeLogo(std::uint32_t side, std::size_t length, unsigned seed) {
    Bytes b(length);
    std::mt19937 random(seed);
    for (auto& c : b) {
        c = static_cast<unsigned char>(random());
    }
    b[0] = 'B';
    b[1] = 'M';
    for (int i = 0; i < 4; ++i) {
        b[18 + i] = static_cast<unsigned char>(side >> (8 * i));
    }
    return b;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        big = (dir / "big.bmp").string();
        small = (dir / "small.bmp").string();
        WriteBytes(big, MakeLogo(120, 28872, 1));
        WriteBytes(small, MakeLogo(80, 12872, 2));
    }
    RunResult Cli(const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = std::chrono::seconds(60),
                  const Environment& env = {}) {
        return RunCli(args, dir / "home", limit, env);
    }
    std::string Path(const std::string& name) const { return (dir / name).string(); }

    TempDir dir;
    std::string big;
    std::string small;
};

inline std::string Describe(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

inline Bytes FirstBytes(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

}  // namespace kestro::test
