// The dialog without a device: its start, the enabling rules driven through the notification
// path, the edit-mode cycle, the configuration files and the logo buttons. File dialogs and
// message boxes are answered by ScriptedServices; the socket link points at a port that
// refuses connections and the HID platform is an empty simulated one.

#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <cstring>

#include "AppTestSupport.h"
#include "app/ColorFlag.h"
#include "app/ControlIds.h"
#include "app/DialogTemplate.h"
#include "eximage/ConfigFile.h"
#include "support/TempDir.h"

using namespace kestro;
using namespace kestro::app;
using namespace kestro::apptest;

namespace {

struct Bytes {
    std::vector<unsigned char> data;
};

std::vector<unsigned char> BigLogoBytes(std::uint16_t tint = 0) {
    return MakeRgb565Bmp(120, 120, [tint](int x, int y) {
        return static_cast<std::uint16_t>(Quadrants(x, y, 120) ^ tint);
    });
}

std::vector<unsigned char> SmallLogoBytes(std::uint16_t tint = 0) {
    return MakeRgb565Bmp(80, 80, [tint](int x, int y) {
        return static_cast<std::uint16_t>(Quadrants(x, y, 80) ^ tint);
    });
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<unsigned char>)

class KestroDlgTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startState();
    void templateTabOrderAndPlacement();
    void ownerTextTakesAtMost31Characters();
    void editModeRows();
    void deviceRowsThroughTheNotificationPath();
    void deviceInfoCallOrder();
    void jobRows_data();
    void jobRows();
    void notificationsDuringResultBoxAreHandled();
    void unknownCodeChangesNothing();
    void eraseWithoutDeviceShowsNothing();
    void saveLeavesEditModeFirstAndCapturesOnCancel();
    void cancelRestoresNothingAndKeepsLogo();
    void saveWritesTheRecordAndReplacesWithoutQuestion();
    void saveFailureNamesFileAndReason_data();
    void saveFailureNamesFileAndReason();
    void loadFailures_data();
    void loadFailures();
    void loadKeepsUnlistedFontIndex_data();
    void loadKeepsUnlistedFontIndex();
    void logoAcceptReject_data();
    void logoAcceptReject();
    void logoPreviewShowsPixels();
    void logoThatDoesNotDecodeKeepsPreview();
    void onlySmallLogoLeavesBigPreviewEmpty();
    void enterInOwnerTextEndsDialog();
    void updateHandsTheBlockToTheWorker();

private:
    QPushButton* Button(int id) { return qobject_cast<QPushButton*>(m_dlg->Control(id)); }
    QLineEdit* Edit(int id) { return qobject_cast<QLineEdit*>(m_dlg->Control(id)); }
    QComboBox* Combo() { return qobject_cast<QComboBox*>(m_dlg->Control(IDC_COMBO_FONT_SIZE)); }
    QLabel* Picture(int id) { return qobject_cast<QLabel*>(m_dlg->Control(id)); }
    CColorFlag* Lamp(int id) { return qobject_cast<CColorFlag*>(m_dlg->Control(id)); }
    QProgressBar* Progress() { return qobject_cast<QProgressBar*>(m_dlg->Control(IDC_PROGRESS)); }
    bool Enabled(int id) { return m_dlg->Control(id)->isEnabled(); }
    // Which of the eight switchable controls are enabled, as a string of 0 and 1 in the order
    // 1004 1013 1009 1008 1015 1014 1010 1016.
    QString EnabledSet() {
        QString s;
        for (int id : {IDC_EDIT_EMAIL, IDC_COMBO_FONT_SIZE, IDC_BTN_BIG_LOGO, IDC_BTN_SMALL_LOGO,
                       IDC_BTN_LOAD_CONFIG, IDC_BTN_MODIFY_CONFIG, IDC_BTN_UPDATE, IDC_BTN_ERASE}) {
            s += Enabled(id) ? QLatin1Char('1') : QLatin1Char('0');
        }
        return s;
    }
    void SetReady(bool link, bool device) {
        m_dlg->Device().m_bLinkPresent = link ? 1 : 0;
        m_dlg->Device().m_bDevicePresent = device ? 1 : 0;
    }
    // Chooses a logo file through the button.
    void ChooseLogo(int button, const std::filesystem::path& file) {
        m_services->fileAnswers.push_back(QPath(file));
        Button(button)->click();
    }
    std::filesystem::path Write(const std::string& name, const std::vector<unsigned char>& b) {
        const auto p = *m_dir / name;
        test::WriteBytes(p, b);
        return p;
    }

    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<ScriptedServices> m_services;
    std::unique_ptr<SimHidPlatform> m_hid;
    std::unique_ptr<RefusingPort> m_port;
    std::unique_ptr<CKestroDlg> m_dlg;
};

void KestroDlgTest::init() {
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
    QVERIFY(m_dlg->IsInitialised());
}

void KestroDlgTest::cleanup() {
    m_dlg.reset();
    m_port.reset();
    m_hid.reset();
    m_services.reset();
    m_dir.reset();
}

