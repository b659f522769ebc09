// The dialog with the emulated device: kestro-devsim runs as a separate process on a port it
// picks itself, and the dialog's socket link is pointed there. The HID platform is an empty
// simulated one, so only the socket link ever comes up.

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "AppTestSupport.h"
#include "app/ColorFlag.h"
#include "dialoglogic/ControlIds.h"
#include "support/ExpectedBlock.h"
#include "support/TempDir.h"

using namespace kestro;
using namespace kestro::app;
using namespace kestro::dialog;
using namespace kestro::picture;
using namespace kestro::apptest;

namespace {

// Generous: a write of the whole ExImage takes several seconds, more under the sanitizers.
constexpr int kDeviceMs = 20000;
constexpr int kWriteMs = 300000;

// The block a device must hold after a write of the record, made by the tests' own builder.
std::vector<std::uint8_t> ExpectedBlock(const ExImageConfig& config) {
    return test::ExpectedBlockFromElg({config.bytes, config.bytes + CONFIG_SIZE});
}

// Sits in front of the dialog's callbacks to force the order in which notices reach it, the
// way a slow user-interface thread or an unlucky schedule would: the presence notice waits in
// the worker's slot until the job it let begin has posted its start notice, and the start
// notice can be held back until the test releases it.
struct NoticeOrder {
    DeviceCallback forward = nullptr;  // the dialog's own global callback
    void* forwardUser = nullptr;
    TransferWorker* worker = nullptr;
    bool holdJobStart = false;  // until Release; 120 s at most, which only a hang reaches

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::int32_t> posted;  // the codes as they went to the dialog
    bool jobStartHeld = false;
    bool released = false;

    static void Global(std::int32_t code, std::int32_t value, void* user) {
        auto* o = static_cast<NoticeOrder*>(user);
        if (code == NOTIFY_JOB_START && o->holdJobStart) {
            std::unique_lock lock(o->mutex);
            o->jobStartHeld = true;
            o->cv.notify_all();
            o->cv.wait_for(lock, std::chrono::seconds(120), [o] { return o->released; });
        }
        o->forward(code, value, o->forwardUser);
        std::lock_guard lock(o->mutex);
        o->posted.push_back(code);
        o->cv.notify_all();
    }
    static void TypeSlot(std::int32_t code, std::int32_t value, void* user) {
        auto* o = static_cast<NoticeOrder*>(user);
        TransferWorker::OnDeviceEvent(code, value, o->worker);
        if (code == NOTIFY_DEVICE && value != 0) {
            std::unique_lock lock(o->mutex);
            o->cv.wait_for(lock, std::chrono::seconds(10), [o] {
                return std::find(o->posted.begin(), o->posted.end(), NOTIFY_JOB_START) !=
                       o->posted.end();
            });
        }
    }
    bool WaitJobStartHeld() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [this] { return jobStartHeld; });
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    std::vector<std::int32_t> Posted() {
        std::lock_guard lock(mutex);
        return posted;
    }
    // Whether the start notice is still held back (it has not reached the dialog).
    bool JobStartHeld() {
        std::lock_guard lock(mutex);
        return jobStartHeld &&
               std::find(posted.begin(), posted.end(), NOTIFY_JOB_START) == posted.end();
    }
};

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
    void updateThroughABridgeThatAnswersLate();
    void verifyFailureShowsFailure();
    void closingWhileWritingEndsPromptly();
    void presenceAfterTheJobStartKeepsTheButtonsDisabled();
    void clicksDuringAJobNeitherWaitNorErase();
    void eraseByClickErasesTheFirstBlockAndShowsNothing();
    void refusedDeviceKeepsTheDeviceLampRed_data();
    void refusedDeviceKeepsTheDeviceLampRed();
    void linkLostDuringAWriteShowsFailure_data();
    void linkLostDuringAWriteShowsFailure();

