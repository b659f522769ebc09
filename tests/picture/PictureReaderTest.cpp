// The picture library: decoding through Qt's image readers with the orientation tag applied,
// the conversion of a file into a logo, and bad files refused with a clear error.

#include <sys/resource.h>
#include <sys/stat.h>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTest>
#include <cstdio>

#include "common/ByteOrder.h"
#include "eximage/ExImage.h"
#include "eximage/LogoFile.h"
#include "picture/PictureReader.h"
#include "support/PictureFiles.h"
#include "support/TempDir.h"

using namespace kestro;
using namespace kestro::picture;

namespace {

QString QPath(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

void WriteFile(const std::filesystem::path& p, const QByteArray& bytes) {
    QFile f(QPath(p));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The top-down pixel (x, y) of a logo file of `side` × `side` pixels.
std::uint16_t LogoPixel(const std::vector<std::uint8_t>& file, int x, int y, int side = 120) {
    // Rows are stored bottom-up at 2 bytes a pixel, starting at byte 70. For side 120, x 60 and y
    // 10, the stored row is 109, so the offset is 70 + (109 × 120 + 60) × 2 = 26350.
    return GetLe16(file.data() + 70 + ((side - 1 - y) * side + x) * 2);
}

// JPEG compression shifts colours, so each channel only has to come within the tolerance (24 by
// default) of the expected value.
bool Near(QColor c, int r, int g, int b, int tolerance = 24) {
    return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance &&
           std::abs(c.blue() - b) <= tolerance;
}

// ru_maxrss is the process's peak resident size, in KiB on Linux. A difference of two readings
// shows only how far the peak rose; it is 0 when the call stays under an earlier peak.
long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// QtTest runs the slots in declaration order, and badFilesAreRefused_data supplies the rows that
// badFilesAreRefused is run with, once per row.
class PictureReaderTest : public QObject {
    Q_OBJECT
private slots:
    void pngIsReadAndConverted();
    void jpegOrientationIsApplied();
    void convertedLogoIsItselfAPicture();
    void badFilesAreRefused_data();
    void badFilesAreRefused();
    void patternsNameTheCommonFormats();
};

// The picture is 200 × 100 ARGB32, so the checks below see both colour halves and an alpha of 0 in
// rows 0 to 9.
void PictureReaderTest::pngIsReadAndConverted() {
    test::TempDir dir;
    // Red left half, green right half, with a transparent band along the top.
    QImage image(200, 100, QImage::Format_ARGB32);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            image.setPixelColor(
                x, y,
                y < 10 ? QColor(0, 0, 0, 0) : (x < 100 ? QColor(255, 0, 0) : QColor(0, 255, 0)));
        }
    }
    const auto path = dir / "logo.png";
    QVERIFY(image.save(QPath(path), "PNG"));
    const PictureResult read = ReadPicture(QPath(path));
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    QVERIFY(read.isPicture);
    QCOMPARE(read.image.size(), QSize(200, 100));
    // The reader hands back RGBA8888 even though the PNG came from an ARGB32 image, so callers can
    // count on one pixel layout.
    QCOMPARE(read.image.format(), QImage::Format_RGBA8888);
    QCOMPARE(read.image.pixelColor(50, 50), QColor(255, 0, 0));
    // Transparency survives reading; it only becomes white once the picture is turned into a logo.
    QCOMPARE(read.image.pixelColor(5, 5).alpha(), 0);

    const LogoResult logo = ConvertPictureFile(QPath(path), BIG_LOGO_SIDE, LogoConvertOptions{});
    QVERIFY2(logo.error.isEmpty(), qPrintable(logo.error));
    QCOMPARE(logo.file.size(), BIG_LOGO_SIZE);
    // 120 × 60 in the middle; its top 6 rows transparent, so white like the bars.
    QCOMPARE(LogoPixel(logo.file, 60, 10), std::uint16_t(0xFFFF));
    // The 120 × 60 picture occupies rows 30 to 89, and y 33 falls in rows 30 to 35, which were
    // scaled from the 10-row transparent band.
    QCOMPARE(LogoPixel(logo.file, 30, 33), std::uint16_t(0xFFFF));
    // Pure red packs in 5-6-5 as 31 << 11 = 0xF800, and pure green as 63 << 5 = 0x07E0.
    QCOMPARE(LogoPixel(logo.file, 30, 60), std::uint16_t(0xF800));
    QCOMPARE(LogoPixel(logo.file, 90, 60), std::uint16_t(0x07E0));
    const auto out = dir / "logo.bmp";
    test::WriteBytes(out, logo.file);
    QVERIFY(CheckLogoFile(out, BIG_LOGO_SIZE, BIG_LOGO_SIDE));
}

void PictureReaderTest::jpegOrientationIsApplied() {
    test::TempDir dir;
    // 64 × 32 as stored: red left half, blue right half. Orientation 6 means the stored
    // picture is shown turned 90° clockwise: 32 × 64, red on top, blue below.
    QImage stored(64, 32, QImage::Format_RGB32);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            stored.setPixelColor(x, y, x < 32 ? QColor(255, 0, 0) : QColor(0, 0, 255));
        }
    }
    const auto path = dir / "photo.jpg";
    // Tag 6 is applied on reading, so the 64 × 32 stored picture should come back as 32 × 64.
    WriteFile(path, test::JpegWithOrientation(stored, 6));
    const PictureResult read = ReadPicture(QPath(path));
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    QCOMPARE(read.image.size(), QSize(32, 64));
    // Point (16, 8) lies in the top half and (16, 56) in the bottom half. Near is used because the
    // JPEG is lossy.
    QVERIFY(Near(read.image.pixelColor(16, 8), 255, 0, 0));
    QVERIFY(Near(read.image.pixelColor(16, 56), 0, 0, 255));

    // The same without the tag stays as stored: the tag, not the writer, turned it.
    const auto plain = dir / "plain.jpg";
    WriteFile(plain, test::JpegWithOrientation(stored, 1));
    QCOMPARE(ReadPicture(QPath(plain)).image.size(), QSize(64, 32));

    // As a logo: a 60 × 120 upright picture between white bars.
    const LogoResult logo = ConvertPictureFile(QPath(path), BIG_LOGO_SIDE, LogoConvertOptions{});
    QCOMPARE(logo.file.size(), BIG_LOGO_SIZE);
    // The 32 × 64 picture scaled to the full height of 120 becomes 60 wide, centred in columns 30
    // to 89, so x 10 and x 110 land in the white bars.
    QCOMPARE(LogoPixel(logo.file, 10, 60), std::uint16_t(0xFFFF));
    QCOMPARE(LogoPixel(logo.file, 110, 60), std::uint16_t(0xFFFF));
    const std::uint16_t top = LogoPixel(logo.file, 60, 20);
    const std::uint16_t bottom = LogoPixel(logo.file, 60, 100);
    // The upper 5 bits hold red and the lower 5 hold blue. Lossy colours are accepted within 3 of
    // full or empty.
    QVERIFY2((top >> 11) >= 28 && (top & 31) <= 3, qPrintable(QString::number(top, 16)));
    QVERIFY2((bottom >> 11) <= 3 && (bottom & 31) >= 28, qPrintable(QString::number(bottom, 16)));
}