void KestroDlgTest::startState() {
    QCOMPARE(m_dlg->windowTitle(), QStringLiteral("Kestro V1.0"));
    QCOMPARE(EnabledSet(), QStringLiteral("00001100"));
    QCOMPARE(Lamp(IDC_FLAG_USBLINK)->m_color, FLAG_RED);
    QCOMPARE(Lamp(IDC_FLAG_DEVICE)->m_color, FLAG_RED);
    QVERIFY(Edit(IDC_EDIT_HARDWARE)->text().isEmpty());
    QVERIFY(Edit(IDC_EDIT_SOFTWARE)->text().isEmpty());
    QVERIFY(Edit(IDC_EDIT_HARDWARE)->isReadOnly());
    QVERIFY(Edit(IDC_EDIT_SOFTWARE)->isReadOnly());
    QCOMPARE(Combo()->currentText(), QStringLiteral("13"));
    QCOMPARE(Combo()->count(), 4);
    QCOMPARE(Combo()->itemText(3), QStringLiteral("32"));
    QCOMPARE(Progress()->value(), 0);
    QCOMPARE(Progress()->maximum(), 100);
    QVERIFY(AllZero(m_dlg->Config().bytes, CONFIG_SIZE));
    QCOMPARE(Button(IDC_BTN_MODIFY_CONFIG)->text(), QStringLiteral("Modify Config"));
    QCOMPARE(Button(IDC_BTN_LOAD_CONFIG)->text(), QStringLiteral("Load Config"));
    // Fixed size, no minimise or maximise box, an icon of its own.
    QCOMPARE(m_dlg->minimumSize(), m_dlg->maximumSize());
    QVERIFY(!(m_dlg->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(m_dlg->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!m_dlg->windowIcon().isNull());
    QVERIFY(m_services->fileRequests.empty());
    QVERIFY(m_services->messages.empty());
    // The template's 9-point font is asked for first, with a CJK face present on the system
    // behind it, so the Chinese texts render.
    const QFont f = m_dlg->font();
    QCOMPARE(f.pointSize(), 9);
    QCOMPARE(f.families().front(), QStringLiteral("宋体"));
    const QStringList present = QFontDatabase::families();
    bool cjkPresent = false;
    for (const QString& family : f.families()) {
        cjkPresent =
            cjkPresent ||
            (present.contains(family, Qt::CaseInsensitive) &&
             QFontDatabase::writingSystems(family).contains(QFontDatabase::SimplifiedChinese));
    }
    QVERIFY2(cjkPresent, qPrintable(f.families().join(QLatin1Char(','))));
}

void KestroDlgTest::templateTabOrderAndPlacement() {
    const DialogTemplate& t = KestroDialogTemplate();
    std::vector<QWidget*> expected;
    for (const ControlTemplate& c : t.controls) {
        if (c.styles & STYLE_TABSTOP) {
            expected.push_back(m_dlg->Control(c.id));
        }
        if (c.id != IDC_STATIC) {
            // Every bound control lies inside the client area, in template order of position.
            QWidget* w = m_dlg->Control(c.id);
            QVERIFY(w != nullptr);
            QVERIFY2(m_dlg->rect().contains(w->geometry()), qPrintable(QString::number(c.id)));
        }
    }
    QCOMPARE(expected.size(), std::size_t(12));
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        QWidget* next = expected[i]->nextInFocusChain();
        while (next->focusPolicy() == Qt::NoFocus || !next->isVisible()) {
            next = next->nextInFocusChain();
        }
        QCOMPARE(next, expected[i + 1]);
    }
    // The two previews and the frames hold their template sizes relative to each other.
    QVERIFY(Picture(IDC_PIC_BIG_LOGO)->width() > Picture(IDC_PIC_SMALL_LOGO)->width());
}

void KestroDlgTest::ownerTextTakesAtMost31Characters() {
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    QLineEdit* email = Edit(IDC_EDIT_EMAIL);
    QVERIFY(email->isEnabled());
    email->setFocus();
    QTest::keyClicks(email, QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCDEF"));
    QCOMPARE(email->text(), QStringLiteral("abcdefghijklmnopqrstuvwxyz01234"));
}

void KestroDlgTest::editModeRows() {
    // Enter, leave while not ready, enter, leave while ready.
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    QVERIFY(m_dlg->IsEditMode());
    QCOMPARE(EnabledSet(), QStringLiteral("11111100"));
    QCOMPARE(Button(IDC_BTN_MODIFY_CONFIG)->text(), QStringLiteral("Save Config"));
    QCOMPARE(Button(IDC_BTN_LOAD_CONFIG)->text(), QStringLiteral("Cancel"));
    Button(IDC_BTN_LOAD_CONFIG)->click();  // Cancel
    QVERIFY(!m_dlg->IsEditMode());
    QCOMPARE(EnabledSet(), QStringLiteral("00001100"));
    QCOMPARE(Button(IDC_BTN_MODIFY_CONFIG)->text(), QStringLiteral("Modify Config"));
    QCOMPARE(Button(IDC_BTN_LOAD_CONFIG)->text(), QStringLiteral("Load Config"));
    QVERIFY(m_services->fileRequests.empty());  // Cancel loads nothing

    Button(IDC_BTN_MODIFY_CONFIG)->click();
    SetReady(true, true);
    Button(IDC_BTN_LOAD_CONFIG)->click();
    QCOMPARE(EnabledSet(), QStringLiteral("00001111"));
    // Link alone is not ready.
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    SetReady(true, false);
    Button(IDC_BTN_LOAD_CONFIG)->click();
    QCOMPARE(EnabledSet(), QStringLiteral("00001100"));

    // A request for the mode the dialog is in changes nothing at all.
    std::vector<ControlCall> trace;
    m_dlg->SetControlTrace(&trace);
    m_dlg->SetEditMode(false);
    QVERIFY(trace.empty());
    m_dlg->SetControlTrace(nullptr);
}

void KestroDlgTest::deviceRowsThroughTheNotificationPath() {
    // The notifications travel the real road: controller → forwarder → port → handler.
    CDeviceBase& d = m_dlg->Device();
    SetReady(true, false);
    d.Notify(NOTIFY_LINK, 1);
    QTRY_COMPARE_WITH_TIMEOUT(Lamp(IDC_FLAG_USBLINK)->m_color, FLAG_GREEN, 5000);
    QCOMPARE(Lamp(IDC_FLAG_DEVICE)->m_color, FLAG_RED);

    // A device announced during edit mode enables both device buttons at once.
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    QCOMPARE(EnabledSet(), QStringLiteral("11111100"));
    d.m_deviceType = 3;
    d.m_hwCode = 2;
    d.m_verMajor = 1;
    d.m_verMinor = 2;
    d.m_verPatch = 3;
    d.m_bBoot = 0;
    SetReady(true, true);
    d.m_globalCallback(NOTIFY_DEVICE, 1, d.m_globalUser);
    QTRY_COMPARE_WITH_TIMEOUT(EnabledSet(), QStringLiteral("11111111"), 5000);
    QCOMPARE(Lamp(IDC_FLAG_DEVICE)->m_color, FLAG_GREEN);
    QCOMPARE(Edit(IDC_EDIT_HARDWARE)->text(), QStringLiteral("Haldor V2.0.x"));
    QCOMPARE(Edit(IDC_EDIT_SOFTWARE)->text(), QStringLiteral("APP:V1.02.03"));
    QVERIFY(m_dlg->IsEditMode());

    // The same device in its boot loader, then with a hardware code the table lacks.
    d.m_bBoot = 1;
    d.m_verMinor = 5;
    d.m_globalCallback(NOTIFY_DEVICE, 1, d.m_globalUser);
    QTRY_COMPARE_WITH_TIMEOUT(Edit(IDC_EDIT_SOFTWARE)->text(), QStringLiteral("BOOT:V1.05"), 5000);
    d.m_hwCode = 1;
    d.m_globalCallback(NOTIFY_DEVICE, 1, d.m_globalUser);
    QTRY_VERIFY_WITH_TIMEOUT(Edit(IDC_EDIT_HARDWARE)->text().isEmpty(), 5000);
    QCOMPARE(Edit(IDC_EDIT_SOFTWARE)->text(), QStringLiteral("BOOT:V1.05"));

    // The link is lost: the link lamp on NOTIFY_LINK, then everything device-related.
    SetReady(false, false);
    d.m_globalCallback(NOTIFY_LINK, 0, d.m_globalUser);
    QTRY_COMPARE_WITH_TIMEOUT(Lamp(IDC_FLAG_USBLINK)->m_color, FLAG_RED, 5000);
    QCOMPARE(Lamp(IDC_FLAG_DEVICE)->m_color, FLAG_GREEN);  // not before its own notice
    d.m_globalCallback(NOTIFY_DEVICE, 0, d.m_globalUser);
    QTRY_COMPARE_WITH_TIMEOUT(Lamp(IDC_FLAG_DEVICE)->m_color, FLAG_RED, 5000);
    QVERIFY(Edit(IDC_EDIT_HARDWARE)->text().isEmpty());
    QVERIFY(Edit(IDC_EDIT_SOFTWARE)->text().isEmpty());
    QCOMPARE(EnabledSet(), QStringLiteral("11111100"));
}

void KestroDlgTest::deviceInfoCallOrder() {
    CDeviceBase& d = m_dlg->Device();
    d.m_deviceType = 2;
    d.m_hwCode = 1;
    d.m_verMajor = 2;
    d.m_verMinor = 0;
    d.m_verPatch = 15;
    SetReady(true, true);
    std::vector<ControlCall> trace;
    m_dlg->SetControlTrace(&trace);
    m_dlg->OnDeviceNotify(NOTIFY_DEVICE, 0);  // the value is not looked at
    const std::vector<ControlCall> ready = {
        {ControlCall::Kind::Lamp, IDC_FLAG_DEVICE, static_cast<int>(FLAG_GREEN), {}},
        {ControlCall::Kind::Enable, IDC_BTN_UPDATE, 1, {}},
        {ControlCall::Kind::Enable, IDC_BTN_ERASE, 1, {}},
        {ControlCall::Kind::Text, IDC_EDIT_HARDWARE, 0, QStringLiteral("Corvane ECU V1.3.x")},
        {ControlCall::Kind::Text, IDC_EDIT_SOFTWARE, 0, QStringLiteral("APP:V2.00.15")},
    };
    QVERIFY(trace == ready);
    trace.clear();
    SetReady(false, true);  // a device flag without a link is not ready
    m_dlg->OnDeviceNotify(NOTIFY_DEVICE, 1);
    const std::vector<ControlCall> gone = {
        {ControlCall::Kind::Lamp, IDC_FLAG_DEVICE, static_cast<int>(FLAG_RED), {}},
        {ControlCall::Kind::Enable, IDC_BTN_UPDATE, 0, {}},
        {ControlCall::Kind::Enable, IDC_BTN_ERASE, 0, {}},
        {ControlCall::Kind::Text, IDC_EDIT_HARDWARE, 0, QString()},
        {ControlCall::Kind::Text, IDC_EDIT_SOFTWARE, 0, QString()},
    };
    QVERIFY(trace == gone);
    m_dlg->SetControlTrace(nullptr);
}

void KestroDlgTest::jobRows_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("deviceGone");
    QTest::newRow("success, device still there") << 1 << QStringLiteral("更新成功") << false;
    QTest::newRow("failure, device still there") << 0 << QStringLiteral("更新失败") << false;
    QTest::newRow("success, device gone") << 1 << QStringLiteral("更新成功") << true;
    QTest::newRow("failure, device gone") << 0 << QStringLiteral("更新失败") << true;
    QTest::newRow("any nonzero value is success") << 7 << QStringLiteral("更新成功") << true;
}

void KestroDlgTest::jobRows() {
    QFETCH(int, result);
    QFETCH(QString, message);
    QFETCH(bool, deviceGone);
    CDeviceBase& d = m_dlg->Device();
    SetReady(true, true);
    m_dlg->OnDeviceNotify(NOTIFY_DEVICE, 1);
    QCOMPARE(EnabledSet(), QStringLiteral("00001111"));

    int progressAtMessage = -1;
    QString setAtMessage;
    m_services->onMessage = [&](const QString&) {
        progressAtMessage = Progress()->value();
        setAtMessage = EnabledSet();
    };
    d.m_globalCallback(NOTIFY_JOB_PROGRESS, 30, d.m_globalUser);  // before the start
    d.m_globalCallback(NOTIFY_JOB_START, 0, d.m_globalUser);
    QTRY_COMPARE_WITH_TIMEOUT(EnabledSet(), QStringLiteral("00000000"), 5000);
    QCOMPARE(Progress()->value(), 0);  // set back at the start
    for (int p : {0, 25, 50, 75, 100}) {
        d.m_globalCallback(NOTIFY_JOB_PROGRESS, p, d.m_globalUser);
        QTRY_COMPARE_WITH_TIMEOUT(Progress()->value(), p, 5000);
    }
    if (deviceGone) {
        SetReady(false, false);
        m_dlg->OnDeviceNotify(NOTIFY_DEVICE, 0);
        QCOMPARE(EnabledSet(), QStringLiteral("00000000"));
    }
    d.m_globalCallback(NOTIFY_JOB_END, result, d.m_globalUser);
    QTRY_COMPARE_WITH_TIMEOUT(m_services->messages.size(), std::size_t(1), 5000);
    QCOMPARE(m_services->messages.front(), message);
    QCOMPARE(progressAtMessage, 0);
    QCOMPARE(setAtMessage, QStringLiteral("00001111"));
    // Enabled even without a device, until the next device notification.
    QCOMPARE(EnabledSet(), QStringLiteral("00001111"));
    if (deviceGone) {
        m_dlg->OnDeviceNotify(NOTIFY_DEVICE, 0);
        QCOMPARE(EnabledSet(), QStringLiteral("00001100"));
    }
}

void KestroDlgTest::notificationsDuringResultBoxAreHandled() {
    // The result box runs a nested loop: a notification posted while it is open is handled
    // before the box returns.
    CDeviceBase& d = m_dlg->Device();
    bool greenWhileOpen = false;
    m_services->onMessage = [&](const QString&) {
        SetReady(true, false);
        d.m_globalCallback(NOTIFY_LINK, 1, d.m_globalUser);
        greenWhileOpen =
            WaitFor([&] { return Lamp(IDC_FLAG_USBLINK)->m_color == FLAG_GREEN; }, 5000);
    };
    d.m_globalCallback(NOTIFY_JOB_END, 1, d.m_globalUser);
    QTRY_COMPARE_WITH_TIMEOUT(m_services->messages.size(), std::size_t(1), 5000);
    QVERIFY(greenWhileOpen);
}

void KestroDlgTest::unknownCodeChangesNothing() {
    std::vector<ControlCall> trace;
    m_dlg->SetControlTrace(&trace);
    for (int code : {2, 3, 400, 404, -1, 1000}) {
        m_dlg->OnDeviceNotify(code, 1);
    }
    m_dlg->SetControlTrace(nullptr);
    QVERIFY(trace.empty());
    QVERIFY(m_services->messages.empty());
    QCOMPARE(EnabledSet(), QStringLiteral("00001100"));
}

void KestroDlgTest::eraseWithoutDeviceShowsNothing() {
    m_dlg->OnDeviceNotify(NOTIFY_JOB_END, 1);  // the only way to enable it without a device
    m_services->messages.clear();
    QVERIFY(Enabled(IDC_BTN_ERASE));
    std::vector<ControlCall> trace;
    m_dlg->SetControlTrace(&trace);
    Button(IDC_BTN_ERASE)->click();
    QCoreApplication::processEvents();
    m_dlg->SetControlTrace(nullptr);
    QVERIFY(trace.empty());
    QVERIFY(m_services->messages.empty());
    QVERIFY(m_services->fileRequests.empty());
}

void KestroDlgTest::saveLeavesEditModeFirstAndCapturesOnCancel() {
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("owner@example.com"));
    Combo()->setCurrentIndex(2);
    bool editModeWhenAsked = true;
    QString captionWhenAsked;
    QString enabledWhenAsked;
    m_services->onFileRequest = [&](const FileRequest&) {
        editModeWhenAsked = m_dlg->IsEditMode();
        captionWhenAsked = Button(IDC_BTN_MODIFY_CONFIG)->text();
        enabledWhenAsked = EnabledSet();
    };
    Button(IDC_BTN_MODIFY_CONFIG)->click();  // Save Config; the file dialog is cancelled
    QCOMPARE(m_services->fileRequests.size(), std::size_t(1));
    const FileRequest& r = m_services->fileRequests.front();
    QCOMPARE(r.title, QStringLiteral("Select File"));
    QCOMPARE(r.initialName, QStringLiteral("kestro.elg"));
    QCOMPARE(r.defaultSuffix, QStringLiteral("elg"));
    QCOMPARE(QtFilterFromPairs(r.filter), QStringLiteral("kestro (*.elg)"));
    QVERIFY(!editModeWhenAsked);
    QCOMPARE(captionWhenAsked, QStringLiteral("Modify Config"));
    QCOMPARE(enabledWhenAsked, QStringLiteral("00001100"));
    const ExImageConfig& c = m_dlg->Config();
    QCOMPARE(c.Magic(), CONFIG_MAGIC);
    QCOMPARE(int(c.FontIndex()), 2);
    QCOMPARE(QString::fromStdU16String(DecodeOwnerText(c)), QStringLiteral("owner@example.com"));
    QVERIFY(m_services->messages.empty());
    QVERIFY(!m_dlg->IsEditMode());
}