private:
    // kestro-devsim with its timing checks (--check-timing) and `devsimArgs`, and the dialog.
    bool StartDialog(const QStringList& devsimArgs);
    // Stops the emulator; it must have counted no chunk write or status read that came
    // before the device's chunk pause or erase time was over.
    void StopDevsimExpectingTimingKept();
    // The dialog alone, its socket link pointed at `port`, where no device answers yet.
    void StartDialogOnPort(std::uint16_t port);
    // Puts a NoticeOrder in front of the dialog's global slot (and the worker's slot when
    // `typeSlot`); undone by the cleanup, before the dialog goes.
    NoticeOrder& Interpose(bool typeSlot, bool holdJobStart);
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
    std::unique_ptr<NoticeOrder> m_order;
};

void KestroDeviceTest::init() {
    m_dir = std::make_unique<test::TempDir>();
    m_devsim = std::make_unique<DevsimProcess>();
    m_services = std::make_unique<ScriptedServices>();
    m_hid = std::make_unique<SimHidPlatform>();
}

void KestroDeviceTest::cleanup() {
    if (m_order) {
        // Each call waits for the notices in progress, so none reaches the order afterwards.
        m_order->Release();
        CDeviceBase& d = m_dlg->Device();
        d.SetTypeCallback(TransferWorker::SERVED_DEVICE_TYPE, &TransferWorker::OnDeviceEvent,
                          &m_dlg->Worker());
        d.SetGlobalCallback(m_order->forward, m_order->forwardUser);
    }
    m_dlg.reset();
    m_order.reset();
    m_devsim.reset();
    m_hid.reset();
    m_services.reset();
    m_dir.reset();
}

