#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "common/ByteOrder.h"
#include "eximage/ExImage.h"
#include "eximage/LogoConvert.h"
#include "eximage/LogoFile.h"
#include "support/TempDir.h"

using namespace kestro;

namespace {

struct Rgba {
    std::uint8_t r, g, b, a;
};

// A picture filled from `pixel(x, y)`, y from the top; rows `pad` bytes longer than needed.
struct Picture {
    std::vector<std::uint8_t> bytes;
    RgbaPicture view;

    Picture(std::uint32_t w, std::uint32_t h, const std::function<Rgba(int, int)>& pixel,
            std::size_t pad = 0) {
        const std::size_t stride = w * 4 + pad;
        bytes.assign(stride * h, 0xCD);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const Rgba c = pixel(int(x), int(y));
                std::uint8_t* p = bytes.data() + y * stride + x * 4;
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
                p[3] = c.a;
            }
        }
        view = RgbaPicture{bytes, w, h, stride};
    }
};

Picture Flat(std::uint32_t w, std::uint32_t h, Rgba c, std::size_t pad = 0) {
    return Picture(
        w, h, [c](int, int) { return c; }, pad);
}

LogoConvertOptions Opts(LogoFit fit, LogoDither dither = LogoDither::FloydSteinberg,
                        std::uint32_t background = 0xFFFFFF) {
    LogoConvertOptions o;
    o.fit = fit;
    o.dither = dither;
    o.background = background;
    return o;
}

// The pixel at (x, y) from the top, read back out of a logo file (rows stored bottom-up).
std::uint16_t FilePixel(const std::vector<std::uint8_t>& file, std::uint32_t side, int x, int y) {
    const std::size_t row = side - 1 - static_cast<std::size_t>(y);
    return GetLe16(file.data() + 70 + (row * side + static_cast<std::size_t>(x)) * 2);
}

// A 5-6-5 value back to 8-bit channels, the way bitmap readers widen them.
void Widen(std::uint16_t v, double out[3]) {
    out[0] = std::round(((v >> 11) & 31) * 255.0 / 31);
    out[1] = std::round(((v >> 5) & 63) * 255.0 / 63);
    out[2] = std::round((v & 31) * 255.0 / 31);
}

constexpr std::uint16_t RED = 0xF800, GREEN = 0x07E0, BLUE = 0x001F, WHITE = 0xFFFF, BLACK = 0;

}  // namespace

TEST(LogoConvert, FileLengthAndHeaderBytes) {
    struct Field {
        std::size_t offset;
        int size;  // 2 or 4 bytes, little-endian
        std::uint32_t big;
        std::uint32_t small;
    };
    const Field fields[] = {
        {0, 2, 0x4D42, 0x4D42},   // "BM"
        {2, 4, 28872, 12872},     // file size
        {6, 4, 0, 0},             // reserved
        {10, 4, 70, 70},          // pixel data offset
        {14, 4, 56, 56},          // information header size
        {18, 4, 120, 80},         // width
        {22, 4, 120, 80},         // height, positive: bottom-up
        {26, 2, 1, 1},            // planes
        {28, 2, 16, 16},          // bits per pixel
        {30, 4, 3, 3},            // bit fields
        {34, 4, 28800, 12800},    // image size
        {38, 4, 2835, 2835},      // pixels per metre, x
        {42, 4, 2835, 2835},      // pixels per metre, y
        {46, 4, 0, 0},            // colours used
        {50, 4, 0, 0},            // colours important
        {54, 4, 0xF800, 0xF800},  // red mask
        {58, 4, 0x07E0, 0x07E0},  // green mask
        {62, 4, 0x001F, 0x001F},  // blue mask
        {66, 4, 0, 0},            // alpha mask
    };
    const Picture pic = Flat(33, 17, {10, 200, 30, 255});
    test::TempDir dir;
    for (const bool big : {true, false}) {
        SCOPED_TRACE(big ? "big" : "small");
        const std::uint32_t side = big ? BIG_LOGO_SIDE : SMALL_LOGO_SIDE;
        const std::vector<std::uint8_t> file =
            ConvertPictureToLogo(pic.view, side, LogoConvertOptions{});
        ASSERT_EQ(file.size(), big ? BIG_LOGO_SIZE : SMALL_LOGO_SIZE);
        ASSERT_EQ(file.size(), LogoFileLength(side));
        for (const Field& f : fields) {
            const std::uint32_t got =
                f.size == 2 ? GetLe16(file.data() + f.offset) : GetLe32(file.data() + f.offset);
            EXPECT_EQ(got, big ? f.big : f.small) << "offset " << f.offset;
        }
        EXPECT_EQ(file[file.size() - 2], 0);
        EXPECT_EQ(file[file.size() - 1], 0);
        // The logo check takes it as the logo of its size and refuses it as the other.
        const auto path = dir / (big ? "big.bmp" : "small.bmp");
        test::WriteBytes(path, file);
        EXPECT_TRUE(CheckLogoFile(path, file.size(), side));
        EXPECT_FALSE(CheckLogoFile(path, big ? SMALL_LOGO_SIZE : BIG_LOGO_SIZE,
                                   big ? SMALL_LOGO_SIDE : BIG_LOGO_SIDE));
    }
}