void KestroDlgTest::cancelRestoresNothingAndKeepsLogo() {
    // A first capture: text "first", size 20.
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("first"));
    Combo()->setCurrentIndex(1);
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    ExImageConfig before;
    std::memcpy(before.bytes, m_dlg->Config().bytes, CONFIG_SIZE);

    // Edit again, change text and size, choose a big logo, then Cancel.
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("second"));
    Combo()->setCurrentIndex(3);
    const auto big = BigLogoBytes();
    ChooseLogo(IDC_BTN_BIG_LOGO, Write("big.bmp", big));
    Button(IDC_BTN_LOAD_CONFIG)->click();  // Cancel
    QVERIFY(!m_dlg->IsEditMode());
    // The save's and the logo's dialogs, nothing for Cancel.
    QCOMPARE(m_services->fileRequests.size(), std::size_t(2));
    // The controls keep what was typed; the record keeps the old text and size, and the logo.
    QCOMPARE(Edit(IDC_EDIT_EMAIL)->text(), QStringLiteral("second"));
    QCOMPARE(Combo()->currentIndex(), 3);
    const ExImageConfig& c = m_dlg->Config();
    QCOMPARE(std::memcmp(c.bytes, before.bytes, CONFIG_OFF_BIG_LOGO), 0);
    QCOMPARE(std::memcmp(c.bytes + CONFIG_OFF_BIG_LOGO, big.data(), BIG_LOGO_SIZE), 0);
    QCOMPARE(QString::fromStdU16String(DecodeOwnerText(c)), QStringLiteral("first"));
    QCOMPARE(int(c.FontIndex()), 1);
}

