/*
 * Checks CheckLogoFile against files made in a temporary folder. Each LogoCase writes a file, a
 * folder, a fifo or nothing at the path, and gives the length, side and verdict expected. Bmp
 * fills its bytes with 0x5A and sets only the signature, width and height, so the cases show that
 * a file is accepted by its exact length and its width alone, whatever its signature, height or
 * the sign of its height.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>

#include "common/ByteOrder.h"
#include "eximage/ExImage.h"
#include "eximage/LogoFile.h"
#include "support/TempDir.h"

using namespace kestro;
using kestro::test::TempDir;
using kestro::test::WriteBytes;

namespace {

std::vector<unsigned char> Bmp(std::size_t length, std::uint32_t width, std::int32_t height,
                               bool signature = true) {
    std::vector<unsigned char> v(length, 0x5A);
    // The height field ends at byte 26, so a shorter buffer keeps only its filler bytes.
    if (length >= 26) {
        if (signature) {
            v[0] = 'B';
            v[1] = 'M';
        }
        PutLe32(v.data() + 18, width);
        // A negative height is stored as its two's-complement bits, the way a top-down bitmap
        // marks it.
        PutLe32(v.data() + 22, static_cast<std::uint32_t>(height));
    }
    return v;
}

struct LogoCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::uint64_t length;
    std::uint32_t side;
    bool accepted;
};

// Lets gtest print a failing case by its name rather than its raw bytes.
inline void PrintTo(const LogoCase& c, std::ostream* os) { *os << c.name; }


auto File(std::vector<unsigned char> bytes) {
    // The bytes are captured by value, so each case keeps its own copy.
    return [bytes](const std::filesystem::path& p) { WriteBytes(p, bytes); };
}

}  // namespace

class LogoCheck : public ::testing::TestWithParam<LogoCase> {};

TEST_P(LogoCheck, AcceptsByLengthAndWidthOnly) {
    TempDir dir;
    auto path = dir / "logo.bmp";
    GetParam().make(path);
    // The five-second bound makes a check that blocks, as reading the fifo could, fail instead of
    // passing late.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckLogoFile(path, GetParam().length, GetParam().side), GetParam().accepted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The generator makes each case's name the test's suffix, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Files, LogoCheck,
    ::testing::Values(
        LogoCase{"SmallExact", File(Bmp(12872, 80, 80)), SMALL_LOGO_SIZE, 80, true},
        LogoCase{"SmallOneShort", File(Bmp(12871, 80, 80)), SMALL_LOGO_SIZE, 80, false},
        LogoCase{"SmallOneLong", File(Bmp(12873, 80, 80)), SMALL_LOGO_SIZE, 80, false},
        LogoCase{"Height40", File(Bmp(12872, 80, 40)), SMALL_LOGO_SIZE, 80, true},
        LogoCase{"TopDownMinus80", File(Bmp(12872, 80, -80)), SMALL_LOGO_SIZE, 80, true},
        LogoCase{"NoBmSignature", File(Bmp(12872, 80, 80, false)), SMALL_LOGO_SIZE, 80, true},
        LogoCase{"WrongWidth", File(Bmp(12872, 81, 80)), SMALL_LOGO_SIZE, 80, false},
        LogoCase{"BigExact", File(Bmp(28872, 120, 120)), BIG_LOGO_SIZE, 120, true},
        LogoCase{"BigOfferedAsSmall", File(Bmp(28872, 120, 120)), SMALL_LOGO_SIZE, 80, false},
        LogoCase{"SmallOfferedAsBig", File(Bmp(12872, 80, 80)), BIG_LOGO_SIZE, 120, false},
        LogoCase{"ShorterThanHeader", File(Bmp(70, 80, 80)), 70, 80, false},
        LogoCase{"Missing", [](auto) {}, SMALL_LOGO_SIZE, 80, false},
        LogoCase{"Directory", [](auto p) { std::filesystem::create_directory(p); },
                 SMALL_LOGO_SIZE, 80, false}
#ifndef _WIN32
        ,
        LogoCase{"Fifo", [](auto p) { ::mkfifo(p.c_str(), 0600); }, SMALL_LOGO_SIZE, 80,
                 false}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });
