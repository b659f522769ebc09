// kestro-cli's logos from pictures, the program run as a process: logo convert with its
// options, bad pictures and bad options refused with nothing written, and write and config new
// converting a picture given as a logo (and saying so). The expected files come from the
// converter itself through the picture library, which the program uses alike.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/PictureFiles.h"
#include "../support/TempDir.h"
#include "CliProcess.h"
#include "common/ByteOrder.h"
#include "eximage/ExImage.h"
#include "eximage/LogoFile.h"
#include "picture/PictureReader.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

std::string Describe(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// A picture with flat colours, a gradient and a transparent corner.
QImage TestPicture(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            QColor c;
            if (y < h / 3) {
                c = x < w / 2 ? QColor(255, 0, 0) : QColor(0, 0, 255);
            } else if (y < 2 * h / 3) {
                c = QColor(x * 255 / w, 128, 255 - y * 255 / h);
            } else {
                c = x < w / 2 ? QColor(0, 255, 0) : QColor(0, 0, 0, 0);
            }
            image.setPixelColor(x, y, c);
        }
    }
    return image;
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

Bytes Expected(const std::string& path, std::uint32_t side, const LogoConvertOptions& o) {
    const picture::LogoResult r = picture::ConvertPictureFile(Q(path), side, o);
    return Bytes(r.file.begin(), r.file.end());
}

class LogoCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        photoPng = Path("photo.png");
        ASSERT_TRUE(TestPicture(300, 200).save(Q(photoPng), "PNG"));
        photoJpg = Path("photo.jpg");
        ASSERT_TRUE(TestPicture(160, 240)
                        .convertToFormat(QImage::Format_RGB32)
                        .save(Q(photoJpg), "JPEG", 95));
    }
    RunResult Cli(const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return RunCli(args, dir / "home", limit);
    }
    std::string Path(const std::string& name) const { return (dir / name).string(); }

    TempDir dir;
    std::string photoPng;
    std::string photoJpg;
};

TEST_F(LogoCliTest, ConvertWritesTheConvertersFile) {
    struct Row {
        std::vector<std::string> options;
        std::uint32_t side;
        LogoConvertOptions expected;
    };
    const Row rows[] = {
        {{"--size", "big"}, 120, {}},
        {{"--size", "small"}, 80, {}},
        {{"--size", "big", "--fit", "cover", "--background", "black", "--dither", "none"},
         120,
         {LogoFit::Cover, 0x000000, LogoDither::None}},
        {{"--size", "small", "--fit", "stretch", "--background", "#102030"},
         80,
         {LogoFit::Stretch, 0x102030, LogoDither::FloydSteinberg}},
        {{"--size", "big", "--background", "00ff80", "--dither", "fs"},
         120,
         {LogoFit::Contain, 0x00FF80, LogoDither::FloydSteinberg}},
    };
    for (const std::string& input : {photoPng, photoJpg}) {
        for (const Row& row : rows) {
            std::vector<std::string> args = {"logo", "convert", input, "-o", Path("out.bmp")};
            args.insert(args.end(), row.options.begin(), row.options.end());
            const RunResult r = Cli(args);
            ASSERT_EQ(r.exitCode, 0) << Describe(r);
            EXPECT_NE(r.out.find(Path("out.bmp") + " written (" +
                                 std::to_string(row.side == 120 ? 28872 : 12872) + " bytes)"),
                      std::string::npos)
                << r.out;
            const Bytes written = ReadBytes(Path("out.bmp"));
            ASSERT_EQ(written.size(), row.side == 120 ? BIG_LOGO_SIZE : SMALL_LOGO_SIZE);
            EXPECT_EQ(written, Expected(input, row.side, row.expected)) << r.out;
            EXPECT_TRUE(CheckLogoFile(Path("out.bmp"), written.size(), row.side));
        }
    }
    // The options change the result: cover has no white bars, contain has.
    ASSERT_EQ(
        Cli({"logo", "convert", photoPng, "--size", "big", "-o", Path("contain.bmp")}).exitCode, 0);
    ASSERT_EQ(Cli({"logo", "convert", photoPng, "--size", "big", "--fit", "cover", "-o",
                   Path("cover.bmp")})
                  .exitCode,
              0);
    // Top row (stored last): background above a 3:2 picture with contain, red with cover.
    auto topLeft = [](const Bytes& b) { return GetLe16(b.data() + 70 + 119 * 240); };
    EXPECT_EQ(topLeft(ReadBytes(Path("contain.bmp"))), 0xFFFF);
    EXPECT_EQ(topLeft(ReadBytes(Path("cover.bmp"))), 0xF800);
}