void KestroDlgTest::saveWritesTheRecordAndReplacesWithoutQuestion() {
    const auto target = *m_dir / "kestro.elg";
    test::WriteBytes(target, std::vector<unsigned char>(100, 0x55));
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    ChooseLogo(IDC_BTN_SMALL_LOGO, Write("small.bmp", SmallLogoBytes()));
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("abc"));
    m_services->fileAnswers.push_back(QPath(target));
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    QVERIFY(m_services->messages.empty());
    const auto saved = test::ReadBytes(target);
    QCOMPARE(saved.size(), CONFIG_SIZE);
    QCOMPARE(std::memcmp(saved.data(), m_dlg->Config().bytes, CONFIG_SIZE), 0);
    QCOMPARE(saved[5], static_cast<unsigned char>('a'));
    // Loading it back shows the text, the size and the logo.
    Edit(IDC_EDIT_EMAIL)->clear();
    Combo()->setCurrentIndex(3);
    m_services->fileAnswers.push_back(QPath(target));
    Button(IDC_BTN_LOAD_CONFIG)->click();
    QVERIFY(m_services->messages.empty());
    QCOMPARE(m_services->fileRequests.back().title, QStringLiteral("选择打开的配置文件"));
    QCOMPARE(m_services->fileRequests.back().initialName, QStringLiteral("kestro.elg"));
    QCOMPARE(Edit(IDC_EDIT_EMAIL)->text(), QStringLiteral("abc"));
    QCOMPARE(Combo()->currentIndex(), 0);
    QVERIFY(!Picture(IDC_PIC_SMALL_LOGO)->pixmap().isNull());
    QVERIFY(Picture(IDC_PIC_BIG_LOGO)->pixmap().isNull());
}