TEST(LogoConvert, RowsAreStoredBottomUp) {
    // Top half red, bottom half blue: the first stored row is the bottom one.
    const Picture pic = Picture(120, 120, [](int, int y) {
        return y < 60 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
    });
    const auto file = ConvertPictureToLogo(pic.view, 120, Opts(LogoFit::Stretch));
    ASSERT_EQ(file.size(), BIG_LOGO_SIZE);
    EXPECT_EQ(GetLe16(file.data() + 70), BLUE);
    EXPECT_EQ(GetLe16(file.data() + 70 + 119 * 240 + 238), RED);
    EXPECT_EQ(FilePixel(file, 120, 0, 0), RED);
    EXPECT_EQ(FilePixel(file, 120, 119, 119), BLUE);
}

TEST(LogoConvert, ColoursThatRgb565HoldsComeOutExact) {
    struct Case {
        Rgba colour;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {{255, 0, 0, 255}, RED},  {{0, 255, 0, 255}, GREEN},
        {{0, 0, 255, 255}, BLUE}, {{255, 255, 255, 255}, WHITE},
        {{0, 0, 0, 255}, BLACK},  {{123, 130, 8, 255}, (15 << 11) | (32 << 5) | 1},
    };
    const std::uint32_t sizes[][2] = {{120, 120}, {1, 1}, {397, 211}, {7, 300}};
    for (const Case& c : cases) {
        for (const auto& size : sizes) {
            const Picture pic = Flat(size[0], size[1], c.colour);
            for (const LogoFit fit : {LogoFit::Contain, LogoFit::Cover, LogoFit::Stretch}) {
                for (const LogoDither dither : {LogoDither::FloydSteinberg, LogoDither::None}) {
                    const auto px = ConvertPictureTo565(pic.view, 80, Opts(fit, dither, 0));
                    ASSERT_EQ(px.size(), 80u * 80u);
                    // Contain leaves bars in the background (black here) on a picture that
                    // is not square; inside the picture every pixel is the exact colour.
                    int exact = 0;
                    for (std::uint16_t v : px) {
                        exact += v == c.expected;
                        if (v != c.expected) {
                            ASSERT_EQ(v, BLACK) << size[0] << "x" << size[1];
                        }
                    }
                    if (fit != LogoFit::Contain || size[0] == size[1]) {
                        EXPECT_EQ(exact, 80 * 80) << size[0] << "x" << size[1];
                    }
                }
            }
        }
    }
}

