// The dialog's pieces on their own: the device texts, the filter notation, the enabling rows
// with their call order, the lamp's painting, the notification port and the logo decoder.

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

#include "AppTestSupport.h"
#include "app/ColorFlag.h"
#include "app/ControlIds.h"
#include "app/DialogServices.h"
#include "app/EnablingRules.h"
#include "app/LogoDecoder.h"
#include "app/MDevice.h"
#include "app/NotifyPort.h"
#include "support/TempDir.h"

using namespace kestro;
using namespace kestro::app;
using namespace kestro::apptest;

namespace {

// Records the calls of an enabling row.
class RecordingControls : public IDialogControls {
public:
    std::vector<ControlCall> calls;
    void EnableControl(int id, bool enable) override {
        calls.push_back({ControlCall::Kind::Enable, id, enable ? 1 : 0, {}});
    }
    void SetControlText(int id, const QString& text) override {
        calls.push_back({ControlCall::Kind::Text, id, 0, text});
    }
    void SetProgressPos(int percent) override {
        calls.push_back({ControlCall::Kind::Progress, IDC_PROGRESS, percent, {}});
    }
    void SetLampColor(int id, std::uint32_t c) override {
        calls.push_back({ControlCall::Kind::Lamp, id, static_cast<int>(c), {}});
    }
};

ControlCall En(int id, bool on) {
    return {ControlCall::Kind::Enable, id, on ? 1 : 0, {}};
}
ControlCall Tx(int id, const char* text) {
    return {ControlCall::Kind::Text, id, 0, QString::fromUtf8(text)};
}
ControlCall Pg(int percent) {
    return {ControlCall::Kind::Progress, IDC_PROGRESS, percent, {}};
}

QString Describe(const std::vector<ControlCall>& calls) {
    QStringList out;
    for (const ControlCall& c : calls) {
        out << QStringLiteral("%1:%2:%3:%4")
                   .arg(static_cast<int>(c.kind))
                   .arg(c.id)
                   .arg(c.value)
                   .arg(c.text);
    }
    return out.join(QLatin1Char(' '));
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<ControlCall>)

class DialogPartsTest : public QObject {
    Q_OBJECT
public:
    static void initMain() { UsePrivateHome(); }

private slots:
    void modelName_data();
    void modelName();
    void versionText_data();
    void versionText();
    void modelNameThenVersionKeepsBoth();
    void filterNotation_data();
    void filterNotation();
    void enablingRows_data();
    void enablingRows();
    void lampPaintsOnlyItsColour_data();
    void lampPaintsOnlyItsColour();
    void portDeliversInOrderOnTheUiThread();
    void portDropsAfterClose();
    void logoDecoding_data();
    void logoDecoding();
    void realMessageBoxHasOkOnlyAndProgramCaption();
    void realFileDialogTakesAnExistingFileWithoutQuestion_data();
    void realFileDialogTakesAnExistingFileWithoutQuestion();
};

void DialogPartsTest::modelName_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("hw");
    QTest::addColumn<QString>("name");
    QTest::newRow("1/1") << 1 << 1 << "Pellow V1 [Test Platform]";
    QTest::newRow("1/2") << 1 << 2 << "Vesk_Q V1";
    QTest::newRow("1/4") << 1 << 4 << "Aubrel V1.0";
    QTest::newRow("2/1") << 2 << 1 << "Corvane ECU V1.3.x";
    QTest::newRow("2/2") << 2 << 2 << "Corvane ECU V1.4.x";
    QTest::newRow("3/2") << 3 << 2 << "Haldor V2.0.x";
    QTest::newRow("4/1") << 4 << 1 << "Quillet V1.0.x";
    QTest::newRow("5/1") << 5 << 1 << "Brisel V1.0.x";
    QTest::newRow("6/1") << 6 << 1 << "Morrant V1.0.x";
    QTest::newRow("7/1") << 7 << 1 << "Navrel V1.0.x";
    QTest::newRow("64/1") << 64 << 1 << "Kelvane V1.x";
    // Pairs the table does not list.
    QTest::newRow("0/1") << 0 << 1 << "";
    QTest::newRow("1/3") << 1 << 3 << "";
    QTest::newRow("3/1") << 3 << 1 << "";
    QTest::newRow("3/0") << 3 << 0 << "";
    QTest::newRow("7/2") << 7 << 2 << "";
    QTest::newRow("8/1") << 8 << 1 << "";
    QTest::newRow("63/1") << 63 << 1 << "";
    QTest::newRow("64/2") << 64 << 2 << "";
    QTest::newRow("65/1") << 65 << 1 << "";
    QTest::newRow("255/1") << 255 << 1 << "";
    QTest::newRow("3/4095") << 3 << 4095 << "";
}