void PictureReaderTest::convertedLogoIsItselfAPicture() {
    // A converted big logo (56-byte header, which Qt's BMP reader refuses) chosen for the
    // small one is read by hand and converted again.
    test::TempDir dir;
    QImage image(120, 120, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 255));
    const auto path = dir / "big.bmp";
    // The converted bytes are written out unchanged, so the file carries the logo's own 56-byte
    // header.
    test::WriteBytes(path, ConvertImageToLogo(image, BIG_LOGO_SIDE, LogoConvertOptions{}));
    const PictureResult read = ReadPicture(QPath(path));
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    QCOMPARE(read.image.size(), QSize(120, 120));
    const LogoResult small = ConvertPictureFile(QPath(path), SMALL_LOGO_SIDE, LogoConvertOptions{});
    QCOMPARE(small.file.size(), SMALL_LOGO_SIZE);
    // The square picture fills the whole 80-pixel logo with no bars, so even column 0 is blue,
    // which is 0x001F in 5-6-5.
    QCOMPARE(LogoPixel(small.file, 0, 40, 80), std::uint16_t(0x001F));
}

// isPicture says whether ReadPicture should still recognise the format, and phrase is a part that
// the error must contain.
void PictureReaderTest::badFilesAreRefused_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("kind");  // "file", "missing", "folder", "fifo"
    QTest::addColumn<bool>("isPicture");
    QTest::addColumn<QString>("phrase");

    // The varied pattern gives the PNG substantial pixel data, so cutting it in half leaves the
    // header readable but the data short.
    QImage noise(300, 300, QImage::Format_RGB32);
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 300; ++x) {
            noise.setPixel(x, y, qRgb((x * 31 + y * 17) & 255, (x * y) & 255, (x ^ y) & 255));
        }
    }
    QByteArray png;
    {
        // The buffer writes into png and is closed when the block ends, before png is used.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        noise.save(&buffer, "PNG");
    }
    const QString file = QStringLiteral("file");
    QTest::newRow("text file") << QByteArray("Just some notes, not a picture.\n") << file << false
                               << QStringLiteral(": not a picture in a format this program reads");
    QTest::newRow("empty file") << QByteArray() << file << false
                                << QStringLiteral(": not a picture in a format this program reads");
    QTest::newRow("truncated PNG")
        << png.left(png.size() / 2) << file << true << QStringLiteral(": could not be decoded");
    QTest::newRow("PNG declaring 30000 x 30000") << test::PngDeclaring(30000, 30000) << file << true
                                                 << QStringLiteral(": declares 30000 × 30000 pixels");
    // 8000 × 8001 is 64,008,000 pixels, one row more than the 8000 × 8000 row below, which is not
    // refused for its size.
    QTest::newRow("PNG declaring 8000 x 8001") << test::PngDeclaring(8000, 8001) << file << true
                                               << QStringLiteral(": declares 8000 × 8001 pixels");
    // Within the pixel limit, but 16 bits per channel need twice the allocation limit: Qt's
    // reader refuses to allocate.
    QTest::newRow("16-bit PNG declaring 8000 x 8000")
        << test::PngDeclaring(8000, 8000, 16) << file << true
        << QStringLiteral(": could not be decoded");
    // The message ends in the system's error text for a file that does not exist.
    QTest::newRow("missing file") << QByteArray() << QStringLiteral("missing") << false
                                  << QStringLiteral(": cannot be opened: No such file or directory");
    QTest::newRow("folder") << QByteArray() << QStringLiteral("folder") << false
                            << QStringLiteral(": cannot be opened: not a regular file");
    // Opening a FIFO with no writer for reading would block, so this row shows it is refused as
    // not a regular file before any read.
    QTest::newRow("FIFO, nobody writing")
        << QByteArray() << QStringLiteral("fifo") << false << QStringLiteral(": cannot be opened: not a regular file");
}