void KestroDlgTest::saveFailureNamesFileAndReason_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reasonPart");
    QTest::newRow("missing folder") << QStringLiteral("no-such-folder/kestro.elg")
                                    << QStringLiteral("No such file or directory");
    QTest::newRow("target is a folder")
        << QStringLiteral("folder.elg") << QStringLiteral("directory");
}

void KestroDlgTest::saveFailureNamesFileAndReason() {
    QFETCH(QString, name);
    QFETCH(QString, reasonPart);
    std::filesystem::create_directory(*m_dir / "folder.elg");
    test::WriteBytes(*m_dir / "folder.elg" / "inside", {1, 2, 3});
    const QString path = QPath(m_dir->Path()) + QLatin1Char('/') + name;
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("x"));
    m_services->fileAnswers.push_back(path);
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    QCOMPARE(m_services->messages.size(), std::size_t(1));
    const QString& box = m_services->messages.front();
    QVERIFY2(box.contains(path), qPrintable(box));
    QVERIFY2(box.contains(reasonPart, Qt::CaseInsensitive), qPrintable(box));
    // Edit mode was left and the settings were captured all the same.
    QVERIFY(!m_dlg->IsEditMode());
    QCOMPARE(m_dlg->Config().Magic(), CONFIG_MAGIC);
    // What stood there before is whole.
    QCOMPARE(test::ReadBytes(*m_dir / "folder.elg" / "inside"),
             (std::vector<unsigned char>{1, 2, 3}));
}