TEST(LogoConvert, ExactColourAmongDitheredPixelsTakesNoError) {
    // Every third column an exact colour (123, 130, 8); between them the same colour with green
    // off by up to 5, which dithers. The errors arriving at an exact pixel can add up to more
    // than half a green step (the steps are 4 or 5 wide); none may move it.
    const Rgba exact{123, 130, 8, 255};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::minstd_rand noise(seed);
        const Picture pic = Picture(120, 120, [&](int x, int) {
            if (x % 3 == 0) {
                return exact;
            }
            const int d = static_cast<int>(noise() % 11) - 5;
            return Rgba{exact.r, static_cast<std::uint8_t>(exact.g + d), exact.b, 255};
        });
        const auto px = ConvertPictureTo565(pic.view, 120, Opts(LogoFit::Stretch));
        for (int y = 0; y < 120; ++y) {
            for (int x = 0; x < 120; x += 3) {
                ASSERT_EQ(px[y * 120 + x], (15 << 11) | (32 << 5) | 1)
                    << "seed " << seed << " at " << x << "," << y;
            }
        }
    }
}

TEST(LogoConvert, FitModesPlaceThePicture) {
    // A 2:1 picture: blue left quarter, green middle half, blue right quarter.
    const Picture wide = Picture(240, 120, [](int x, int) {
        return (x < 60 || x >= 180) ? Rgba{0, 0, 255, 255} : Rgba{0, 255, 0, 255};
    });
    auto row = [](const std::vector<std::uint16_t>& px, int y) {
        return std::vector<std::uint16_t>(px.begin() + y * 120, px.begin() + (y + 1) * 120);
    };
    {
        // Contain: 120 × 60 in the middle, bars of 30 rows above and below.
        const auto px = ConvertPictureTo565(wide.view, 120, Opts(LogoFit::Contain));
        for (int y = 0; y < 120; ++y) {
            const auto r = row(px, y);
            if (y < 30 || y >= 90) {
                EXPECT_EQ(r, std::vector<std::uint16_t>(120, WHITE)) << "row " << y;
            } else {
                EXPECT_EQ(r[0], BLUE) << y;
                EXPECT_EQ(r[29], BLUE) << y;
                EXPECT_EQ(r[30], GREEN) << y;
                EXPECT_EQ(r[89], GREEN) << y;
                EXPECT_EQ(r[90], BLUE) << y;
                EXPECT_EQ(r[119], BLUE) << y;
            }
        }
        // The same standing up, on another background: bars left and right.
        const Picture tall = Flat(50, 100, {255, 0, 0, 255});
        const auto t =
            ConvertPictureTo565(tall.view, 80, Opts(LogoFit::Contain, LogoDither::None, 0x00FF00));
        for (int y = 0; y < 80; ++y) {
            for (int x = 0; x < 80; ++x) {
                ASSERT_EQ(t[y * 80 + x], (x < 20 || x >= 60) ? GREEN : RED) << x << "," << y;
            }
        }
    }
    {
        // Cover: the middle 120 × 120 of the picture, which is all green.
        const auto px = ConvertPictureTo565(wide.view, 120, Opts(LogoFit::Cover));
        EXPECT_EQ(px, std::vector<std::uint16_t>(120 * 120, GREEN));
    }
    {
        // Stretch: the whole picture squeezed to the square, no bars.
        const auto px = ConvertPictureTo565(wide.view, 120, Opts(LogoFit::Stretch));
        for (int y = 0; y < 120; ++y) {
            const auto r = row(px, y);
            EXPECT_EQ(r[0], BLUE);
            EXPECT_EQ(r[29], BLUE);
            EXPECT_EQ(r[30], GREEN);
            EXPECT_EQ(r[89], GREEN);
            EXPECT_EQ(r[90], BLUE);
        }
    }
}