void DialogPartsTest::modelName() {
    QFETCH(int, type);
    QFETCH(int, hw);
    QFETCH(QString, name);
    CMDevice d;
    // A previous text must not survive.
    d.m_verMajor = 9;
    d.GetVersionText();
    d.m_deviceType = static_cast<std::uint16_t>(type);
    d.m_hwCode = static_cast<std::uint16_t>(hw);
    QCOMPARE(QString::fromUtf16(d.GetModelName()), name);
}

void DialogPartsTest::versionText_data() {
    QTest::addColumn<int>("boot");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<int>("patch");
    QTest::addColumn<QString>("text");
    QTest::newRow("app 1.2.3") << 0 << 1 << 2 << 3 << "APP:V1.02.03";
    QTest::newRow("app 2.0.15") << 0 << 2 << 0 << 15 << "APP:V2.00.15";
    QTest::newRow("app 1.100.3") << 0 << 1 << 100 << 3 << "APP:V1.100.03";
    QTest::newRow("app 255.255.255") << 0 << 255 << 255 << 255 << "APP:V255.255.255";
    QTest::newRow("app 0.0.0") << 0 << 0 << 0 << 0 << "APP:V0.00.00";
    QTest::newRow("boot 1.5") << 1 << 1 << 5 << 9 << "BOOT:V1.05";
    QTest::newRow("boot 12.123") << 1 << 12 << 123 << 0 << "BOOT:V12.123";
    QTest::newRow("boot flag 2") << 2 << 3 << 7 << 1 << "BOOT:V3.07";
}

void DialogPartsTest::versionText() {
    QFETCH(int, boot);
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(int, patch);
    QFETCH(QString, text);
    CMDevice d;
    d.m_deviceType = 3;
    d.m_hwCode = 2;
    d.GetModelName();  // a longer text before must not leave a tail
    d.m_bBoot = static_cast<std::uint32_t>(boot);
    d.m_verMajor = static_cast<std::uint8_t>(major);
    d.m_verMinor = static_cast<std::uint8_t>(minor);
    d.m_verPatch = static_cast<std::uint8_t>(patch);
    QCOMPARE(QString::fromUtf16(d.GetVersionText()), text);
}

void DialogPartsTest::modelNameThenVersionKeepsBoth() {
    // Both texts share one buffer; the first must be copied before the second is asked for.
    CMDevice d;
    d.m_deviceType = 1;
    d.m_hwCode = 1;
    d.m_verMajor = 1;
    d.m_verMinor = 2;
    d.m_verPatch = 3;
    const char16_t* first = d.GetModelName();
    const QString model = QString::fromUtf16(first);
    const char16_t* second = d.GetVersionText();
    QCOMPARE(static_cast<const void*>(first), static_cast<const void*>(second));
    QCOMPARE(model, QStringLiteral("Pellow V1 [Test Platform]"));
    QCOMPARE(QString::fromUtf16(second), QStringLiteral("APP:V1.02.03"));
}

void DialogPartsTest::filterNotation_data() {
    QTest::addColumn<QString>("pairs");
    QTest::addColumn<QString>("qt");
    QTest::newRow("big logo") << "BiglLogo (*.bmp)|*.bmp||"
                              << "BiglLogo (*.bmp)";
    QTest::newRow("small logo") << "SmallLogo (*.bmp)|*.bmp||"
                                << "SmallLogo (*.bmp)";
    QTest::newRow("config") << "kestro (*.elg)|*.elg||"
                            << "kestro (*.elg)";
    QTest::newRow("pattern not in description") << "Bitmaps|*.bmp;*.dib|All files (*.*)|*.*||"
                                                << "Bitmaps (*.bmp *.dib);;All files (*.*)";
}