void KestroDlgTest::loadFailures_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<std::vector<unsigned char>>("content");
    QTest::addColumn<QString>("message");
    std::vector<unsigned char> good(CONFIG_SIZE, 0);
    PutLe32(good.data(), CONFIG_MAGIC);
    std::vector<unsigned char> wrongOrder = good;
    wrongOrder[0] = 0xAA;
    wrongOrder[1] = 0xBB;
    wrongOrder[2] = 0xCC;
    wrongOrder[3] = 0xDD;
    QTest::newRow("missing") << QStringLiteral("missing.elg") << std::vector<unsigned char>{}
                             << QStringLiteral("Don't open file !!");
    QTest::newRow("a folder") << QStringLiteral("folder") << std::vector<unsigned char>{}
                              << QStringLiteral("Don't open file !!");
    QTest::newRow("41779 bytes") << QStringLiteral("short.elg")
                                 << std::vector<unsigned char>(good.begin(), good.end() - 1)
                                 << QStringLiteral("File size mismatch !!");
    std::vector<unsigned char> longer = good;
    longer.push_back(0);
    QTest::newRow("41781 bytes") << QStringLiteral("long.elg") << longer
                                 << QStringLiteral("File size mismatch !!");
    QTest::newRow("empty") << QStringLiteral("empty.elg") << std::vector<unsigned char>{0}
                           << QStringLiteral("File size mismatch !!");
    QTest::newRow("magic in the wrong byte order")
        << QStringLiteral("order.elg") << wrongOrder << QStringLiteral("File format mismatch !!");
}

void KestroDlgTest::loadFailures() {
    QFETCH(QString, name);
    QFETCH(std::vector<unsigned char>, content);
    QFETCH(QString, message);
    // Something to lose first: a loaded configuration with text and both logos.
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    ChooseLogo(IDC_BTN_BIG_LOGO, Write("big.bmp", BigLogoBytes()));
    ChooseLogo(IDC_BTN_SMALL_LOGO, Write("small.bmp", SmallLogoBytes()));
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("someone"));
    Combo()->setCurrentIndex(2);
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    QVERIFY(!Picture(IDC_PIC_BIG_LOGO)->pixmap().isNull());
    QVERIFY(!Picture(IDC_PIC_SMALL_LOGO)->pixmap().isNull());

    if (name == QStringLiteral("folder")) {
        std::filesystem::create_directory(*m_dir / "folder");
    } else if (name != QStringLiteral("missing.elg")) {
        if (name == QStringLiteral("empty.elg")) {
            content.clear();
        }
        Write(name.toStdString(), content);
    }
    m_services->fileAnswers.push_back(QPath(*m_dir / name.toStdString()));
    Button(IDC_BTN_LOAD_CONFIG)->click();
    QCOMPARE(m_services->messages, std::vector<QString>{message});
    QVERIFY(AllZero(m_dlg->Config().bytes, CONFIG_SIZE));
    QVERIFY(Edit(IDC_EDIT_EMAIL)->text().isEmpty());
    QVERIFY(Picture(IDC_PIC_BIG_LOGO)->pixmap().isNull());
    QVERIFY(Picture(IDC_PIC_SMALL_LOGO)->pixmap().isNull());
    QCOMPARE(Combo()->currentIndex(), 2);

    // A following Save Config captures the size shown and the text typed afterwards.
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("after"));
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    QCOMPARE(int(m_dlg->Config().FontIndex()), 2);
    QCOMPARE(QString::fromStdU16String(DecodeOwnerText(m_dlg->Config())), QStringLiteral("after"));
}

void KestroDlgTest::loadKeepsUnlistedFontIndex_data() {
    QTest::addColumn<int>("fontIndex");
    QTest::addColumn<int>("comboIndex");
    QTest::newRow("3 selects 32") << 3 << 3;
    QTest::newRow("4 has no item") << 4 << -1;
    QTest::newRow("7 has no item") << 7 << -1;
    QTest::newRow("255 has no item") << 255 << -1;
}

void KestroDlgTest::loadKeepsUnlistedFontIndex() {
    QFETCH(int, fontIndex);
    QFETCH(int, comboIndex);
    ExImageConfig c{};
    CaptureSettings(c, u"seven", 0);
    c.bytes[CONFIG_OFF_FONT] = static_cast<std::uint8_t>(fontIndex);
    const auto file = *m_dir / "font.elg";
    QVERIFY(SaveConfigFile(file, c).ok);
    m_services->fileAnswers.push_back(QPath(file));
    Button(IDC_BTN_LOAD_CONFIG)->click();
    QVERIFY(m_services->messages.empty());
    QCOMPARE(Combo()->currentIndex(), comboIndex);
    QCOMPARE(int(m_dlg->Config().FontIndex()), fontIndex);
    QCOMPARE(Edit(IDC_EDIT_EMAIL)->text(), QStringLiteral("seven"));
    // The next block still carries it.
    const auto block = BuildExImageBlock(m_dlg->Config());
    QCOMPARE(int(block->bytes[BLOCK_OFF_FONT]), fontIndex);
    // And so does a save that follows without a selection (the captured -1 is 255 anyway).
    if (comboIndex == -1) {
        Button(IDC_BTN_MODIFY_CONFIG)->click();
        Button(IDC_BTN_MODIFY_CONFIG)->click();
        QCOMPARE(int(m_dlg->Config().FontIndex()), 255);
    }
}