// --json with an output name that is not UTF-8 (Latin-1 here): valid JSON, U+FFFD for the bad
// bytes, and the logo written under the name given; -o - puts the logo itself on standard
// output.
TEST_F(LogoCliTest, ConvertJsonWithNamesThatAreNotUtf8AndToStandardOutput) {
    const RunResult r = Cli(
        {"--json", "logo", "convert", photoPng, "--size", "small", "-o", Path("\xE9t\xE9.bmp")});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
    EXPECT_EQ(j.at("output").get<std::string>().substr(Path("").size()),
              "\xEF\xBF\xBDt\xEF\xBF\xBD.bmp");
    EXPECT_EQ(ReadBytes(Path("\xE9t\xE9.bmp")), Expected(photoPng, 80, {}));

    const RunResult out = Cli({"logo", "convert", photoPng, "--size", "small", "-o", "-"});
    ASSERT_EQ(out.exitCode, 0) << Describe(out);
    EXPECT_EQ(Bytes(out.out.begin(), out.out.end()), Expected(photoPng, 80, {}));
    EXPECT_EQ(Cli({"--json", "logo", "convert", photoPng, "--size", "small", "-o", "-"}).exitCode,
              2);
}

TEST_F(LogoCliTest, ConvertAppliesTheOrientationTag) {
    QImage stored(64, 32, QImage::Format_RGB32);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            stored.setPixelColor(x, y, x < 32 ? QColor(255, 0, 0) : QColor(0, 0, 255));
        }
    }
    QFile f(Q(Path("turned.jpg")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(JpegWithOrientation(stored, 6));
    f.close();
    const RunResult r =
        Cli({"logo", "convert", Path("turned.jpg"), "--size", "big", "-o", Path("out.bmp")});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    const Bytes b = ReadBytes(Path("out.bmp"));
    ASSERT_EQ(b.size(), BIG_LOGO_SIZE);
    // Turned upright: 60 × 120, red above blue, white bars left and right.
    auto at = [&b](int x, int y) { return GetLe16(b.data() + 70 + ((119 - y) * 120 + x) * 2); };
    EXPECT_EQ(at(5, 60), 0xFFFF);
    EXPECT_GE(at(60, 20) >> 11, 28);
    EXPECT_LE(at(60, 20) & 31, 3);
    EXPECT_LE(at(60, 100) >> 11, 3);
    EXPECT_GE(at(60, 100) & 31, 28);
}

TEST_F(LogoCliTest, BadPicturesAreExitFiveAndNothingIsWritten) {
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        TestPicture(400, 400).save(&buffer, "PNG");
    }
    const struct {
        const char* name;
        QByteArray content;  // null: no file
        std::string reason;
    } rows[] = {
        {"text.png", QByteArray("just text\n"), "not a picture in a format this program reads"},
        {"truncated.png", png.left(png.size() / 2), "could not be decoded"},
        {"huge.png", PngDeclaring(30000, 30000),
         "declares 30000 \u00D7 30000 pixels; pictures of more than 64 million pixels are not "
         "read"},
        {"missing.png", QByteArray(), "cannot be opened: No such file or directory"},
    };
    const Bytes previous(100, 0x42);
    WriteBytes(Path("previous.bmp"), previous);
    for (const auto& row : rows) {
        const std::string input = Path(row.name);
        if (!row.content.isNull()) {
            QFile f(Q(input));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(row.content);
        }
        for (const std::string& out : {Path("new.bmp"), Path("previous.bmp")}) {
            const RunResult r = Cli({"logo", "convert", input, "--size", "big", "-o", out}, 20s);
            std::printf("  %-14s refused in %.3f s (process start included)\n", row.name,
                        r.seconds);
            EXPECT_EQ(r.exitCode, 5) << Describe(r);
            EXPECT_NE(r.err.find("kestro-cli: " + input + ": " + row.reason), std::string::npos)
                << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(Path("new.bmp")));
        EXPECT_EQ(ReadBytes(Path("previous.bmp")), previous);
        // Given as a logo, the same file is refused with the check's reason and the picture's.
        const RunResult r = Cli({"config", "new", "-o", Path("a.elg"), "--big-logo", input});
        EXPECT_EQ(r.exitCode, 5) << Describe(r);
        EXPECT_NE(r.err.find(input + ": file format error for big logo"), std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(Path("a.elg")));
    }
}