void DialogPartsTest::filterNotation() {
    QFETCH(QString, pairs);
    QFETCH(QString, qt);
    QCOMPARE(QtFilterFromPairs(pairs), qt);
}

void DialogPartsTest::enablingRows_data() {
    using V = std::vector<ControlCall>;
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<V>("expected");
    const int email = IDC_EDIT_EMAIL, combo = IDC_COMBO_FONT_SIZE, big = IDC_BTN_BIG_LOGO,
              small = IDC_BTN_SMALL_LOGO, load = IDC_BTN_LOAD_CONFIG,
              modify = IDC_BTN_MODIFY_CONFIG, update = IDC_BTN_UPDATE, erase = IDC_BTN_ERASE;
    QTest::newRow("dialog start") << 0 << false
                                  << V{En(email, false),  En(combo, false), En(big, false),
                                       En(small, false),  En(load, true),   En(modify, true),
                                       En(update, false), En(erase, false)};
    const V enter{En(email, true),   En(combo, true),  En(big, true),
                  En(small, true),   En(load, true),   En(modify, true),
                  En(update, false), En(erase, false), Tx(modify, "Save Config"),
                  Tx(load, "Cancel")};
    QTest::newRow("enter edit mode, not ready") << 1 << false << enter;
    QTest::newRow("enter edit mode, ready") << 1 << true << enter;
    QTest::newRow("leave edit mode, not ready")
        << 2 << false << V{En(email, false),       En(combo, false), En(big, false),
                           En(small, false),       En(load, true),   En(modify, true),
                           En(update, false),      En(erase, false), Tx(modify, "Modify Config"),
                           Tx(load, "Load Config")};
    QTest::newRow("leave edit mode, ready")
        << 2 << true << V{En(email, false),       En(combo, false), En(big, false),
                          En(small, false),       En(load, true),   En(modify, true),
                          En(update, true),       En(erase, true),  Tx(modify, "Modify Config"),
                          Tx(load, "Load Config")};
    QTest::newRow("write started")
        << 3 << true
        << V{Pg(0), En(load, false), En(modify, false), En(update, false), En(erase, false)};
    QTest::newRow("write ended") << 4 << false
                                 << V{En(load, true), En(modify, true), En(update, true),
                                      En(erase, true), Pg(0)};
}

void DialogPartsTest::enablingRows() {
    QFETCH(int, row);
    QFETCH(bool, ready);
    QFETCH(std::vector<ControlCall>, expected);
    RecordingControls rec;
    switch (row) {
        case 0:
            ApplyStartEnabling(rec);
            break;
        case 1:
            ApplyEditModeEnabling(rec, true, ready);
            break;
        case 2:
            ApplyEditModeEnabling(rec, false, ready);
            break;
        case 3:
            ApplyJobStartEnabling(rec);
            break;
        default:
            ApplyJobEndEnabling(rec);
            break;
    }
    QCOMPARE(Describe(rec.calls), Describe(expected));
}

void DialogPartsTest::lampPaintsOnlyItsColour_data() {
    QTest::addColumn<quint32>("colorRef");
    QTest::addColumn<QColor>("color");
    QTest::newRow("red") << quint32(FLAG_RED) << QColor(255, 0, 0);
    QTest::newRow("green") << quint32(FLAG_GREEN) << QColor(0, 255, 0);
}

void DialogPartsTest::lampPaintsOnlyItsColour() {
    QFETCH(quint32, colorRef);
    QFETCH(QColor, color);
    QWidget parent;
    parent.resize(60, 60);
    CColorFlag lamp(&parent);
    lamp.setGeometry(10, 10, 21, 18);
    lamp.m_color = colorRef;
    parent.show();
    lamp.setFocus();  // no focus mark either
    const QImage img = lamp.grab().toImage();
    QCOMPARE(img.size(), QSize(21, 18));
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            if (QColor(img.pixel(x, y)) != color) {
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3")
                                     .arg(x)
                                     .arg(y)
                                     .arg(QColor(img.pixel(x, y)).name())));
            }
        }
    }
    // A click does nothing to it.
    QTest::mouseClick(&lamp, Qt::LeftButton);
    QCOMPARE(lamp.m_color, colorRef);
}

