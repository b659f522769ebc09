// kestro-cli built without picture conversion (no Qt): logo convert and a picture given as a
// logo say that conversion is not available; logo files of the device's format work as
// before.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../support/TempDir.h"
#include "CliProcess.h"

namespace kestro::test {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* NOT_AVAILABLE = "picture conversion is not available in this build";

std::string Describe(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

TEST(LogoCliNoPictures, ConversionIsNotAvailableAndLogoFilesWork) {
    TempDir dir;
    const auto home = dir / "home";
    const std::string picture = (dir / "photo.png").string();
    // The start of a PNG file is enough: nothing decodes it here.
    WriteBytes(picture, Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13});

    const RunResult convert =
        RunCli({"logo", "convert", picture, "--size", "big", "-o", (dir / "o.bmp").string()}, home);
    EXPECT_EQ(convert.exitCode, 2) << Describe(convert);
    EXPECT_NE(convert.err.find(NOT_AVAILABLE), std::string::npos) << convert.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "o.bmp"));

    const RunResult asLogo =
        RunCli({"config", "new", "-o", (dir / "a.elg").string(), "--big-logo", picture}, home);
    EXPECT_EQ(asLogo.exitCode, 5) << Describe(asLogo);
    EXPECT_NE(asLogo.err.find(picture + ": file format error for big logo"), std::string::npos)
        << asLogo.err;
    EXPECT_NE(asLogo.err.find(NOT_AVAILABLE), std::string::npos) << asLogo.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "a.elg"));

    // A logo file of the device's format is taken byte for byte.
    Bytes logo(28872);
    std::mt19937 random(7);
    for (auto& c : logo) {
        c = static_cast<unsigned char>(random());
    }
    logo[18] = 120;
    logo[19] = logo[20] = logo[21] = 0;
    WriteBytes((dir / "big.bmp").string(), logo);
    const RunResult exact = RunCli(
        {"config", "new", "-o", (dir / "a.elg").string(), "--big-logo", (dir / "big.bmp").string()},
        home);
    ASSERT_EQ(exact.exitCode, 0) << Describe(exact);
    EXPECT_EQ(exact.err.find("converted"), std::string::npos) << exact.err;
    const Bytes elg = ReadBytes((dir / "a.elg").string());
    ASSERT_EQ(elg.size(), 41780u);
    EXPECT_EQ(Bytes(elg.begin() + 36, elg.begin() + 36 + 28872), logo);
}

}  // namespace
}  // namespace kestro::test