TEST(LogoConvert, TransparencyIsLaidOverTheBackground) {
    struct Case {
        const char* name;
        Picture pic;
        std::uint32_t background;
        std::uint16_t expected;
    };
    // 50 % black over white: 127 in every channel (5-6-5: 15, 31, 15).
    // 50 % red over white: 255, 127, 127. Fully transparent: the background.
    // One opaque red pixel and three fully transparent black ones averaged into one: a
    // quarter red over white, 255, 191, 191, as 25 % red is (the black must not count).
    const Case cases[] = {
        {"50% black over white", Flat(120, 120, {0, 0, 0, 128}), 0xFFFFFF,
         (15 << 11) | (31 << 5) | 15},
        {"50% red over white", Flat(120, 120, {255, 0, 0, 128}), 0xFFFFFF,
         (31 << 11) | (31 << 5) | 15},
        {"25% red over white", Flat(120, 120, {255, 0, 0, 64}), 0xFFFFFF,
         (31 << 11) | (47 << 5) | 23},
        {"red and transparent black averaged",
         Picture(480, 120,
                 [](int x, int) {
                     return x % 4 ? Rgba{0, 0, 0, 0} : Rgba{255, 0, 0, 255};
                 }),
         0xFFFFFF, (31 << 11) | (47 << 5) | 23},
        {"transparent over blue", Flat(120, 120, {200, 10, 10, 0}), 0x0000FF, BLUE},
    };
    for (const Case& c : cases) {
        const auto px = ConvertPictureTo565(c.pic.view, 120,
                                            Opts(LogoFit::Stretch, LogoDither::None, c.background));
        EXPECT_EQ(px, std::vector<std::uint16_t>(120 * 120, c.expected)) << c.name;
    }
}

TEST(LogoConvert, DownscalingAveragesInLinearLight) {
    // Black and white columns, halved: the mean light is 50 %, which sRGB encodes as 188,
    // not the 128 of averaging the coded values.
    const Picture stripes = Picture(240, 240, [](int x, int) {
        return x % 2 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
    });
    const auto px =
        ConvertPictureTo565(stripes.view, 120, Opts(LogoFit::Stretch, LogoDither::None));
    double rgb[3];
    Widen(px[60 * 120 + 60], rgb);
    for (double v : rgb) {
        EXPECT_NEAR(v, 188, 4);
    }
    EXPECT_EQ(std::count(px.begin(), px.end(), px[0]), 120 * 120);
}

TEST(LogoConvert, DitheringFollowsASmoothGradientCloserThanRounding) {
    // A slow diagonal gradient: each 5-bit step spans several pixels, so rounding makes bands.
    const std::uint32_t side = 120;
    auto colour = [](int x, int y) {
        const double t = (x + y) / 238.0;
        return std::array<double, 3>{40 + 40 * t, 90 + 30 * t, 200 - 50 * t};
    };
    const Picture pic = Picture(side, side, [&](int x, int y) {
        const auto c = colour(x, y);
        return Rgba{static_cast<std::uint8_t>(std::lround(c[0])),
                    static_cast<std::uint8_t>(std::lround(c[1])),
                    static_cast<std::uint8_t>(std::lround(c[2])), 255};
    });
    // The mean over a 5 × 5 neighbourhood, the way the eye sees fine dots from a distance.
    auto blurredError = [&](const std::vector<std::uint16_t>& px) {
        double sum = 0;
        int n = 0;
        for (int y = 2; y < int(side) - 2; ++y) {
            for (int x = 2; x < int(side) - 2; ++x) {
                double got[3] = {0, 0, 0};
                double want[3] = {0, 0, 0};
                for (int dy = -2; dy <= 2; ++dy) {
                    for (int dx = -2; dx <= 2; ++dx) {
                        double w[3];
                        Widen(px[(y + dy) * side + x + dx], w);
                        const auto c = colour(x + dx, y + dy);
                        for (int k = 0; k < 3; ++k) {
                            got[k] += w[k] / 25;
                            want[k] += std::round(c[k]) / 25;
                        }
                    }
                }
                for (int k = 0; k < 3; ++k) {
                    sum += (got[k] - want[k]) * (got[k] - want[k]);
                    ++n;
                }
            }
        }
        return std::sqrt(sum / n);
    };
    const double dithered = blurredError(
        ConvertPictureTo565(pic.view, side, Opts(LogoFit::Stretch, LogoDither::FloydSteinberg)));
    const double rounded =
        blurredError(ConvertPictureTo565(pic.view, side, Opts(LogoFit::Stretch, LogoDither::None)));
    std::printf(
        "gradient after a 5x5 blur, RMS error in 8-bit units: dithered %.3f, rounded %.3f\n",
        dithered, rounded);
    EXPECT_LT(dithered, rounded / 2);
}

