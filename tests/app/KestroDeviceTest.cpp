// The dialog with the emulated device: kestro-devsim runs as a separate process on a port it
// picks itself, and the dialog's socket link is pointed there. The HID platform is an empty
// simulated one, so only the socket link ever comes up.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <cstring>

#include "AppTestSupport.h"
#include "app/ColorFlag.h"
#include "app/ControlIds.h"
#include "support/TempDir.h"

using namespace kestro;
using namespace kestro::app;
using namespace kestro::apptest;

namespace {

// Generous: a write of the whole ExImage takes several seconds, more under the sanitizers.
constexpr int kDeviceMs = 20000;
constexpr int kWriteMs = 300000;

}  // namespace

class KestroDeviceTest : public QObject {
    Q_OBJECT
public:
    static void initMain() { UsePrivateHome(); }

private slots:
    void init();
    void cleanup();

    void deviceTexts_data();
    void deviceTexts();
    void updateWritesTheBlockThenDeviceStops();
    void verifyFailureShowsFailure();
    void closingWhileWritingEndsPromptly();

private:
    bool StartDialog(const QStringList& devsimArgs);
    QPushButton* Button(int id) { return qobject_cast<QPushButton*>(m_dlg->Control(id)); }
    // A left click on the button through the dialog's window.
    void Click(int id) { ClickThroughWindow(m_dlg.get(), Button(id)); }
    QLineEdit* Edit(int id) { return qobject_cast<QLineEdit*>(m_dlg->Control(id)); }
    CColorFlag* Lamp(int id) { return qobject_cast<CColorFlag*>(m_dlg->Control(id)); }
    QProgressBar* Progress() { return qobject_cast<QProgressBar*>(m_dlg->Control(IDC_PROGRESS)); }
    bool BothLampsGreen() {
        return Lamp(IDC_FLAG_USBLINK)->m_color == FLAG_GREEN &&
               Lamp(IDC_FLAG_DEVICE)->m_color == FLAG_GREEN;
    }
    // Chooses both logos and saves the settings, so the block carries real content.
    void MakeConfiguration();

    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<DevsimProcess> m_devsim;
    std::unique_ptr<ScriptedServices> m_services;
    std::unique_ptr<SimHidPlatform> m_hid;
    std::unique_ptr<CKestroDlg> m_dlg;
};

void KestroDeviceTest::init() {
    m_dir = std::make_unique<test::TempDir>();
    m_devsim = std::make_unique<DevsimProcess>();
    m_services = std::make_unique<ScriptedServices>();
    m_hid = std::make_unique<SimHidPlatform>();
}

void KestroDeviceTest::cleanup() {
    m_dlg.reset();
    m_devsim.reset();
    m_hid.reset();
    m_services.reset();
    m_dir.reset();
}

bool KestroDeviceTest::StartDialog(const QStringList& devsimArgs) {
    if (!m_devsim->Start(devsimArgs)) {
        qWarning() << "kestro-devsim did not start:" << m_devsim->Output();
        return false;
    }
    CKestroDlg::Seams seams;
    seams.services = m_services.get();
    seams.hidPlatform = m_hid.get();
    seams.socketPort = m_devsim->Port();
    m_dlg = std::make_unique<CKestroDlg>(seams);
    m_dlg->show();
    return true;
}

void KestroDeviceTest::MakeConfiguration() {
    Click(IDC_BTN_MODIFY_CONFIG);
    const auto big = *m_dir / "big.bmp";
    const auto small = *m_dir / "small.bmp";
    test::WriteBytes(big,
                     MakeRgb565Bmp(120, 120, [](int x, int y) { return Quadrants(x, y, 120); }));
    test::WriteBytes(small, MakeRgb565Bmp(80, 80, [](int x, int y) {
                         return static_cast<std::uint16_t>(x * 97 + y * 31);
                     }));
    m_services->fileAnswers.push_back(QPath(big));
    Click(IDC_BTN_BIG_LOGO);
    m_services->fileAnswers.push_back(QPath(small));
    Click(IDC_BTN_SMALL_LOGO);
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("owner@example.com"));
    qobject_cast<QComboBox*>(m_dlg->Control(IDC_COMBO_FONT_SIZE))->setCurrentIndex(2);
    Click(IDC_BTN_MODIFY_CONFIG);  // Save Config; the file dialog is cancelled
    QVERIFY(m_services->messages.empty());
    QCOMPARE(m_dlg->Config().Magic(), CONFIG_MAGIC);
}

void KestroDeviceTest::deviceTexts_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("hardware");
    QTest::addColumn<QString>("software");
    QTest::newRow("Haldor in its application")
        << QStringList{} << QStringLiteral("Haldor V2.0.x") << QStringLiteral("APP:V1.02.03");
    QTest::newRow("Haldor in its boot loader")
        << QStringList{QStringLiteral("--boot-loader"), QStringLiteral("--leave-boot"),
                       QStringLiteral("never")}
        << QStringLiteral("Haldor V2.0.x") << QStringLiteral("BOOT:V1.05");
    QTest::newRow("type 3, unlisted hardware code")
        << QStringList{QStringLiteral("--hw-code"), QStringLiteral("1")} << QString()
        << QStringLiteral("APP:V1.02.03");
    QTest::newRow("another type of the family")
        << QStringList{QStringLiteral("--type"),        QStringLiteral("2"),
                       QStringLiteral("--hw-code"),     QStringLiteral("2"),
                       QStringLiteral("--app-version"), QStringLiteral("2.0.15")}
        << QStringLiteral("Corvane ECU V1.4.x") << QStringLiteral("APP:V2.00.15");
}

