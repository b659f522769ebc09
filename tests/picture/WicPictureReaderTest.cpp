// The Windows Imaging Component reader: PNG and BMP files decoded to upright RGBA, files that
// are no picture or declare too many pixels refused with the path in the message, the stored
// logos (16-bit 5-6-5 bitmaps with their masks in a 56-byte header) decoded with their colours.

#include <windows.h>
// After windows.h.
#include <objbase.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/ByteOrder.h"
#include "picture/Masked16Bitmap.h"
#include "picture/WicPictureReader.h"

namespace kestro::picture {
namespace {

// 2 × 2 RGBA: red, green / blue, white at half opacity.
constexpr std::array<std::uint8_t, 76> kPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d,
    0x24, 0x00, 0x00, 0x00, 0x13, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
    0x1f, 0x0c, 0x81, 0x34, 0x08, 0x34, 0x00, 0x00, 0x49, 0x49, 0x09, 0x78, 0x28, 0xa0, 0xdb, 0x77,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

using Rgba = std::array<std::uint8_t, 4>;

// Pixels are 4 bytes each with unpadded rows. In a 2-wide image, (1, 1) starts at (1 × 2 + 1) × 4
// = 12.
Rgba Pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

// A 24-bit bitmap file, rows stored bottom-up; `rows` from the top, as RGB triples.
std::vector<std::uint8_t> Bitmap24(std::int32_t width, std::int32_t height,
                                   const std::vector<std::vector<Rgba>>& rows) {
    // Bitmap rows are padded to a multiple of 4 bytes: a width of 3 gives 9 bytes, rounded up to
    // 12.
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    // With no rows the file is the header alone, while the declared width and height stay as
    // given.
    const std::size_t pixelBytes = rows.empty() ? 0 : stride * rows.size();
    // The pixels start at 54, after the 14-byte file header and the 40-byte information header.
    std::vector<std::uint8_t> file(54 + pixelBytes, 0);
    file[0] = 'B';
    file[1] = 'M';
    PutLe32(&file[2], static_cast<std::uint32_t>(file.size()));
    PutLe32(&file[10], 54);
    PutLe32(&file[14], 40);
    PutLe32(&file[18], static_cast<std::uint32_t>(width));
    PutLe32(&file[22], static_cast<std::uint32_t>(height));
    PutLe16(&file[26], 1);
    PutLe16(&file[28], 24);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Storage is bottom-up, so the top row r goes to slot rows.size() − 1 − r; with 2 rows,
        // row 0 starts at 54 + stride.
        std::uint8_t* p = &file[54 + (rows.size() - 1 - r) * stride];
        // Each pixel is written as blue, green, red, and the alpha in Rgba is dropped.
        for (const Rgba& c : rows[r]) {
            *p++ = c[2];
            *p++ = c[1];
            *p++ = c[0];
        }
    }
    return file;
}

class WicPictureReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test initialises COM in an apartment-threaded mode and undoes it in TearDown, so
        // these calls stay paired per test.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep each test's folder separate from the others and from
        // other runs.
        m_dir =
            std::filesystem::temp_directory_path() / (std::string("kestro-wic-") + info->name() +
                                                      "-" + std::to_string(GetCurrentProcessId()));
        // Anything left by an earlier run with the same name is cleared first.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(m_dir);
        CoUninitialize();
    }
    std::filesystem::path Write(const std::filesystem::path& name,
                                std::span<const std::uint8_t> bytes) {
        const std::filesystem::path path = m_dir / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::filesystem::path m_dir;
    WicPictureReader m_reader;
};