TEST(LogoConvert, PicturesThatDoNotHoldTheirRowsAreRefused) {
    const Picture pic = Flat(10, 10, {1, 2, 3, 255}, 8);
    RgbaPicture v = pic.view;
    EXPECT_EQ(ConvertPictureTo565(v, 80, {}).size(), 80u * 80u);  // with padded rows
    struct Case {
        const char* name;
        std::function<void(RgbaPicture&)> spoil;
        std::uint32_t side;
    };
    const Case cases[] = {
        {"no width", [](RgbaPicture& p) { p.width = 0; }, 80},
        {"no height", [](RgbaPicture& p) { p.height = 0; }, 80},
        {"rows shorter than the width", [](RgbaPicture& p) { p.stride = 39; }, 80},
        {"one byte missing", [](RgbaPicture& p) { p.bytes = p.bytes.first(p.bytes.size() - 9); },
         80},
        {"height beyond the bytes", [](RgbaPicture& p) { p.height = 0x40000000; }, 80},
        {"stride that overflows", [](RgbaPicture& p) { p.stride = SIZE_MAX / 2; }, 80},
        {"no side", [](RgbaPicture&) {}, 0},
    };
    for (const Case& c : cases) {
        RgbaPicture spoilt = pic.view;
        c.spoil(spoilt);
        EXPECT_TRUE(ConvertPictureTo565(spoilt, c.side, {}).empty()) << c.name;
        EXPECT_TRUE(ConvertPictureToLogo(spoilt, c.side, {}).empty()) << c.name;
    }
}

TEST(LogoConvert, OptionWords) {
    LogoFit fit = LogoFit::Stretch;
    EXPECT_TRUE(ParseLogoFit("contain", fit));
    EXPECT_EQ(fit, LogoFit::Contain);
    EXPECT_TRUE(ParseLogoFit("cover", fit));
    EXPECT_EQ(fit, LogoFit::Cover);
    EXPECT_FALSE(ParseLogoFit("Cover", fit));
    EXPECT_EQ(fit, LogoFit::Cover);
    LogoDither dither = LogoDither::None;
    EXPECT_TRUE(ParseLogoDither("fs", dither));
    EXPECT_EQ(dither, LogoDither::FloydSteinberg);
    EXPECT_FALSE(ParseLogoDither("floyd", dither));
    struct ColourCase {
        const char* text;
        bool ok;
        std::uint32_t rgb;
    };
    for (const ColourCase& c : {ColourCase{"white", true, 0xFFFFFF},
                                {"black", true, 0},
                                {"#1a2B3c", true, 0x1A2B3C},
                                {"00ff80", true, 0x00FF80},
                                {"#12345", false, 0},
                                {"#1234567", false, 0},
                                {"12345g", false, 0},
                                {"", false, 0},
                                {"#", false, 0}}) {
        std::uint32_t rgb = 0xABCDEF;
        EXPECT_EQ(ParseLogoColour(c.text, rgb), c.ok) << c.text;
        EXPECT_EQ(rgb, c.ok ? c.rgb : 0xABCDEFu) << c.text;
    }
}