void DialogPartsTest::portDeliversInOrderOnTheUiThread() {
    CNotifyPort port;
    std::vector<std::pair<int, int>> got;
    bool offThread = false;
    const auto ui = QThread::currentThread();
    port.Open([&](std::int32_t code, std::int32_t value) {
        offThread = offThread || QThread::currentThread() != ui;
        got.emplace_back(code, value);
    });
    std::thread poster([&] {
        for (int i = 0; i <= 100; ++i) {
            DeviceNotifyForwarder(403, i, &port);
        }
        DeviceNotifyForwarder(402, 1, &port);
    });
    poster.join();
    QVERIFY(got.empty());  // nothing runs on the posting thread
    QVERIFY(WaitFor([&] { return got.size() == 102; }, 10000));
    QVERIFY(!offThread);
    for (int i = 0; i <= 100; ++i) {
        QCOMPARE(got[i], std::make_pair(403, i));
    }
    QCOMPARE(got.back(), std::make_pair(402, 1));
}

void DialogPartsTest::portDropsAfterClose() {
    std::vector<int> got;
    std::atomic<bool> stop{false};
    std::thread poster;
    {
        CNotifyPort port;
        port.Open([&](std::int32_t code, std::int32_t) { got.push_back(code); });
        // Posted before the close, handled after it: dropped.
        DeviceNotifyForwarder(0, 1, &port);
        port.Close();
        DeviceNotifyForwarder(1, 1, &port);
        QCoreApplication::processEvents();
        QVERIFY(got.empty());
        QVERIFY(!port.IsOpen());
        // A thread that keeps posting while the port is closed and then destroyed after it
        // ends: nothing is delivered and nothing is left queued for a port that is gone.
        poster = std::thread([&] {
            while (!stop.load()) {
                DeviceNotifyForwarder(403, 5, &port);
            }
        });
        QTest::qWait(20);
        stop = true;
        poster.join();
    }
    QCoreApplication::processEvents();
    QVERIFY(got.empty());
}

void DialogPartsTest::logoDecoding_data() {
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("headerSize");
    QTest::newRow("big, 40-byte header + masks, bottom-up") << 120 << 120 << 40;
    QTest::newRow("big, 40-byte header + masks, top-down") << 120 << -120 << 40;
    QTest::newRow("big, 56-byte header with masks") << 120 << 120 << 56;
    QTest::newRow("small, 40-byte header + masks") << 80 << 80 << 40;
    QTest::newRow("small, 56-byte header with masks") << 80 << 80 << 56;
    QTest::newRow("small, 52-byte header with masks") << 80 << 80 << 52;
}

void DialogPartsTest::logoDecoding() {
    QFETCH(int, side);
    QFETCH(int, height);
    QFETCH(int, headerSize);
    std::vector<unsigned char> bmp = MakeRgb565Bmp(
        side, height, [side](int x, int y) { return Quadrants(x, y, side); }, headerSize);
    if (headerSize == 52) {
        PutLe32(bmp.data() + 10, 66);
        // The pixels start right after the masks.
        std::vector<unsigned char> moved(bmp.size(), 0);
        std::copy(bmp.begin(), bmp.begin() + 66, moved.begin());
        std::copy(bmp.begin() + 72, bmp.end(), moved.begin() + 66);
        bmp = moved;
    }
    const QImage img = DecodeLogoImage(std::span<const std::uint8_t>(bmp.data(), bmp.size()));
    QVERIFY(!img.isNull());
    const int rows = height < 0 ? -height : height;
    QCOMPARE(img.size(), QSize(side, rows));
    const int q = side / 4;
    // Five-bit and six-bit channels come out at their top values, scaled or not.
    auto near = [](QColor c, int r, int g, int b) {
        return std::abs(c.red() - r) <= 8 && std::abs(c.green() - g) <= 8 &&
               std::abs(c.blue() - b) <= 8;
    };
    QVERIFY(near(QColor(img.pixel(q, q)), 255, 0, 0));
    QVERIFY(near(QColor(img.pixel(side - q, q)), 0, 255, 0));
    QVERIFY(near(QColor(img.pixel(q, rows - q)), 0, 0, 255));
    QVERIFY(near(QColor(img.pixel(side - q, rows - q)), 255, 255, 255));
    // The bytes handed in are not touched.
    QCOMPARE(GetLe32(bmp.data() + 14), static_cast<std::uint32_t>(headerSize));
}

