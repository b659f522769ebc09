// The Qt dialog's pieces on their own: the filter notation, the lamp's painting, the road of
// the notifications to the user-interface thread, the logo decoder and the real boxes.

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
#include <numeric>
#include <thread>

#include "AppTestSupport.h"
#include "app/ColorFlag.h"
#include "app/KestroDlg.h"
#include "app/QtDialogServices.h"
#include "dialoglogic/ControlIds.h"
#include "picture/LogoDecoder.h"
#include "support/TempDir.h"

using namespace kestro;
using namespace kestro::app;
using namespace kestro::dialog;
using namespace kestro::picture;
using namespace kestro::apptest;

namespace {

// The dialog on a bridge port that refuses and an empty HID platform, shown, its control calls
// traced.
struct ShownDialog {
    // The dialog below gets these members as raw pointers, and it is declared after them, so it is
    // destroyed before the services, platform and port it uses.
    ScriptedServices services;
    SimHidPlatform hid;
    RefusingPort refusing;
    std::unique_ptr<CKestroDlg> dlg;
    std::vector<ControlCall> trace;
    ShownDialog() {
        CKestroDlg::Seams seams;
        seams.services = &services;
        seams.hidPlatform = &hid;
        seams.socketPort = refusing.Port();
        dlg = std::make_unique<CKestroDlg>(seams);
        dlg->show();
        // The trace is attached only after show(), so control calls made while the dialog is built
        // and shown are not recorded.
        dlg->SetControlTrace(&trace);
    }
    // Keeps, in call order, only the values of progress-bar calls; every other kind of traced call
    // is skipped.
    std::vector<int> Progress() const {
        std::vector<int> out;
        for (const ControlCall& c : trace) {
            if (c.kind == ControlCall::Kind::Progress) {
                out.push_back(c.value);
            }
        }
        return out;
    }
};

}  // namespace

class DialogPartsTest : public QObject {
    Q_OBJECT
public:
    // QTEST_MAIN calls initMain before it creates the application object, so this runs before any
    // Qt setup.
    static void initMain() { UsePrivateHome(); }

private slots:
    // Each _data slot fills a table, and QtTest runs the matching slot once per row.
    void filterNotation_data();
    void filterNotation();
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

void DialogPartsTest::filterNotation_data() {
    QTest::addColumn<QString>("pairs");
    QTest::addColumn<QString>("qt");
    QTest::newRow("big logo") << "BiglLogo (*.bmp)|*.bmp||"
                              << "BiglLogo (*.bmp)";
    QTest::newRow("small logo") << "SmallLogo (*.bmp)|*.bmp||"
                                << "SmallLogo (*.bmp)";
    QTest::newRow("config") << "kestro (*.elg)|*.elg||"
                            << "kestro (*.elg)";
    // When the description lacks the pattern, the patterns are appended in parentheses with ';'
    // turned into spaces, and filters are joined by ';;'. A description that already shows its
    // pattern is kept unchanged, as in the three rows above.
    QTest::newRow("pattern not in description") << "Bitmaps|*.bmp;*.dib|All files (*.*)|*.*||"
                                                << "Bitmaps (*.bmp *.dib);;All files (*.*)";
}

void DialogPartsTest::filterNotation() {
    QFETCH(QString, pairs);
    QFETCH(QString, qt);
    QCOMPARE(QtFilterFromPairs(pairs), qt);
}

void DialogPartsTest::lampPaintsOnlyItsColour_data() {
    QTest::addColumn<quint32>("colorRef");
    QTest::addColumn<QColor>("color");
    // The stored value is the flag constant, and the grabbed pixels must match the plain RGB
    // colour given beside it.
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
    // Every pixel of the grab must be the one colour, so any border, frame or focus mark drawn
    // inside the 21 by 18 area fails the loop below.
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
    // A click through the window does nothing to it.
    QSignalSpy clicked(&lamp, &QAbstractButton::clicked);
    // A synthetic click through the window handle is delivered only once the window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    // The click is sent to the parent's window at the lamp's centre, so it is routed as a real one
    // would be. The lamp still emits clicked, but its colour must stay as set.
    QTest::mouseClick(parent.windowHandle(), Qt::LeftButton, {}, lamp.geometry().center());
    QCOMPARE(clicked.count(), 1);  // the click reached it
    QCOMPARE(lamp.m_color, colorRef);
}

void DialogPartsTest::portDeliversInOrderOnTheUiThread() {
    ShownDialog shown;
    std::thread poster([&] {
        for (int i = 0; i <= 100; ++i) {
            // Posts from a plain thread, as a device thread would. i from 0 to 100 inclusive gives
            // 101 progress notices.
            DeviceNotifyForwarder(NOTIFY_JOB_PROGRESS, i, &shown.dlg->Logic().Port());
        }
        DeviceNotifyForwarder(NOTIFY_JOB_END, 1, &shown.dlg->Logic().Port());
    });
    // While join blocks the main thread no event can be handled, so any progress seen right after
    // it would have run on the posting thread.
    poster.join();
    QVERIFY(shown.Progress().empty());  // nothing runs on the posting thread
    QVERIFY(WaitFor([&] { return !shown.services.messages.empty(); }, 10000));
    // expected is 0, 1, …, 100 followed by 0, so 102 values in all, and any reordering fails the
    // comparison.
    std::vector<int> expected(101);
    std::iota(expected.begin(), expected.end(), 0);
    expected.push_back(0);  // the end row sets the bar back
    QCOMPARE(shown.Progress(), expected);
    // The job end with value 1 is shown as the success message, and it is the only message.
    QCOMPARE(shown.services.messages, std::vector<QString>{QStringLiteral("更新成功")});
}

void DialogPartsTest::portDropsAfterClose() {
    ShownDialog shown;
    // Posted before the close, handled after it: dropped.
    DeviceNotifyForwarder(NOTIFY_JOB_PROGRESS, 40, &shown.dlg->Logic().Port());
    // done(Rejected) closes the port while the progress notice posted above is still waiting in
    // the event queue.
    shown.dlg->done(QDialog::Rejected);
    QVERIFY(!shown.dlg->Logic().Port().IsOpen());
    std::atomic<bool> stop{false};
    // Keeps posting end notices from a second thread while qWait runs the event loop for about 20
    // ms, so posts after the close race with event handling.
    std::thread poster([&] {
        while (!stop.load()) {
            DeviceNotifyForwarder(NOTIFY_JOB_END, 1, &shown.dlg->Logic().Port());
        }
    });
    QTest::qWait(20);
    stop = true;
    poster.join();
    // A last pass handles anything posted just before the join, so a late delivery cannot slip
    // past the checks.
    QCoreApplication::processEvents();
    QVERIFY(shown.Progress().empty());
    QVERIFY(shown.services.messages.empty());
}

void DialogPartsTest::logoDecoding_data() {
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("headerSize");
    // A negative height is the BMP way of storing rows top-down, so these two rows decode the same
    // picture from opposite row orders.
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
        // Offset 10 of a BMP is its pixel-data offset, and 66 is the 14-byte file header plus the
        // 52-byte info header.
        PutLe32(bmp.data() + 10, 66);
        // The pixels start right after the masks.
        std::vector<unsigned char> moved(bmp.size(), 0);
        // Keeps the first 66 bytes and moves everything from byte 72 down to 66. Because moved
        // keeps the original size, it ends with six zero bytes.
        std::copy(bmp.begin(), bmp.begin() + 66, moved.begin());
        std::copy(bmp.begin() + 72, bmp.end(), moved.begin() + 66);
        bmp = moved;
    }
    const QImage img = DecodeLogoImage(std::span<const std::uint8_t>(bmp.data(), bmp.size()));
    QVERIFY(!img.isNull());
    // For a top-down row of -120 this gives 120 rows.
    const int rows = height < 0 ? -height : height;
    QCOMPARE(img.size(), QSize(side, rows));
    // For side 120, q is 30, so the samples below sit at (30,30), (90,30), (30,90) and (90,90),
    // well inside each quadrant.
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
    // The timer has no parent. It deletes itself with deleteLater once it has found the widget.
    auto* timer = new QTimer;
    timer->setInterval(10);
    // The call that opens the modal blocks the caller, so this polls every 10 ms from inside the
    // modal's own event loop. The timer stops before answer runs, so answer runs once.
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            answer(w);
        }
    });
    // Must be started before the call that opens the modal, because that call returns only after
    // the modal has closed.
    timer->start();
}

}  // namespace