TEST_F(LogoCliTest, BadOptionsAreExitTwo) {
    const std::vector<std::vector<std::string>> rows = {
        {"--size", "medium"},
        {"--size", "big", "--fit", "zoom"},
        {"--size", "big", "--dither", "ordered"},
        {"--size", "big", "--background", "pink"},
        {"--size", "big", "--background", "#12345"},
        {},  // no --size
    };
    for (const auto& options : rows) {
        std::vector<std::string> args = {"logo", "convert", photoPng, "-o", Path("out.bmp")};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult r = Cli(args);
        EXPECT_EQ(r.exitCode, 2) << Describe(r);
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(Cli({"logo", "convert", photoPng, "--size", "big"}).exitCode, 2);  // no -o
    EXPECT_EQ(Cli({"logo", "convert", "--size", "big", "-o", Path("out.bmp")}).exitCode, 2);
    EXPECT_FALSE(std::filesystem::exists(Path("out.bmp")));
}

TEST_F(LogoCliTest, ConfigNewConvertsPicturesAndSaysSo) {
    // An exact logo file (the converter's own output) is taken byte for byte, silently.
    ASSERT_EQ(
        Cli({"logo", "convert", photoJpg, "--size", "small", "-o", Path("small.bmp")}).exitCode, 0);
    const RunResult r = Cli({"config", "new", "-o", Path("a.elg"), "--big-logo", photoPng,
                             "--small-logo", Path("small.bmp")});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.err.find("kestro-cli: " + photoPng +
                         ": converted to a 120\u00D7120 RGB565 logo (fit contain, background "
                         "#FFFFFF, dither fs)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("small.bmp"), std::string::npos) << r.err;
    const Bytes elg = ReadBytes(Path("a.elg"));
    ASSERT_EQ(elg.size(), CONFIG_SIZE);
    EXPECT_EQ(
        Bytes(elg.begin() + CONFIG_OFF_BIG_LOGO, elg.begin() + CONFIG_OFF_BIG_LOGO + BIG_LOGO_SIZE),
        Expected(photoPng, 120, {}));
    EXPECT_EQ(Bytes(elg.begin() + CONFIG_OFF_SMALL_LOGO, elg.end()), ReadBytes(Path("small.bmp")));

    // -q keeps it quiet.
    const RunResult quiet =
        Cli({"-q", "config", "new", "-o", Path("b.elg"), "--small-logo", photoPng});
    ASSERT_EQ(quiet.exitCode, 0) << Describe(quiet);
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    const Bytes b = ReadBytes(Path("b.elg"));
    EXPECT_EQ(Bytes(b.begin() + CONFIG_OFF_SMALL_LOGO, b.end()), Expected(photoPng, 80, {}));
}

// write converts a picture given as a logo, says so, and only then looks for the device (none
// here: exit 3 after a short wait); a picture that does not convert ends it before, with exit 5.
// The block it builds is the one config new builds from the same options (ConfigFromSettings
// for both; the written bytes are compared above). A full write is left to the write tests of
// kestro-cli.
TEST_F(LogoCliTest, WriteConvertsPicturesAndSaysSo) {
    const RunResult r = Cli({"--link", "socket", "--port", "1", "write", "--wait", "0.01", "--text",
                             "pic", "--big-logo", photoPng, "--small-logo", photoJpg});
    EXPECT_EQ(r.exitCode, 3) << Describe(r);
    const std::size_t big =
        r.err.find("kestro-cli: " + photoPng + ": converted to a 120\u00D7120 RGB565 logo");
    const std::size_t small =
        r.err.find("kestro-cli: " + photoJpg + ": converted to a 80\u00D780 RGB565 logo");
    ASSERT_NE(big, std::string::npos) << r.err;
    ASSERT_NE(small, std::string::npos) << r.err;
    EXPECT_LT(big, small);

    WriteBytes(Path("text.png"), Bytes{'n', 'o', '\n'});
    const RunResult bad = Cli({"--link", "socket", "--port", "1", "write", "--wait", "0.01",
                               "--big-logo", Path("text.png")});
    EXPECT_EQ(bad.exitCode, 5) << Describe(bad);
    EXPECT_NE(bad.err.find(Path("text.png") + ": file format error for big logo"),
              std::string::npos)
        << bad.err;
}

}  // namespace
}  // namespace kestro::test