void PictureReaderTest::badFilesAreRefused() {
    QFETCH(QByteArray, content);
    QFETCH(QString, kind);
    QFETCH(bool, isPicture);
    QFETCH(QString, phrase);
    test::TempDir dir;
    const auto path = dir / "input.png";
    // For "missing" nothing is created, so the path does not exist.
    if (kind == QStringLiteral("file")) {
        WriteFile(path, content);
    } else if (kind == QStringLiteral("folder")) {
        std::filesystem::create_directory(path);
    } else if (kind == QStringLiteral("fifo")) {
        QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
    }
    // Time and peak-memory growth around the conversion are printed for inspection only; nothing
    // checks them.
    const long rssBefore = PeakRssKiB();
    QElapsedTimer timer;
    timer.start();
    const LogoResult logo = ConvertPictureFile(QPath(path), BIG_LOGO_SIDE, LogoConvertOptions{});
    const qint64 ms = timer.elapsed();
    std::printf("  %-28s refused in %lld ms, peak memory grew by %ld KiB: %s\n",
                QTest::currentDataTag(), static_cast<long long>(ms), PeakRssKiB() - rssBefore,
                qPrintable(logo.error));
    QVERIFY(logo.file.empty());
    QVERIFY2(logo.error.contains(phrase), qPrintable(logo.error));
    QVERIFY2(logo.error.startsWith(QPath(path) + QStringLiteral(": ")), qPrintable(logo.error));
    // The error must be exactly the path, ": " and the reason, with no other text.
    QCOMPARE(QPath(path) + QStringLiteral(": ") + logo.reason, logo.error);
    QCOMPARE(ReadPicture(QPath(path)).isPicture, isPicture);
    // Nothing was written next to it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    // The folder must hold only what this test made (one entry, or none for a missing file), so a
    // refused conversion leaves no output or temporary file behind.
    QCOMPARE(entries, kind == QStringLiteral("missing") ? 0 : 1);
}

void PictureReaderTest::patternsNameTheCommonFormats() {
    // Patterns are separated by ';', and each common one must appear as a whole entry.
    const QStringList patterns = PicturePatterns().split(QLatin1Char(';'));
    for (const char* p : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp"}) {
        QVERIFY2(patterns.contains(QString::fromLatin1(p)), p);
    }
}

// This runs a QCoreApplication with no GUI, which is enough for QImage and the image readers.
QTEST_GUILESS_MAIN(PictureReaderTest)
#include "PictureReaderTest.moc"
