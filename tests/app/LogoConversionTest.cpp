// Converted logos as the dialog meets them: the file the converter writes is read alike by the
// dialog's preview decoder and by an independent decoder (Python's Pillow), and a picture
// chosen with a logo button is offered for conversion (Yes stores and shows it, No refuses it
// as before). Clicks go through the dialog's window; file dialogs, questions and messages are
// answered by ScriptedServices.

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <cstring>

#include "AppTestSupport.h"
#include "dialoglogic/ControlIds.h"
#include "eximage/ExImage.h"
#include "eximage/LogoConvert.h"
#include "eximage/LogoFile.h"
#include "picture/LogoDecoder.h"
#include "picture/PictureReader.h"
#include "support/TempDir.h"

using namespace kestro;
using namespace kestro::app;
using namespace kestro::dialog;
using namespace kestro::picture;
using namespace kestro::apptest;

namespace {

// Reads a bitmap with Pillow and prints "width height mode" and the RGB bytes in hex. Pillow
// 9.4 (Debian 12) refuses the 56-byte information header; that header is the 40-byte one
// followed by the four masks, so the header size is rewritten to 40 only if Pillow refuses
// the file as it is.
const char* const kPillowScript = R"(
import io, sys
from PIL import Image
data = bytearray(open(sys.argv[1], 'rb').read())
try:
    im = Image.open(io.BytesIO(bytes(data)))
    im.load()
except OSError:
    data[14:18] = (40).to_bytes(4, 'little')
    im = Image.open(io.BytesIO(bytes(data)))
    im.load()
print(im.size[0], im.size[1], im.mode)
sys.stdout.write(im.convert('RGB').tobytes().hex())
)";

struct PillowImage {
    int width = 0;
    int height = 0;
    QByteArray rgb;
    QString failure;
};

PillowImage ReadWithPillow(const std::filesystem::path& file) {
    PillowImage out;
    QProcess python;
    python.start(QStringLiteral(KESTRO_SYSTEM_PYTHON),
                 {QStringLiteral("-c"), QString::fromLatin1(kPillowScript), QPath(file)});
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        out.failure = QString::fromLocal8Bit(python.readAllStandardError());
        return out;
    }
    const QList<QByteArray> lines = python.readAllStandardOutput().split('\n');
    const QList<QByteArray> head = lines.value(0).split(' ');
    out.width = head.value(0).toInt();
    out.height = head.value(1).toInt();
    out.rgb = QByteArray::fromHex(lines.value(1));
    return out;
}

// A picture with flat colours, a gradient and a transparent corner, `w` × `h`.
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

// The 5-6-5 level nearest to an 8-bit value of a channel with `max` + 1 levels.
int Level(int v, int max) {
    return (v * max * 2 + 255) / 510;
}

}  // namespace

class LogoConversionTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void previewDecoderAndPillowReadTheSamePixels();
    void pictureConvertedOnYes_data();
    void pictureConvertedOnYes();
    void pictureRefusedOnNo();
    void fileThatIsNoPictureIsRefusedWithoutQuestion_data();
    void fileThatIsNoPictureIsRefusedWithoutQuestion();

private:
    // A click at the centre of the control, sent to the dialog's window.
    void Click(int id) {
        QWidget* w = m_dlg->Control(id);
        QVERIFY(w->isVisible() && w->isEnabled());
        const QPoint centre = w->mapTo(m_dlg.get(), w->rect().center());
        QTest::mouseClick(m_dlg->windowHandle(), Qt::LeftButton, Qt::NoModifier, centre);
    }
    QLabel* Picture(int id) { return qobject_cast<QLabel*>(m_dlg->Control(id)); }
    std::filesystem::path SavePng(const std::string& name, const QImage& image) {
        const auto p = *m_dir / name;
        image.save(QPath(p), "PNG");
        return p;
    }
    // Enters edit mode and chooses `file` with the logo button `button`.
    void Choose(int button, const std::filesystem::path& file) {
        if (!m_dlg->IsEditMode()) {
            Click(IDC_BTN_MODIFY_CONFIG);
        }
        QVERIFY(m_dlg->IsEditMode());
        m_services->fileAnswers.push_back(QPath(file));
        Click(button);
    }

    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<ScriptedServices> m_services;
    std::unique_ptr<SimHidPlatform> m_hid;
    std::unique_ptr<RefusingPort> m_port;
    std::unique_ptr<CKestroDlg> m_dlg;
};