namespace {

// Runs `answer` on the modal widget of type T as soon as it shows, from inside its loop.
template <typename T>
void AnswerModal(const std::function<void(T*)>& answer) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            answer(w);
        }
    });
    timer->start();
}

}  // namespace

void DialogPartsTest::realMessageBoxHasOkOnlyAndProgramCaption() {
    QtDialogServices services;
    QString title;
    QString text;
    QList<QAbstractButton*> buttons;
    QMessageBox::StandardButtons standard;
    AnswerModal<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        buttons = box->buttons();
        standard = box->standardButtons();
        box->button(QMessageBox::Ok)->click();
    });
    services.ShowMessage(nullptr, QStringLiteral("更新成功"));
    QCOMPARE(title, QCoreApplication::applicationName());
    QCOMPARE(title, QStringLiteral("app_parts_tests"));
    QCOMPARE(text, QStringLiteral("更新成功"));
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(standard, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void DialogPartsTest::realFileDialogTakesAnExistingFileWithoutQuestion_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("qtFilter");
    QTest::newRow("Save Config") << "Select File"
                                 << "elg"
                                 << "kestro.elg"
                                 << "kestro (*.elg)|*.elg||"
                                 << "kestro (*.elg)";
    QTest::newRow("Load Config") << "选择打开的配置文件"
                                 << "elg"
                                 << "kestro.elg"
                                 << "kestro (*.elg)|*.elg||"
                                 << "kestro (*.elg)";
    QTest::newRow("big logo") << ""
                              << "bmp"
                              << ""
                              << "BiglLogo (*.bmp)|*.bmp||"
                              << "BiglLogo (*.bmp)";
}

void DialogPartsTest::realFileDialogTakesAnExistingFileWithoutQuestion() {
    QFETCH(QString, title);
    QFETCH(QString, suffix);
    QFETCH(QString, initial);
    QFETCH(QString, filter);
    QFETCH(QString, qtFilter);
    test::TempDir dir;
    const auto existing = dir / ("kestro." + suffix.toStdString());
    test::WriteBytes(existing, {1, 2, 3});
    QtDialogServices services;
    QString shownTitle;
    QStringList shownFilters;
    QString shownSuffix;
    QStringList shownSelection;
    bool openMode = false;
    bool questionAsked = false;
    AnswerModal<QFileDialog>([&](QFileDialog* d) {
        shownTitle = d->windowTitle();
        shownFilters = d->nameFilters();
        shownSuffix = d->defaultSuffix();
        shownSelection = d->selectedFiles();
        openMode = d->acceptMode() == QFileDialog::AcceptOpen;
        // As the user types the path into the file name field.
        auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (name != nullptr) {
            name->setText(QPath(existing));
        }
        QMetaObject::invokeMethod(d, "accept", Qt::DirectConnection);
        questionAsked = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        if (questionAsked) {
            QApplication::activeModalWidget()->close();
        }
        if (d->isVisible()) {
            d->reject();  // not taken: the test fails below instead of hanging
        }
    });
    const std::optional<QString> chosen =
        services.AskFile(nullptr, FileRequest{title, suffix, initial, filter});
    QVERIFY(chosen.has_value());
    QCOMPARE(QFileInfo(*chosen).canonicalFilePath(),
             QFileInfo(QPath(existing)).canonicalFilePath());
    QVERIFY(!questionAsked);
    QVERIFY(openMode);
    if (!title.isEmpty()) {
        QCOMPARE(shownTitle, title);
    }
    QCOMPARE(shownFilters, QStringList{qtFilter});
    QCOMPARE(shownSuffix, suffix);
    if (!initial.isEmpty()) {
        QVERIFY(!shownSelection.isEmpty());
        QCOMPARE(QFileInfo(shownSelection.front()).fileName(), initial);
    }
    // Cancelled: nothing.
    AnswerModal<QFileDialog>([](QFileDialog* d) { d->reject(); });
    QVERIFY(!services.AskFile(nullptr, FileRequest{title, suffix, initial, filter}).has_value());
}

QTEST_MAIN(DialogPartsTest)
#include "DialogPartsTest.moc"