void KestroDlgTest::logoAcceptReject_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<std::vector<unsigned char>>("file");
    QTest::addColumn<QString>("message");  // empty: accepted
    const auto big = BigLogoBytes();
    const auto small = SmallLogoBytes();
    auto withLength = [](std::vector<unsigned char> b, std::size_t n) {
        b.resize(n, 0x11);
        return b;
    };
    auto withWidth = [](std::vector<unsigned char> b, std::uint32_t w) {
        PutLe32(b.data() + 18, w);
        return b;
    };
    auto withHeight = [](std::vector<unsigned char> b, std::int32_t h) {
        PutLe32(b.data() + 22, static_cast<std::uint32_t>(h));
        return b;
    };
    auto noSignature = [](std::vector<unsigned char> b) {
        b[0] = 'X';
        b[1] = 'Y';
        return b;
    };
    const QString bigErr = QStringLiteral("file format error for big logo");
    const QString smallErr = QStringLiteral("file format error for small logo");
    QTest::newRow("big as big") << IDC_BTN_BIG_LOGO << big << QString();
    QTest::newRow("big as small") << IDC_BTN_SMALL_LOGO << big << smallErr;
    QTest::newRow("small as small") << IDC_BTN_SMALL_LOGO << small << QString();
    QTest::newRow("small as big") << IDC_BTN_BIG_LOGO << small << bigErr;
    QTest::newRow("small, height 40") << IDC_BTN_SMALL_LOGO << withHeight(small, 40) << QString();
    QTest::newRow("small, height -80") << IDC_BTN_SMALL_LOGO << withHeight(small, -80) << QString();
    QTest::newRow("small, no BM") << IDC_BTN_SMALL_LOGO << noSignature(small) << QString();
    QTest::newRow("small, 12871 bytes")
        << IDC_BTN_SMALL_LOGO << withLength(small, 12871) << smallErr;
    QTest::newRow("small, 12873 bytes")
        << IDC_BTN_SMALL_LOGO << withLength(small, 12873) << smallErr;
    QTest::newRow("small, width 120") << IDC_BTN_SMALL_LOGO << withWidth(small, 120) << smallErr;
    QTest::newRow("big, width 80") << IDC_BTN_BIG_LOGO << withWidth(big, 80) << bigErr;
    QTest::newRow("big, width 120 + 2^32 wraps nowhere")
        << IDC_BTN_BIG_LOGO << withWidth(big, 0x10078u) << bigErr;
    QTest::newRow("big, 28871 bytes") << IDC_BTN_BIG_LOGO << withLength(big, 28871) << bigErr;
    QTest::newRow("big, empty file") << IDC_BTN_BIG_LOGO << std::vector<unsigned char>{} << bigErr;
}

void KestroDlgTest::logoAcceptReject() {
    QFETCH(int, button);
    QFETCH(std::vector<unsigned char>, file);
    QFETCH(QString, message);
    const bool isBig = button == IDC_BTN_BIG_LOGO;
    const std::size_t offset = isBig ? CONFIG_OFF_BIG_LOGO : CONFIG_OFF_SMALL_LOGO;
    const std::size_t length = isBig ? BIG_LOGO_SIZE : SMALL_LOGO_SIZE;
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    // A previous logo, which a rejected file must leave in the record and in the preview.
    const auto previous = isBig ? BigLogoBytes(0x0841) : SmallLogoBytes(0x0841);
    ChooseLogo(button, Write("previous.bmp", previous));
    const QImage previousPreview =
        Picture(isBig ? IDC_PIC_BIG_LOGO : IDC_PIC_SMALL_LOGO)->pixmap().toImage();
    QVERIFY(!previousPreview.isNull());

    ChooseLogo(button, Write("chosen.bmp", file));
    const QImage preview =
        Picture(isBig ? IDC_PIC_BIG_LOGO : IDC_PIC_SMALL_LOGO)->pixmap().toImage();
    const std::uint8_t* area = m_dlg->Config().bytes + offset;
    if (message.isEmpty()) {
        QVERIFY(m_services->messages.empty());
        QCOMPARE(std::memcmp(area, file.data(), length), 0);
    } else {
        QCOMPARE(m_services->messages, std::vector<QString>{message});
        QCOMPARE(std::memcmp(area, previous.data(), length), 0);
        QCOMPARE(preview, previousPreview);
    }
    // The dialog asked with the filter of its logo first, then all pictures, and the
    // extension bmp.
    const FileRequest& r = m_services->fileRequests.back();
    const QStringList filters = QtFilterFromPairs(r.filter).split(QStringLiteral(";;"));
    QCOMPARE(filters.size(), 2);
    QCOMPARE(filters[0],
             isBig ? QStringLiteral("BiglLogo (*.bmp)") : QStringLiteral("SmallLogo (*.bmp)"));
    QVERIFY2(filters[1].startsWith(QStringLiteral("All pictures (")) &&
                 filters[1].contains(QStringLiteral("*.png")) &&
                 filters[1].contains(QStringLiteral("*.jpg")),
             qPrintable(filters[1]));
    QCOMPARE(r.defaultSuffix, QStringLiteral("bmp"));
    QVERIFY(r.initialName.isEmpty());
}