void LogoConversionTest::init() {
    m_dir = std::make_unique<test::TempDir>();
    m_services = std::make_unique<ScriptedServices>();
    m_hid = std::make_unique<SimHidPlatform>();
    m_port = std::make_unique<RefusingPort>();
    QVERIFY(m_port->Port() != 0);
    CKestroDlg::Seams seams;
    seams.services = m_services.get();
    seams.hidPlatform = m_hid.get();
    seams.socketPort = m_port->Port();
    m_dlg = std::make_unique<CKestroDlg>(seams);
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    QVERIFY(m_dlg->IsInitialised());
}

void LogoConversionTest::cleanup() {
    m_dlg.reset();
    m_port.reset();
    m_hid.reset();
    m_services.reset();
    m_dir.reset();
}

void LogoConversionTest::previewDecoderAndPillowReadTheSamePixels() {
    const QImage source = TestPicture(301, 187);
    for (const std::uint32_t side : {BIG_LOGO_SIDE, SMALL_LOGO_SIDE}) {
        const std::vector<std::uint8_t> file =
            picture::ConvertImageToLogo(source, side, LogoConvertOptions{});
        QCOMPARE(file.size(), LogoFileLength(side));
        const auto path = *m_dir / ("logo" + std::to_string(side) + ".bmp");
        test::WriteBytes(path, file);

        const QImage preview = DecodeLogoImage(file).convertToFormat(QImage::Format_RGB32);
        const PillowImage pillow = ReadWithPillow(path);
        QVERIFY2(pillow.failure.isEmpty(), qPrintable(pillow.failure));
        QCOMPARE(preview.size(), QSize(int(side), int(side)));
        QCOMPARE(QSize(pillow.width, pillow.height), preview.size());
        QCOMPARE(pillow.rgb.size(), qsizetype(side * side * 3));
        // Both give every pixel the file's 5-6-5 level (rows bottom-up handled by both); the
        // 8-bit values may differ by one, since one widens by rounding and the other by
        // truncation.
        int maxDiff = 0;
        for (int y = 0; y < int(side); ++y) {
            for (int x = 0; x < int(side); ++x) {
                const QRgb p = preview.pixel(x, y);
                const auto* q = reinterpret_cast<const std::uint8_t*>(pillow.rgb.constData()) +
                                (y * side + x) * 3;
                const int a[3] = {qRed(p), qGreen(p), qBlue(p)};
                const int maxes[3] = {31, 63, 31};
                const std::uint16_t stored =
                    GetLe16(file.data() + 70 + ((side - 1 - y) * side + x) * 2);
                const int levels[3] = {stored >> 11, (stored >> 5) & 63, stored & 31};
                for (int c = 0; c < 3; ++c) {
                    maxDiff = std::max(maxDiff, std::abs(a[c] - q[c]));
                    if (Level(a[c], maxes[c]) != levels[c] || Level(q[c], maxes[c]) != levels[c]) {
                        QFAIL(qPrintable(QStringLiteral("pixel %1,%2 channel %3: preview %4, "
                                                        "Pillow %5, stored level %6")
                                             .arg(x)
                                             .arg(y)
                                             .arg(c)
                                             .arg(a[c])
                                             .arg(q[c])
                                             .arg(levels[c])));
                    }
                }
            }
        }
        QVERIFY(maxDiff <= 1);
        // The picture's own colours where they are flat: red top left, green bottom left,
        // and white (the background) where it was transparent.
        const int s = int(side);
        QCOMPARE(preview.pixel(s / 8, s / 4 + 2), qRgb(255, 0, 0));
        QCOMPARE(preview.pixel(s / 8, s - s / 4 - 2), qRgb(0, 255, 0));
        QCOMPARE(preview.pixel(s - s / 8, s - s / 4 - 2), qRgb(255, 255, 255));
    }
}

void LogoConversionTest::pictureConvertedOnYes_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("side");
    QTest::addColumn<QString>("question");
    QTest::newRow("big") << int(IDC_BTN_BIG_LOGO) << 120
                         << QStringLiteral("Convert it to a 120×120 RGB565 logo?");
    QTest::newRow("small") << int(IDC_BTN_SMALL_LOGO) << 80
                           << QStringLiteral("Convert it to a 80×80 RGB565 logo?");
}