TEST_F(WicPictureReaderTest, DecodesAPngWithItsTransparency) {
    // The name mixes Latin and CJK characters, so the file only opens if the wide path reaches the
    // file system intact.
    const PictureRead read = m_reader.ReadFile(Write(L"klein-小.png", kPng));
    ASSERT_EQ(read.error, "");
    EXPECT_TRUE(read.isPicture);
    ASSERT_EQ(read.image.width, 2u);
    ASSERT_EQ(read.image.height, 2u);
    EXPECT_EQ(Pixel(read.image, 0, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(Pixel(read.image, 1, 0), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(Pixel(read.image, 0, 1), (Rgba{0, 0, 255, 255}));
    // Colour stays at full value with alpha 128, so the image is not premultiplied.
    EXPECT_EQ(Pixel(read.image, 1, 1), (Rgba{255, 255, 255, 128}));
}

TEST_F(WicPictureReaderTest, DecodesABitmapUpright) {
    const std::vector<std::vector<Rgba>> rows = {
        {{10, 20, 30, 255}, {40, 50, 60, 255}, {70, 80, 90, 255}},
        {{100, 110, 120, 255}, {130, 140, 150, 255}, {160, 170, 180, 255}},
    };
    // Bitmap24 stores the rows bottom-up, so matching rows[y] at y shows the reader turned them
    // upright.
    const PictureRead read = m_reader.ReadFile(Write("rows.bmp", Bitmap24(3, 2, rows)));
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.image.width, 3u);
    ASSERT_EQ(read.image.height, 2u);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) {
            EXPECT_EQ(Pixel(read.image, x, y), rows[y][x]) << x << "," << y;
        }
    }
}

