// Logo conversion: how long decoding and converting a picture takes by its size, and how long
// refusing a bad file takes (a text file, a truncated PNG, a PNG that declares 30000 × 30000
// pixels), with the growth of the process's peak memory. Figures are printed, nothing is
// asserted. Each figure is the median of several runs.
//
//   bench_logo

#include <sys/resource.h>
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "eximage/ExImage.h"
#include "eximage/LogoFile.h"
#include "picture/PictureReader.h"
#include "support/PictureFiles.h"
#include "support/TempDir.h"

using namespace kestro;

namespace {

// Linux reports ru_maxrss in KiB as the process's high-water mark, so it never falls; a difference
// of two readings shows only growth past every earlier peak, and a case that needs less than
// earlier runs reads +0.
long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <typename F>
double MedianMs(int runs, F&& f) {
    // The caller times each run from just before to just after f, so set-up outside the lambda is
    // not counted.
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    // After sorting, index size / 2 is the middle run: with 5 runs, the third fastest, index 2.
    return ms[ms.size() / 2];
}

// Red rises with x, green with y, and blue takes the low six bits of x ^ y times 4 (0 to 252); for
// w = 120, x = 60 gives red (60 * 255) / 120 = 127.
QImage Photo(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            line[x] = qRgb((x * 255) / w, (y * 255) / h, ((x ^ y) & 63) * 4);
        }
    }
    return image;
}

bool Save(const std::filesystem::path& p, const QByteArray& bytes) {
    QFile f(QString::fromStdString(p.string()));
    // True only when the file opens and every byte is written.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    test::TempDir dir;
    std::printf("decode and convert to a 120 x 120 logo (defaults), median of 5:\n");
    for (const auto& [w, h] : {std::pair{120, 120}, {640, 480}, {1920, 1080}, {4000, 3000}}) {
        for (const char* format : {"PNG", "JPEG"}) {
            // The name holds the width and the format, as "640.JPEG"; each size writes its own
            // file.
            const auto path = dir / (std::to_string(w) + "." + format);
            Photo(w, h).save(QString::fromStdString(path.string()), format);
            const QString qpath = QString::fromStdString(path.string());
            picture::LogoResult last;
            // Times reading, decoding and converting together; the last result is kept for the
            // size check below.
            const double ms = MedianMs(5, [&] {
                last = picture::ConvertPictureFile(qpath, BIG_LOGO_SIDE, LogoConvertOptions{});
            });
            // Decoding once, outside the timed lambda, leaves convertMs as the conversion alone.
            const QImage image = picture::ReadPicture(qpath).image;
            const double convertMs = MedianMs(5, [&] {
                (void)picture::ConvertImageToLogo(image, BIG_LOGO_SIDE, LogoConvertOptions{});
            });
            std::printf("  %4d x %-4d %-4s  %8.1f ms in all, %7.1f ms of it converting%s\n", w, h,
                        format, ms, convertMs, last.file.size() == BIG_LOGO_SIZE ? "" : "  FAILED");
        }
    }

    // The 1000 x 1000 PNG is encoded in memory so the truncated case can take its first half.
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        Photo(1000, 1000).save(&buffer, "PNG");
    }
    struct Bad {
        const char* name;
        QByteArray bytes;
    };
    const Bad bad[] = {
        {"text file", QByteArray("Just some notes, not a picture.\n")},
        {"truncated PNG (1000 x 1000, half)", png.left(png.size() / 2)},
        {"PNG declaring 30000 x 30000", test::PngDeclaring(30000, 30000)},
        {"16-bit PNG declaring 8000 x 8000", test::PngDeclaring(8000, 8000, 16)},
    };
    std::printf("bad files refused, median of 5:\n");
    for (const Bad& b : bad) {
        // Every bad case overwrites the same file before it is read.
        const auto path = dir / "bad.png";
        if (!Save(path, b.bytes)) {
            return 1;
        }
        const long before = PeakRssKiB();
        picture::LogoResult last;
        const double ms = MedianMs(5, [&] {
            last = picture::ConvertPictureFile(QString::fromStdString(path.string()), BIG_LOGO_SIDE,
                                               LogoConvertOptions{});
        });
        // A case counts as refused only when no file came out and an error text is set.
        std::printf(
            "  %-36s %8.2f ms, peak memory +%ld KiB: %s\n", b.name, ms, PeakRssKiB() - before,
            last.file.empty() && !last.error.isEmpty() ? qPrintable(last.error) : "NOT REFUSED");
    }
    return 0;
}