bool KestroDeviceTest::StartDialog(const QStringList& devsimArgs) {
    if (!m_devsim->Start(devsimArgs + QStringList{QStringLiteral("--check-timing")})) {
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

void KestroDeviceTest::StopDevsimExpectingTimingKept() {
    QVERIFY(m_devsim->Stop());
    const QByteArray output = m_devsim->Output();
    const qsizetype timing = output.lastIndexOf("timing: ");
    QVERIFY2(timing >= 0, "the emulator reported no timing");
    const QByteArray line = output.mid(timing, output.indexOf('\n', timing) - timing);
    QVERIFY2(line.startsWith("timing: 0 violation(s)"), line.constData());
}

void KestroDeviceTest::StartDialogOnPort(std::uint16_t port) {
    CKestroDlg::Seams seams;
    seams.services = m_services.get();
    seams.hidPlatform = m_hid.get();
    seams.socketPort = port;
    m_dlg = std::make_unique<CKestroDlg>(seams);
    m_dlg->show();
}

NoticeOrder& KestroDeviceTest::Interpose(bool typeSlot, bool holdJobStart) {
    m_order = std::make_unique<NoticeOrder>();
    NoticeOrder& order = *m_order;
    CDeviceBase& device = m_dlg->Device();
    order.forward = device.m_globalCallback;
    order.forwardUser = device.m_globalUser;
    order.worker = &m_dlg->Worker();
    order.holdJobStart = holdJobStart;
    device.SetGlobalCallback(&NoticeOrder::Global, &order);
    if (typeSlot) {
        device.SetTypeCallback(TransferWorker::SERVED_DEVICE_TYPE, &NoticeOrder::TypeSlot, &order);
    }
    return order;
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
    const std::vector<std::uint8_t> expected = ExpectedBlock(m_dlg->Config());
    QCOMPARE(expected.size(), EXIMAGE_SIZE);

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
    StopDevsimExpectingTimingKept();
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
    QCOMPARE(std::memcmp(saved.data(), expected.data(), EXIMAGE_SIZE), 0);
}

void KestroDeviceTest::updateThroughABridgeThatAnswersLate() {
    // Every reply 25 ms late, as from a bridge on a busy machine (well inside the link's reply
    // window): the write still succeeds.
    const auto storage = *m_dir / "storage.bin";
    QVERIFY(
        StartDialog({QStringLiteral("--storage"), QPath(storage), QStringLiteral("--reply-delay"),
                     QStringLiteral("25"), QStringLiteral("--chunk-pause"), QStringLiteral("0"),
                     QStringLiteral("--erase-time"), QStringLiteral("0"),
                     QStringLiteral("--busy-reads"), QStringLiteral("0")}));
    QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
    MakeConfiguration();
    const std::vector<std::uint8_t> expected = ExpectedBlock(m_dlg->Config());
    QCOMPARE(expected.size(), EXIMAGE_SIZE);
    QElapsedTimer timer;
    timer.start();
    Click(IDC_BTN_UPDATE);
    QTRY_VERIFY_WITH_TIMEOUT(!m_services->messages.empty(), kWriteMs);
    qInfo("write with every reply 25 ms late: %.1f s", timer.elapsed() / 1000.0);
    QCOMPARE(m_services->messages, std::vector<QString>{QStringLiteral("更新成功")});
    QVERIFY(m_devsim->Stop());
    const auto saved = test::ReadBytes(storage);
    QVERIFY(saved.size() >= EXIMAGE_SIZE);
    QCOMPARE(std::memcmp(saved.data(), expected.data(), EXIMAGE_SIZE), 0);
}

void KestroDeviceTest::verifyFailureShowsFailure() {
    QVERIFY(StartDialog({QStringLiteral("--flip-byte-at"), QStringLiteral("20000")}));
    QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
    int progressAtMessage = -1;
    m_services->onMessage = [&](const QString&) { progressAtMessage = Progress()->value(); };
    Click(IDC_BTN_UPDATE);
    QTRY_VERIFY_WITH_TIMEOUT(!m_services->messages.empty(), kWriteMs);
    QCOMPARE(m_services->messages, std::vector<QString>{QStringLiteral("更新失败")});
    // Failed for the flipped byte, not for anything else (a lost packet would fail it too).
    QCOMPARE(m_dlg->Worker().LastFailure(), JobFailure::Mismatch);
    QCOMPARE(m_dlg->Worker().FailureAddress(), std::int64_t{0x004E20});
    QCOMPARE(progressAtMessage, 0);
    QVERIFY(Button(IDC_BTN_UPDATE)->isEnabled());
    QVERIFY(Button(IDC_BTN_ERASE)->isEnabled());
    StopDevsimExpectingTimingKept();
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
    StopDevsimExpectingTimingKept();
}

// A request is pending when the device appears. The worker's slot hears the presence first
// and its job posts the start notice before the presence notice reaches the dialog (forced
// here). The presence notice must not enable "Update ExImage" and "Erase ExImage" in the
// middle of that job.
void KestroDeviceTest::presenceAfterTheJobStartKeepsTheButtonsDisabled() {
    auto refusing = std::make_unique<RefusingPort>();
    const std::uint16_t port = refusing->Port();
    QVERIFY(port != 0);
    StartDialogOnPort(port);
    NoticeOrder& order = Interpose(true, false);
    // The request the user made earlier (the handler's own call).
    QVERIFY(m_dlg->Worker().RequestWrite(*BuildExImageBlock(m_dlg->Config())));

    refusing.reset();
    QVERIFY(m_devsim->Start(
        {QStringLiteral("--port"), QString::number(port), QStringLiteral("--check-timing")}));
    QTRY_VERIFY_WITH_TIMEOUT(Lamp(IDC_FLAG_DEVICE)->m_color == FLAG_GREEN, kDeviceMs);
    const std::vector<std::int32_t> posted = order.Posted();
    const auto start = std::find(posted.begin(), posted.end(), NOTIFY_JOB_START);
    const auto presence = std::find(posted.begin(), posted.end(), NOTIFY_DEVICE);
    QVERIFY(start != posted.end());
    QVERIFY2(start < presence, "the start notice did not come first");
    QVERIFY(!Button(IDC_BTN_UPDATE)->isEnabled());
    QVERIFY(!Button(IDC_BTN_ERASE)->isEnabled());
    QVERIFY(!Button(IDC_BTN_MODIFY_CONFIG)->isEnabled());

    // Ended (its outcome is not the subject here): the buttons come back.
    QTRY_VERIFY_WITH_TIMEOUT(!m_services->messages.empty(), kWriteMs);
    QCOMPARE(m_services->messages.size(), std::size_t{1});
    QVERIFY(Button(IDC_BTN_UPDATE)->isEnabled());
    QVERIFY(Button(IDC_BTN_ERASE)->isEnabled());
    StopDevsimExpectingTimingKept();
}

// The worker has taken the request, but the dialog has not yet had the start notice (held
// back here until the test lets it go), so both device buttons are still enabled. A click on
// "Update ExImage" returns while that job is still held, and leaves its block as the pending
// request, written after the running job; a click on "Erase ExImage" returns while the job is
// held too, is refused and sends nothing to the device. A click that waited for the job
// would return only after it ended, which it cannot before the test releases it.
void KestroDeviceTest::clicksDuringAJobNeitherWaitNorErase() {
    QVERIFY(StartDialog({QStringLiteral("-v")}));
    QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
    NoticeOrder& order = Interpose(false, true);

    Click(IDC_BTN_UPDATE);
    QVERIFY(order.WaitJobStartHeld());
    QVERIFY(m_dlg->Worker().JobRunning());
    QCOMPARE(m_dlg->Worker().m_bWriteRequest.load(), 0);
    QVERIFY(Button(IDC_BTN_UPDATE)->isEnabled());

    Click(IDC_BTN_UPDATE);
    QVERIFY2(order.JobStartHeld(), "the click on Update ExImage waited for the running job");
    QVERIFY(m_dlg->Worker().JobRunning());
    QCOMPARE(m_dlg->Worker().m_bWriteRequest.load(), 1);

    const int outputBefore = m_devsim->Output().size();
    Click(IDC_BTN_ERASE);
    QVERIFY2(order.JobStartHeld(), "the click on Erase ExImage waited for the running job");
    // The erase runs within the click. Whatever it sent reached the emulator before the
    // second identity query the poller sends after the click: the first one printed after the
    // click may have been sent before it, the second was sent once the first was answered.
    const int afterClick = m_devsim->Output().size();
    QTRY_VERIFY_WITH_TIMEOUT(m_devsim->Output().mid(afterClick).count(": identity ->") >= 2,
                             kDeviceMs);
    // The job waits before its first packet, and the poller sends only control commands
    // (code 0): any storage command (code 1) would be the erase's.
    const QByteArray after = m_devsim->Output().mid(outputBefore);
    QVERIFY2(!after.contains(" code 1 "), after.constData());

    order.Release();
    QTRY_VERIFY_WITH_TIMEOUT(!Button(IDC_BTN_UPDATE)->isEnabled(), kDeviceMs);
    // The running job, then the pending one, each with its end message.
    QTRY_VERIFY_WITH_TIMEOUT(m_services->messages.size() == 2, kWriteMs);
    // No third job can follow: none runs and no request is left.
    QTRY_VERIFY_WITH_TIMEOUT(!m_dlg->Worker().JobRunning(), kDeviceMs);
    QCOMPARE(m_dlg->Worker().m_bWriteRequest.load(), 0);
    QCOMPARE(m_services->messages.size(), std::size_t{2});
    StopDevsimExpectingTimingKept();
}

// "Erase ExImage" with a device present: the emulator erases the block at address 0 and gets
// the finish command; the dialog shows no message for an erase.
void KestroDeviceTest::eraseByClickErasesTheFirstBlockAndShowsNothing() {
    QVERIFY(StartDialog({}));
    QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
    QVERIFY(Button(IDC_BTN_ERASE)->isEnabled());
    const int before = m_devsim->Output().size();
    Click(IDC_BTN_ERASE);  // the erase runs within the click
    QTRY_VERIFY_WITH_TIMEOUT(m_devsim->Output().mid(before).contains("\nfinish\n"), kDeviceMs);
    const QByteArray after = m_devsim->Output().mid(before);
    const int erase = after.indexOf("erase block 0x000000..0x000FFF");
    QVERIFY2(erase >= 0, after.constData());
    QVERIFY2(after.indexOf("\nfinish\n", erase) > erase, after.constData());
    QCOMPARE(after.count("erase block"), 1);
    QVERIFY(m_services->messages.empty());
    QVERIFY(Button(IDC_BTN_UPDATE)->isEnabled());
    QVERIFY(Button(IDC_BTN_ERASE)->isEnabled());
    StopDevsimExpectingTimingKept();
}

// A device behind the link that the dialog does not take (class byte 1 in a mode other than
// 1): the link lamp green, the device lamp red, the texts empty,
// the device buttons off.
void KestroDeviceTest::refusedDeviceKeepsTheDeviceLampRed_data() {
    QTest::addColumn<QStringList>("args");
    // Class byte 1 is refused unless the device reports mode 1.
    for (const char* mode : {"0", "2"}) {
        QTest::addRow("class byte 1, mode %s", mode)
            << QStringList{QStringLiteral("--class-byte"), QStringLiteral("1"),
                           QStringLiteral("--mode"), QString::fromLatin1(mode)};
    }
}

void KestroDeviceTest::refusedDeviceKeepsTheDeviceLampRed() {
    QFETCH(QStringList, args);
    QVERIFY(StartDialog(args + QStringList{QStringLiteral("-v")}));
    QTRY_VERIFY_WITH_TIMEOUT(Lamp(IDC_FLAG_USBLINK)->m_color == FLAG_GREEN, kDeviceMs);
    // The poller has asked, and been answered, over and over.
    QTRY_VERIFY_WITH_TIMEOUT(m_devsim->Output().count(": identity -> ack") >= 3, kDeviceMs);
    QCOMPARE(Lamp(IDC_FLAG_DEVICE)->m_color, FLAG_RED);
    QCOMPARE(m_dlg->Device().m_bDevicePresent.load(), 0);
    QVERIFY(Edit(IDC_EDIT_HARDWARE)->text().isEmpty());
    QVERIFY(Edit(IDC_EDIT_SOFTWARE)->text().isEmpty());
    QVERIFY(!Button(IDC_BTN_UPDATE)->isEnabled());
    QVERIFY(!Button(IDC_BTN_ERASE)->isEnabled());
    QVERIFY(Button(IDC_BTN_LOAD_CONFIG)->isEnabled());
    QVERIFY(m_services->messages.empty());
}

// The link lost during a write, as the user sees it: "更新失败", the buttons back, and the
// device lamp red once the device is gone.
void KestroDeviceTest::linkLostDuringAWriteShowsFailure_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("linkComesBack");
    QTest::newRow("connection closed after 300 chunks")
        << QStringList{QStringLiteral("--close-after-writes"), QStringLiteral("300")} << true;
    QTest::newRow("device silent after 2000 frames")
        << QStringList{QStringLiteral("--stop-after-frames"), QStringLiteral("2000")} << false;
}

void KestroDeviceTest::linkLostDuringAWriteShowsFailure() {
    QFETCH(QStringList, args);
    QFETCH(bool, linkComesBack);
    QVERIFY(StartDialog(args + QStringList{QStringLiteral("--chunk-pause"), QStringLiteral("0"),
                                           QStringLiteral("--erase-time"), QStringLiteral("0")}));
    QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
    Click(IDC_BTN_UPDATE);
    QTRY_VERIFY_WITH_TIMEOUT(!m_services->messages.empty(), kWriteMs);
    QCOMPARE(m_services->messages, std::vector<QString>{QStringLiteral("更新失败")});
    QCOMPARE(m_dlg->Worker().LastFailure(), JobFailure::Packet);
    QCOMPARE(Progress()->value(), 0);
    if (linkComesBack) {
        // A new connection to the same device: it is identified again.
        QTRY_VERIFY_WITH_TIMEOUT(BothLampsGreen(), kDeviceMs);
        QVERIFY(Button(IDC_BTN_UPDATE)->isEnabled());
        QVERIFY(Button(IDC_BTN_ERASE)->isEnabled());
    } else {
        // The bridge stays connected but nothing answers: the device is declared absent.
        QTRY_VERIFY_WITH_TIMEOUT(Lamp(IDC_FLAG_DEVICE)->m_color == FLAG_RED, kDeviceMs);
        QCOMPARE(Lamp(IDC_FLAG_USBLINK)->m_color, FLAG_GREEN);
        QVERIFY(Edit(IDC_EDIT_HARDWARE)->text().isEmpty());
        QVERIFY(!Button(IDC_BTN_UPDATE)->isEnabled());
        QVERIFY(!Button(IDC_BTN_ERASE)->isEnabled());
    }
    QVERIFY(Button(IDC_BTN_LOAD_CONFIG)->isEnabled());
    QVERIFY(Button(IDC_BTN_MODIFY_CONFIG)->isEnabled());
}

QTEST_MAIN(KestroDeviceTest)
#include "KestroDeviceTest.moc"