void DialogPartsTest::realMessageBoxHasOkOnlyAndProgramCaption() {
    QtDialogServices services(nullptr);
    QString title;
    QString text;
    QList<QAbstractButton*> buttons;
    QMessageBox::StandardButtons standard;
    AnswerModal<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        buttons = box->buttons();
        standard = box->standardButtons();
        // Clicking Ok ends the box's loop, so ShowMessage returns and the checks below can run.
        box->button(QMessageBox::Ok)->click();
    });
    services.ShowMessage(u"更新成功");
    QCOMPARE(title, QCoreApplication::applicationName());
    QCOMPARE(title, QStringLiteral("app_parts_tests"));
    QCOMPARE(text, QStringLiteral("更新成功"));
    // Exactly one button, and the only standard button it carries is Ok.
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(standard, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void DialogPartsTest::realFileDialogTakesAnExistingFileWithoutQuestion_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("qtFilter");
    // Every row, this "Save Config" one included, expects the dialog in open mode and an existing
    // file taken without a question.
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
    // Empty title and initial make the title and selection checks below skip this row.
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
    QtDialogServices services(nullptr);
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
        // Called directly, so whatever accept does has happened before the modal-box check on the
        // next line.
        QMetaObject::invokeMethod(d, "accept", Qt::DirectConnection);
        questionAsked = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        if (questionAsked) {
            QApplication::activeModalWidget()->close();
        }
        if (d->isVisible()) {
            d->reject();  // not taken: the test fails below instead of hanging
        }
    });
    const FileRequest request{title.toStdU16String(), suffix.toStdU16String(),
                              initial.toStdU16String(), filter.toStdU16String()};
    const std::optional<ChosenFile> chosen = services.AskFile(request);
    QVERIFY(chosen.has_value());
    // canonicalFilePath resolves links, so a temporary directory reached through an alias still
    // compares equal.
    QCOMPARE(QFileInfo(QString::fromStdU16String(chosen->shown)).canonicalFilePath(),
             QFileInfo(QPath(existing)).canonicalFilePath());
    QVERIFY(std::filesystem::equivalent(chosen->path, existing));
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
    QVERIFY(!services.AskFile(request).has_value());
}

// Creates the application object, calls initMain first, then runs every private slot in
// declaration order.
QTEST_MAIN(DialogPartsTest)
#include "DialogPartsTest.moc"