TEST_F(WicPictureReaderTest, RefusesAFileThatIsNoPicture) {
    const std::string text = "owner@example.org\n";
    const std::filesystem::path path = Write(
        "notes.png", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const PictureRead read = m_reader.ReadFile(path);
    EXPECT_TRUE(read.image.IsNull());
    EXPECT_FALSE(read.isPicture);
    EXPECT_EQ(read.reason, "not a picture in a format this program reads");
    const std::u8string shown = path.u8string();
    // The error is the UTF-8 form of the path, then ": " and the reason.
    EXPECT_EQ(read.error, std::string(shown.begin(), shown.end()) + ": " + read.reason);
}

TEST_F(WicPictureReaderTest, RefusesAMissingFileAndAFolder) {
    PictureRead read = m_reader.ReadFile(m_dir / "missing.png");
    EXPECT_TRUE(read.image.IsNull());
    // Only the start is fixed; the rest is the system's text for the failure.
    EXPECT_EQ(read.reason.rfind("cannot be opened", 0), 0u) << read.reason;
    read = m_reader.ReadFile(m_dir);
    EXPECT_TRUE(read.image.IsNull());
    EXPECT_EQ(read.reason, "cannot be opened: not a regular file");
}

TEST_F(WicPictureReaderTest, RefusesAHugeDeclaredSizeBeforeDecoding) {
    // 10000 × 10000 pixels declared, none stored: only the header is there to read.
    const PictureRead read = m_reader.ReadFile(Write("huge.bmp", Bitmap24(10000, 10000, {})));
    EXPECT_TRUE(read.image.IsNull());
    // The format is recognised, but 10000 × 10000 is 100 million pixels, over the limit, so no
    // image is returned.
    EXPECT_TRUE(read.isPicture);
    EXPECT_EQ(read.reason,
              "declares 10000 × 10000 pixels; pictures of more than 64 million pixels are not "
              "read");
}

// An 80 × 80 logo in four quarters: red, green / blue, white, written here byte by byte in the
// layout of a stored logo, apart from the product's own logo writer: a 14-byte file header
// (pixels at 70), a 56-byte information header (positive height: the bottom row first; 16
// bits; compression 3 with the masks F800, 07E0, 001F, 0), the rows, 2 zero bytes.
std::vector<std::uint8_t> QuarterLogo() {
    constexpr std::uint32_t side = 80;
    // 70 + 80 × 80 × 2 + 2 gives 12872 bytes.
    std::vector<std::uint8_t> file(70 + side * side * 2 + 2, 0);
    // Values are written little-endian, the low byte first.
    auto put16 = [&file](std::size_t at, std::uint32_t v) {
        file[at] = static_cast<std::uint8_t>(v);
        file[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // The low 16 bits go first, then the high 16.
    auto put32 = [&put16](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<std::uint32_t>(file.size()));
    put32(10, 70);
    put32(14, 56);
    put32(18, side);
    put32(22, side);
    put16(26, 1);
    put16(28, 16);
    put32(30, 3);
    put32(34, side * side * 2);
    put32(38, 2835);
    put32(42, 2835);
    put32(54, 0xF800);
    put32(58, 0x07E0);
    put32(62, 0x001F);
    for (std::uint32_t y = 0; y < side; ++y) {
        // Bottom-up: the top row y 0 is stored at 70 + 79 × 160 = 12710.
        const std::size_t row = 70 + std::size_t{side - 1 - y} * side * 2;
        for (std::uint32_t x = 0; x < side; ++x) {
            put16(row + std::size_t{x} * 2,
                  y < 40 ? (x < 40 ? 0xF800 : 0x07E0) : (x < 40 ? 0x001F : 0xFFFF));
        }
    }
    return file;
}

TEST_F(WicPictureReaderTest, DecodesAStoredLogoWithItsColours) {
    const std::vector<std::uint8_t> logo = QuarterLogo();
    ASSERT_FALSE(logo.empty());
    const RgbaImage image = m_reader.DecodeLogo(logo);
    ASSERT_EQ(image.width, 80u);
    ASSERT_EQ(image.height, 80u);
    EXPECT_EQ(Pixel(image, 0, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(Pixel(image, 79, 0), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(Pixel(image, 0, 79), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(Pixel(image, 79, 79), (Rgba{255, 255, 255, 255}));
    // 39 and 40 are the last and first pixels on either side of the quarter boundaries.
    EXPECT_EQ(Pixel(image, 39, 39), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(Pixel(image, 40, 40), (Rgba{255, 255, 255, 255}));
    // The logo's bytes as a file read the same.
    const PictureRead read = m_reader.ReadFile(Write("logo.bmp", logo));
    ASSERT_EQ(read.error, "");
    // Reading the bytes as a file gives the same image as decoding them from memory.
    EXPECT_EQ(read.image, image);
}

TEST_F(WicPictureReaderTest, DecodesTheLogoLayoutByHand) {
    const std::vector<std::uint8_t> logo = QuarterLogo();
    const RgbaImage image = DecodeMasked16Bitmap(logo);
    ASSERT_EQ(image.width, 80u);
    ASSERT_EQ(image.height, 80u);
    EXPECT_EQ(Pixel(image, 0, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(Pixel(image, 79, 0), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(Pixel(image, 0, 79), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(Pixel(image, 79, 79), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(Pixel(image, 39, 39), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(Pixel(image, 40, 39), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(Pixel(image, 39, 40), (Rgba{0, 0, 255, 255}));
    // Cut short: the rows are not all there.
    const std::vector<std::uint8_t> cut(logo.begin(), logo.end() - 200);
    EXPECT_TRUE(DecodeMasked16Bitmap(cut).IsNull());
    // Another layout is not taken.
    EXPECT_TRUE(
        DecodeMasked16Bitmap(
            Bitmap24(2, 2, {{{0, 0, 0, 255}, {0, 0, 0, 255}}, {{0, 0, 0, 255}, {0, 0, 0, 255}}}))
            .IsNull());
}

TEST_F(WicPictureReaderTest, DecodesNothingFromAnEmptyArea) {
    // The zeros are as long as a logo, but with no header in them they decode to nothing.
    const std::vector<std::uint8_t> zeros(12872, 0);
    EXPECT_TRUE(m_reader.DecodeLogo(zeros).IsNull());
}

TEST_F(WicPictureReaderTest, NamesThePatternsOfTheFileDialog) {
    // Each pattern is found as a substring, whatever the separator is.
    const std::string patterns = m_reader.Patterns();
    EXPECT_NE(patterns.find("*.bmp"), std::string::npos);
    EXPECT_NE(patterns.find("*.png"), std::string::npos);
    EXPECT_NE(patterns.find("*.jpg"), std::string::npos);
}

}  // namespace
}  // namespace kestro::picture