void LogoConversionTest::pictureConvertedOnYes() {
    QFETCH(int, button);
    QFETCH(int, side);
    QFETCH(QString, question);
    const bool big = button == IDC_BTN_BIG_LOGO;
    const auto png = SavePng("photo.png", TestPicture(400, 400));
    m_services->questionAnswers.push_back(true);
    Choose(button, png);
    QCOMPARE(m_services->questions, std::vector<QString>{question});
    QVERIFY(m_services->messages.empty());

    // The record holds the converted file, with the defaults.
    const std::vector<std::uint8_t> expected =
        picture::ConvertPictureFile(QPath(png), std::uint32_t(side), LogoConvertOptions{}).file;
    QCOMPARE(expected.size(), big ? BIG_LOGO_SIZE : SMALL_LOGO_SIZE);
    const std::uint8_t* area =
        m_dlg->Config().bytes + (big ? CONFIG_OFF_BIG_LOGO : CONFIG_OFF_SMALL_LOGO);
    QCOMPARE(std::memcmp(area, expected.data(), expected.size()), 0);

    // The preview shows it at its own size: red top left, blue top right, green bottom left.
    QLabel* pic = Picture(big ? IDC_PIC_BIG_LOGO : IDC_PIC_SMALL_LOGO);
    QCOMPARE(pic->pixmap().size(), QSize(side, side));
    const QImage shown = pic->grab().toImage();
    const QPoint centre = pic->contentsRect().center();
    const int q = side / 4;
    QCOMPARE(QColor(shown.pixel(centre + QPoint(-q, -side / 3))), QColor(255, 0, 0));
    QCOMPARE(QColor(shown.pixel(centre + QPoint(q, -side / 3))), QColor(0, 0, 255));
    QCOMPARE(QColor(shown.pixel(centre + QPoint(-q, side / 3))), QColor(0, 255, 0));
    QCOMPARE(QColor(shown.pixel(centre + QPoint(q, side / 3))), QColor(255, 255, 255));
    // The other preview stays empty.
    QVERIFY(Picture(big ? IDC_PIC_SMALL_LOGO : IDC_PIC_BIG_LOGO)->pixmap().isNull());
}

void LogoConversionTest::pictureRefusedOnNo() {
    // A logo already chosen stays in the record and in the preview.
    const auto first = SavePng("first.png", TestPicture(120, 120));
    m_services->questionAnswers.push_back(true);
    Choose(IDC_BTN_BIG_LOGO, first);
    std::vector<std::uint8_t> before(m_dlg->Config().bytes + CONFIG_OFF_BIG_LOGO,
                                     m_dlg->Config().bytes + CONFIG_OFF_BIG_LOGO + BIG_LOGO_SIZE);
    const QImage previewBefore = Picture(IDC_PIC_BIG_LOGO)->pixmap().toImage();

    QImage other(50, 90, QImage::Format_RGB32);
    other.fill(QColor(0, 0, 255));
    m_services->questionAnswers.push_back(false);
    Choose(IDC_BTN_BIG_LOGO, SavePng("second.png", other));
    QCOMPARE(m_services->questions.size(), std::size_t(2));
    QCOMPARE(m_services->messages,
             std::vector<QString>{QStringLiteral("file format error for big logo")});
    QCOMPARE(std::memcmp(m_dlg->Config().bytes + CONFIG_OFF_BIG_LOGO, before.data(), BIG_LOGO_SIZE),
             0);
    QCOMPARE(Picture(IDC_PIC_BIG_LOGO)->pixmap().toImage(), previewBefore);
}

void LogoConversionTest::fileThatIsNoPictureIsRefusedWithoutQuestion_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    const QString bigErr = QStringLiteral("file format error for big logo");
    const QString smallErr = QStringLiteral("file format error for small logo");
    QTest::newRow("text, big") << int(IDC_BTN_BIG_LOGO) << QByteArray("not a picture\n") << bigErr;
    QTest::newRow("text, small") << int(IDC_BTN_SMALL_LOGO) << QByteArray("not a picture\n")
                                 << smallErr;
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        TestPicture(200, 200).save(&buffer, "PNG");
    }
    // A picture that does not decode: the message says why on a second line.
    QTest::newRow("truncated PNG, big")
        << int(IDC_BTN_BIG_LOGO) << png.left(png.size() / 2)
        << bigErr + QStringLiteral("\n%1: could not be decoded: Unable to read image data");
}

void LogoConversionTest::fileThatIsNoPictureIsRefusedWithoutQuestion() {
    QFETCH(int, button);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    const auto path = *m_dir / "chosen.png";
    test::WriteBytes(path, std::vector<unsigned char>(content.begin(), content.end()));
    Choose(button, path);
    QVERIFY(m_services->questions.empty());
    const QString expected =
        message.contains(QStringLiteral("%1")) ? message.arg(QPath(path)) : message;
    QCOMPARE(m_services->messages, std::vector<QString>{expected});
    for (std::size_t i = 0; i < CONFIG_SIZE; ++i) {
        QCOMPARE(m_dlg->Config().bytes[i], std::uint8_t(0));
    }
    QVERIFY(Picture(IDC_PIC_BIG_LOGO)->pixmap().isNull());
    QVERIFY(Picture(IDC_PIC_SMALL_LOGO)->pixmap().isNull());
}

QTEST_MAIN(LogoConversionTest)
#include "LogoConversionTest.moc"
