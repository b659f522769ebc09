#include "eximage/LogoConvert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/ByteOrder.h"

namespace kestro {

namespace {

constexpr std::size_t kHeaderBytes = 70;  // 14-byte file header + 56-byte information header
constexpr std::size_t kTrailerBytes = 2;  // two zero bytes after the rows
constexpr std::uint32_t kMaxSide = 1024;

// ---- Colour: sRGB transfer function ----

float DecodeSrgb(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

double EncodeSrgb(double linear) {
    linear = std::clamp(linear, 0.0, 1.0);
    return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

const std::array<float, 256>& LinearTable() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            t[i] = DecodeSrgb(static_cast<float>(i) / 255.0f);
        }
        return t;
    }();
    return table;
}

// ---- Placement ----

// Where the picture goes: the source rectangle (in source pixels, fractional) drawn into the
// destination rectangle (in pixels of the square).
struct Placement {
    double srcX, srcY, srcW, srcH;
    std::uint32_t dstX, dstY, dstW, dstH;
};

Placement Place(std::uint32_t width, std::uint32_t height, std::uint32_t side, LogoFit fit) {
    const double w = width;
    const double h = height;
    const double s = side;
    Placement p{0, 0, w, h, 0, 0, side, side};
    switch (fit) {
        case LogoFit::Stretch:
            break;
        case LogoFit::Contain: {
            const double scale = std::min(s / w, s / h);
            p.dstW = static_cast<std::uint32_t>(std::clamp(std::lround(w * scale), 1L, long(side)));
            p.dstH = static_cast<std::uint32_t>(std::clamp(std::lround(h * scale), 1L, long(side)));
            p.dstX = (side - p.dstW) / 2;
            p.dstY = (side - p.dstH) / 2;
            break;
        }
        case LogoFit::Cover: {
            const double scale = std::max(s / w, s / h);
            p.srcW = std::min(w, s / scale);
            p.srcH = std::min(h, s / scale);
            p.srcX = (w - p.srcW) / 2;
            p.srcY = (h - p.srcH) / 2;
            break;
        }
    }
    return p;
}

// The source pixels one destination pixel covers along one axis, with the covered fraction
// of each: area averaging is the product of the two axes' weights.
struct AxisSpans {
    std::vector<std::uint32_t> first;   // per destination index: first source index
    std::vector<std::uint32_t> offset;  // per destination index: start in `weights`; one more
    std::vector<double> weights;
};

AxisSpans MakeSpans(double start, double length, std::uint32_t count, std::uint32_t sourceSize) {
    AxisSpans spans;
    spans.first.reserve(count);
    spans.offset.reserve(count + 1);
    const double step = length / count;
    const double last = static_cast<double>(sourceSize);
    for (std::uint32_t i = 0; i < count; ++i) {
        const double a = std::clamp(start + i * step, 0.0, last);
        const double b = std::clamp(start + (i + 1) * step, a, last);
        auto lo = static_cast<std::uint32_t>(std::floor(a));
        auto hi = static_cast<std::uint32_t>(std::ceil(b));  // one past the last
        lo = std::min(lo, sourceSize - 1);
        hi = std::clamp(hi, lo + 1, sourceSize);
        spans.first.push_back(lo);
        spans.offset.push_back(static_cast<std::uint32_t>(spans.weights.size()));
        double sum = 0;
        for (std::uint32_t k = lo; k < hi; ++k) {
            const double wgt = std::min(b, k + 1.0) - std::max(a, double(k));
            spans.weights.push_back(std::max(wgt, 0.0));
            sum += std::max(wgt, 0.0);
        }
        if (sum <= 0) {
            // A span thinner than rounding: the pixel it lies in.
            spans.weights[spans.offset.back()] = 1.0;
        }
    }
    spans.offset.push_back(static_cast<std::uint32_t>(spans.weights.size()));
    return spans;
}

// Premultiplied linear-light sums: red, green, blue (each times alpha), alpha, weight.
struct Accum {
    double r = 0, g = 0, b = 0, a = 0, w = 0;
};

// The picture resampled into the square and laid over the background: 8-bit sRGB, three
// bytes per pixel, rows from the top.
std::vector<std::uint8_t> Resample(const RgbaPicture& pic, std::uint32_t side,
                                   const LogoConvertOptions& options) {
    const std::array<float, 256>& lin = LinearTable();
    const double bg[3] = {double((options.background >> 16) & 0xFF),
                          double((options.background >> 8) & 0xFF),
                          double(options.background & 0xFF)};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(side) * side * 3);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(bg[i % 3]);
    }

    const Placement p = Place(pic.width, pic.height, side, options.fit);
    const AxisSpans xs = MakeSpans(p.srcX, p.srcW, p.dstW, pic.width);
    const AxisSpans ys = MakeSpans(p.srcY, p.srcH, p.dstH, pic.height);

    // One source row reduced horizontally to the destination columns; consecutive
    // destination rows share their boundary row, so the last one is kept.
    std::vector<Accum> rowSums(p.dstW);
    std::uint32_t rowSumsOf = std::numeric_limits<std::uint32_t>::max();
    auto reduceRow = [&](std::uint32_t y) {
        if (rowSumsOf == y) {
            return;
        }
        rowSumsOf = y;
        const std::uint8_t* row = pic.bytes.data() + static_cast<std::size_t>(y) * pic.stride;
        for (std::uint32_t j = 0; j < p.dstW; ++j) {
            Accum s;
            std::uint32_t x = xs.first[j];
            for (std::uint32_t k = xs.offset[j]; k < xs.offset[j + 1]; ++k, ++x) {
                const std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
                const double wgt = xs.weights[k];
                const double wa = wgt * (px[3] / 255.0);
                s.r += wa * lin[px[0]];
                s.g += wa * lin[px[1]];
                s.b += wa * lin[px[2]];
                s.a += wa;
                s.w += wgt;
            }
            rowSums[j] = s;
        }
    };

    std::vector<Accum> acc(p.dstW);
    for (std::uint32_t i = 0; i < p.dstH; ++i) {
        std::fill(acc.begin(), acc.end(), Accum{});
        std::uint32_t y = ys.first[i];
        for (std::uint32_t k = ys.offset[i]; k < ys.offset[i + 1]; ++k, ++y) {
            const double wy = ys.weights[k];
            if (wy <= 0) {
                continue;
            }
            reduceRow(y);
            for (std::uint32_t j = 0; j < p.dstW; ++j) {
                acc[j].r += wy * rowSums[j].r;
                acc[j].g += wy * rowSums[j].g;
                acc[j].b += wy * rowSums[j].b;
                acc[j].a += wy * rowSums[j].a;
                acc[j].w += wy * rowSums[j].w;
            }
        }
        std::uint8_t* dst =
            out.data() + ((static_cast<std::size_t>(p.dstY) + i) * side + p.dstX) * 3;
        for (std::uint32_t j = 0; j < p.dstW; ++j, dst += 3) {
            const Accum& s = acc[j];
            if (s.w <= 0 || s.a <= 0) {
                continue;  // fully transparent: the background
            }
            const double alpha = std::min(s.a / s.w, 1.0);
            const double colour[3] = {s.r / s.a, s.g / s.a, s.b / s.a};
            for (int c = 0; c < 3; ++c) {
                // Laid over the background the way picture viewers show transparency.
                const double v = alpha * 255.0 * EncodeSrgb(colour[c]) + (1.0 - alpha) * bg[c];
                dst[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }
    return out;
}

// ---- Quantisation ----

// The 8-bit value a reader gives a level of a channel with `max` + 1 levels.
constexpr int LevelValue(int q, int max) {
    return (q * 255 * 2 + max) / (2 * max);
}

struct ChannelLevels {
    int max;
    std::array<bool, 256> exact{};  // the 8-bit value is one of the levels

    explicit ChannelLevels(int levels) : max(levels - 1) {
        for (int q = 0; q <= max; ++q) {
            exact[static_cast<std::size_t>(LevelValue(q, max))] = true;
        }
    }
    // The nearest level to `v` (0 to 255).
    int Nearest(double v) const {
        int q = static_cast<int>(std::lround(v * max / 255.0));
        q = std::clamp(q, 0, max);
        for (int n : {q - 1, q + 1}) {
            if (n >= 0 && n <= max &&
                std::abs(LevelValue(n, max) - v) < std::abs(LevelValue(q, max) - v)) {
                q = n;
            }
        }
        return q;
    }
};

std::vector<std::uint16_t> Quantise(const std::vector<std::uint8_t>& rgb, std::uint32_t side,
                                    LogoDither dither) {
    static const ChannelLevels five(32);
    static const ChannelLevels six(64);
    const ChannelLevels* channels[3] = {&five, &six, &five};
    std::vector<std::uint16_t> out(static_cast<std::size_t>(side) * side);

    // Error rows with one spare column on each side.
    const std::size_t width = side + 2;
    std::vector<double> errCur(width * 3, 0.0);
    std::vector<double> errNext(width * 3, 0.0);
    const bool diffuse = dither == LogoDither::FloydSteinberg;

    for (std::uint32_t y = 0; y < side; ++y) {
        // Serpentine: every other row runs right to left.
        const bool forward = (y % 2) == 0;
        const int dir = forward ? 1 : -1;
        for (std::uint32_t n = 0; n < side; ++n) {
            const std::uint32_t x = forward ? n : side - 1 - n;
            const std::size_t at = static_cast<std::size_t>(y) * side + x;
            const std::uint8_t* px = rgb.data() + at * 3;
            const bool exact = five.exact[px[0]] && six.exact[px[1]] && five.exact[px[2]];
            int q[3];
            for (int c = 0; c < 3; ++c) {
                const ChannelLevels& ch = *channels[c];
                if (exact || !diffuse) {
                    // An exact colour stays exact and takes in no error from its neighbours.
                    q[c] = ch.Nearest(px[c]);
                    continue;
                }
                const std::size_t e = (x + 1) * 3 + c;
                const double v = std::clamp(px[c] + errCur[e], 0.0, 255.0);
                q[c] = ch.Nearest(v);
                const double err = v - LevelValue(q[c], ch.max);
                errCur[e + dir * 3] += err * 7.0 / 16.0;
                errNext[e - dir * 3] += err * 3.0 / 16.0;
                errNext[e] += err * 5.0 / 16.0;
                errNext[e + dir * 3] += err * 1.0 / 16.0;
            }
            out[at] = static_cast<std::uint16_t>((q[0] << 11) | (q[1] << 5) | q[2]);
        }
        errCur.swap(errNext);
        std::fill(errNext.begin(), errNext.end(), 0.0);
    }
    return out;
}

bool PictureIsWhole(const RgbaPicture& pic) {
    if (pic.width == 0 || pic.height == 0) {
        return false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(pic.width) * 4;
    if (pic.stride < rowBytes) {
        return false;
    }
    const std::size_t rowsBefore = pic.height - 1;
    if (rowsBefore > 0 &&
        pic.stride > (std::numeric_limits<std::size_t>::max() - rowBytes) / rowsBefore) {
        return false;
    }
    return pic.bytes.size() >= rowsBefore * pic.stride + rowBytes;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::size_t LogoFileLength(std::uint32_t side) {
    return kHeaderBytes + static_cast<std::size_t>(side) * side * 2 + kTrailerBytes;
}

void WriteLogoHeaders(std::uint8_t* file, std::uint32_t side) {
    // The layout image editors write for R5G6B5: a 14-byte file header and a 56-byte
    // information header with the colour masks inside, rows bottom-up, no row padding (the
    // rows are 240 or 160 bytes), and two zero bytes after the rows.
    const std::uint32_t pixelBytes = side * side * 2;
    file[0] = 'B';
    file[1] = 'M';
    PutLe32(file + 2, static_cast<std::uint32_t>(LogoFileLength(side)));  // file size
    PutLe32(file + 6, 0);                                                 // reserved
    PutLe32(file + 10, static_cast<std::uint32_t>(kHeaderBytes));         // pixel data offset
    PutLe32(file + 14, 56);                                               // information header
    PutLe32(file + 18, side);                                             // width
    PutLe32(file + 22, side);        // height, positive: the bottom row comes first
    PutLe16(file + 26, 1);           // planes
    PutLe16(file + 28, 16);          // bits per pixel
    PutLe32(file + 30, 3);           // compression: bit fields
    PutLe32(file + 34, pixelBytes);  // image size
    PutLe32(file + 38, 2835);        // 72 dots per inch, in pixels per metre
    PutLe32(file + 42, 2835);
    PutLe32(file + 46, 0);       // colours used
    PutLe32(file + 50, 0);       // colours important
    PutLe32(file + 54, 0xF800);  // red mask
    PutLe32(file + 58, 0x07E0);  // green mask
    PutLe32(file + 62, 0x001F);  // blue mask
    PutLe32(file + 66, 0x0000);  // alpha mask
}

std::vector<std::uint8_t> BuildLogoFile(std::span<const std::uint16_t> pixels, std::uint32_t side) {
    if (side == 0 || side > kMaxSide || pixels.size() != static_cast<std::size_t>(side) * side) {
        return {};
    }
    std::vector<std::uint8_t> file(LogoFileLength(side), 0);
    WriteLogoHeaders(file.data(), side);
    std::uint8_t* p = file.data() + kHeaderBytes;
    for (std::uint32_t row = 0; row < side; ++row) {
        const std::size_t y = side - 1 - row;
        for (std::uint32_t x = 0; x < side; ++x, p += 2) {
            PutLe16(p, pixels[y * side + x]);
        }
    }
    return file;
}

std::vector<std::uint16_t> ConvertPictureTo565(const RgbaPicture& picture, std::uint32_t side,
                                               const LogoConvertOptions& options) {
    if (side == 0 || side > kMaxSide || !PictureIsWhole(picture)) {
        return {};
    }
    return Quantise(Resample(picture, side, options), side, options.dither);
}

std::vector<std::uint8_t> ConvertPictureToLogo(const RgbaPicture& picture, std::uint32_t side,
                                               const LogoConvertOptions& options) {
    const std::vector<std::uint16_t> pixels = ConvertPictureTo565(picture, side, options);
    if (pixels.empty()) {
        return {};
    }
    return BuildLogoFile(pixels, side);
}

bool ParseLogoFit(std::string_view text, LogoFit& fit) {
    if (text == "contain") {
        fit = LogoFit::Contain;
    } else if (text == "cover") {
        fit = LogoFit::Cover;
    } else if (text == "stretch") {
        fit = LogoFit::Stretch;
    } else {
        return false;
    }
    return true;
}

bool ParseLogoDither(std::string_view text, LogoDither& dither) {
    if (text == "fs") {
        dither = LogoDither::FloydSteinberg;
    } else if (text == "none") {
        dither = LogoDither::None;
    } else {
        return false;
    }
    return true;
}

bool ParseLogoColour(std::string_view text, std::uint32_t& rgb) {
    static constexpr struct {
        std::string_view name;
        std::uint32_t rgb;
    } kNames[] = {{"white", 0xFFFFFF},
                  {"black", 0x000000},
                  {"red", 0xFF0000},
                  {"green", 0x00FF00},
                  {"blue", 0x0000FF}};
    for (const auto& n : kNames) {
        if (text == n.name) {
            rgb = n.rgb;
            return true;
        }
    }
    if (!text.empty() && text.front() == '#') {
        text.remove_prefix(1);
    }
    if (text.size() != 6) {
        return false;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) {
            return false;
        }
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    rgb = value;
    return true;
}

}  // namespace kestro