void KestroDlgTest::logoPreviewShowsPixels() {
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    ChooseLogo(IDC_BTN_BIG_LOGO, Write("big.bmp", BigLogoBytes()));
    ChooseLogo(IDC_BTN_SMALL_LOGO, Write("small.bmp", SmallLogoBytes()));
    struct Case {
        int id;
        int side;
    };
    for (const Case c : {Case{IDC_PIC_BIG_LOGO, 120}, Case{IDC_PIC_SMALL_LOGO, 80}}) {
        QLabel* pic = Picture(c.id);
        QCOMPARE(pic->pixmap().size(), QSize(c.side, c.side));  // its own size, not scaled
        const QImage shown = pic->grab().toImage();
        const QPoint centre = pic->contentsRect().center();
        const int q = c.side / 4;
        auto near = [](QColor got, int r, int g, int b) {
            return std::abs(got.red() - r) <= 8 && std::abs(got.green() - g) <= 8 &&
                   std::abs(got.blue() - b) <= 8;
        };
        QVERIFY(near(shown.pixelColor(centre + QPoint(-q, -q)), 255, 0, 0));
        QVERIFY(near(shown.pixelColor(centre + QPoint(q, -q)), 0, 255, 0));
        QVERIFY(near(shown.pixelColor(centre + QPoint(-q, q)), 0, 0, 255));
        QVERIFY(near(shown.pixelColor(centre + QPoint(q, q)), 255, 255, 255));
        // Outside the image, centred in its frame, the background shows.
        const QPoint outside = centre + QPoint(c.side / 2 + 4, 0);
        if (pic->contentsRect().contains(outside)) {
            QVERIFY(!near(shown.pixelColor(outside), 255, 255, 255));
            QVERIFY(!near(shown.pixelColor(outside), 0, 255, 0));
        }
    }
}

void KestroDlgTest::logoThatDoesNotDecodeKeepsPreview() {
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    ChooseLogo(IDC_BTN_BIG_LOGO, Write("big.bmp", BigLogoBytes()));
    const QImage before = Picture(IDC_PIC_BIG_LOGO)->pixmap().toImage();
    // Right length and width, but no bitmap the decoder reads.
    std::vector<unsigned char> junk(BIG_LOGO_SIZE, 0x5A);
    PutLe32(junk.data() + 18, 120);
    ChooseLogo(IDC_BTN_BIG_LOGO, Write("junk.bmp", junk));
    QVERIFY(m_services->messages.empty());
    QCOMPARE(std::memcmp(m_dlg->Config().bytes + CONFIG_OFF_BIG_LOGO, junk.data(), BIG_LOGO_SIZE),
             0);
    QCOMPARE(Picture(IDC_PIC_BIG_LOGO)->pixmap().toImage(), before);
}

void KestroDlgTest::onlySmallLogoLeavesBigPreviewEmpty() {
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    ChooseLogo(IDC_BTN_SMALL_LOGO, Write("small.bmp", SmallLogoBytes()));
    QVERIFY(Picture(IDC_PIC_BIG_LOGO)->pixmap().isNull());
    QVERIFY(!Picture(IDC_PIC_SMALL_LOGO)->pixmap().isNull());
    QVERIFY(AllZero(m_dlg->Config().bytes + CONFIG_OFF_BIG_LOGO, BIG_LOGO_SIZE));
    // A cancelled logo dialog changes nothing.
    m_services->fileAnswers.push_back(QString());
    Button(IDC_BTN_BIG_LOGO)->click();
    QVERIFY(m_services->messages.empty());
    QVERIFY(AllZero(m_dlg->Config().bytes + CONFIG_OFF_BIG_LOGO, BIG_LOGO_SIZE));
}

void KestroDlgTest::enterInOwnerTextEndsDialog() {
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    QLineEdit* email = Edit(IDC_EDIT_EMAIL);
    email->setFocus();
    QTest::keyClicks(email, QStringLiteral("bye"));
    QTest::keyClick(email, Qt::Key_Return);
    QVERIFY(!m_dlg->isVisible());
    QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
}

void KestroDlgTest::updateHandsTheBlockToTheWorker() {
    // With no device of type 3 the request stays pending: the buffer holds exactly one block,
    // the latest, however often the button is clicked.
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("one"));
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    m_dlg->OnDeviceNotify(NOTIFY_JOB_END, 1);  // enables the button without a device
    m_services->messages.clear();
    Button(IDC_BTN_UPDATE)->click();
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("two"));
    Button(IDC_BTN_MODIFY_CONFIG)->click();
    m_dlg->OnDeviceNotify(NOTIFY_JOB_END, 1);
    Button(IDC_BTN_UPDATE)->click();
    TransferWorker& w = m_dlg->Worker();
    std::lock_guard<std::mutex> lock(w.BufferLock());
    QCOMPARE(w.m_bWriteRequest.load(), 1);
    QCOMPARE(w.m_buffer.length, static_cast<std::int32_t>(EXIMAGE_SIZE));
    const auto expected = BuildExImageBlock(m_dlg->Config());
    QCOMPARE(std::memcmp(w.m_buffer.data, expected->bytes, EXIMAGE_SIZE), 0);
    QCOMPARE(w.m_buffer.data[BLOCK_OFF_TEXT], static_cast<std::uint8_t>('t'));
}

QTEST_MAIN(KestroDlgTest)
#include "KestroDlgTest.moc"