void KestroDeviceTest::deviceTexts() {
    QFETCH(QStringList, args);
    QFETCH(QString, hardware);
    QFETCH(QString, software);
    QVERIFY(StartDialog(args));
    QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
    QCOMPARE(Edit(IDC_EDIT_HARDWARE)->text(), hardware);
    QCOMPARE(Edit(IDC_EDIT_SOFTWARE)->text(), software);
    // Any device type enables both device buttons.
    QVERIFY(Button(IDC_BTN_UPDATE)->isEnabled());
    QVERIFY(Button(IDC_BTN_ERASE)->isEnabled());
    QVERIFY(m_services->messages.empty());
}

void KestroDeviceTest::updateWritesTheBlockThenDeviceStops() {
    const auto storage = *m_dir / "storage.bin";
    QVERIFY(StartDialog({QStringLiteral("--storage"), QPath(storage)}));
    QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
    MakeConfiguration();
    const auto expected = BuildExImageBlock(m_dlg->Config());

    int highest = 0;
    bool backwards = false;
    connect(Progress(), &QProgressBar::valueChanged, this, [&](int v) {
        if (v != 0 && v < highest) {
            backwards = true;
        }
        highest = std::max(highest, v);
    });
    int progressAtMessage = -1;
    m_services->onMessage = [&](const QString&) { progressAtMessage = Progress()->value(); };
    Click(IDC_BTN_UPDATE);
    // While the job runs the four buttons are disabled.
    QTRY_VERIFY_WITH_TIMEOUT(!Button(IDC_BTN_UPDATE)->isEnabled(), kDeviceMs);
    QVERIFY(!Button(IDC_BTN_ERASE)->isEnabled());
    QVERIFY(!Button(IDC_BTN_LOAD_CONFIG)->isEnabled());
    QVERIFY(!Button(IDC_BTN_MODIFY_CONFIG)->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!m_services->messages.empty(), kWriteMs);
    QCOMPARE(m_services->messages, std::vector<QString>{QStringLiteral("更新成功")});
    QCOMPARE(highest, 100);
    QVERIFY(!backwards);
    QCOMPARE(progressAtMessage, 0);
    QVERIFY(Button(IDC_BTN_UPDATE)->isEnabled());
    QVERIFY(Button(IDC_BTN_MODIFY_CONFIG)->isEnabled());

    // The emulator stops: lamps red, fields cleared, device buttons disabled.
    QVERIFY(m_devsim->Stop());
    QTRY_VERIFY_WITH_TIMEOUT(Lamp(IDC_FLAG_USBLINK)->m_color == FLAG_RED, kDeviceMs);
    QTRY_VERIFY_WITH_TIMEOUT(Lamp(IDC_FLAG_DEVICE)->m_color == FLAG_RED, kDeviceMs);
    QVERIFY(Edit(IDC_EDIT_HARDWARE)->text().isEmpty());
    QVERIFY(Edit(IDC_EDIT_SOFTWARE)->text().isEmpty());
    QVERIFY(!Button(IDC_BTN_UPDATE)->isEnabled());
    QVERIFY(!Button(IDC_BTN_ERASE)->isEnabled());
    QVERIFY(Button(IDC_BTN_LOAD_CONFIG)->isEnabled());

    // The storage the emulator saved holds the block from address 0.
    const auto saved = test::ReadBytes(storage);
    QVERIFY(saved.size() >= EXIMAGE_SIZE);
    QCOMPARE(std::memcmp(saved.data(), expected->bytes, EXIMAGE_SIZE), 0);
}

void KestroDeviceTest::verifyFailureShowsFailure() {
    QVERIFY(StartDialog({QStringLiteral("--flip-byte-at"), QStringLiteral("20000")}));
    QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
    int progressAtMessage = -1;
    m_services->onMessage = [&](const QString&) { progressAtMessage = Progress()->value(); };
    Click(IDC_BTN_UPDATE);
    QTRY_VERIFY_WITH_TIMEOUT(!m_services->messages.empty(), kWriteMs);
    QCOMPARE(m_services->messages, std::vector<QString>{QStringLiteral("更新失败")});
    QCOMPARE(progressAtMessage, 0);
    QVERIFY(Button(IDC_BTN_UPDATE)->isEnabled());
    QVERIFY(Button(IDC_BTN_ERASE)->isEnabled());
}

void KestroDeviceTest::closingWhileWritingEndsPromptly() {
    const int threadsBefore = ProgramThreadCount();
    QVERIFY(StartDialog({}));
    QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
    // The worker, the poller, the HID reader and the socket link run.
    QCOMPARE(ProgramThreadCount(), threadsBefore + 4);
    Click(IDC_BTN_UPDATE);
    // Well into the write phase.
    QTRY_VERIFY_WITH_TIMEOUT(Progress()->value() >= 5, kWriteMs);
    QElapsedTimer timer;
    timer.start();
    m_dlg->close();  // the window's close box
    QVERIFY(!m_dlg->isVisible());
    m_dlg.reset();
    const qint64 ms = timer.elapsed();
    qInfo("closing during a write took %lld ms", static_cast<long long>(ms));
    // Only a hang fails here; the benchmark measures the time.
    QVERIFY2(ms < 10000, qPrintable(QString::number(ms)));
    QCOMPARE(ProgramThreadCount(), threadsBefore);
    QVERIFY(m_services->messages.empty());  // the end notice of the stopped job is dropped
    // The emulator saw the job stop and is still serving.
    QVERIFY(m_devsim->Stop());
}

QTEST_MAIN(KestroDeviceTest)
#include "KestroDeviceTest.moc"
