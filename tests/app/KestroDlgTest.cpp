// The dialog without a device: its start, the enabling rules driven through the notification
// path, the edit-mode cycle, the configuration files and the logo buttons. File dialogs and
// message boxes are answered by ScriptedServices (Qt's own, where a test says so); the socket
// link points at a port that refuses connections and the HID platform is an empty simulated
// one.

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstring>

#include "AppTestSupport.h"
#include "app/ColorFlag.h"
#include "dialoglogic/ControlIds.h"
#include "dialoglogic/DialogTemplate.h"
#include "eximage/ConfigFile.h"
#include "support/TempDir.h"

using namespace kestro;
using namespace kestro::app;
using namespace kestro::dialog;
using namespace kestro::picture;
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

// A device with the identifiers of the hand-held that answers nothing; the tests keep it locked.
class LockedDevice : public SimHidDevice {
public:
    HidAttributes Attributes() const override {
        return HidAttributes{CDeviceHID::VENDOR_ID, CDeviceHID::PRODUCT_ID};
    }
    HidReportLengths ReportLengths() const override { return HidReportLengths{65, 65}; }
    bool OnOutputReport(const std::uint8_t*, std::size_t) override { return false; }
    bool OnGetInputReport(std::uint8_t*, std::size_t) override { return false; }
};

// Stands between the controller and the dialog's forwarder and counts the blocked-interface
// notices it has passed on, so a test knows when one has been posted to the dialog. Static: it
// must outlive the controller's threads, whatever way a test ends.
struct BlockedNoticeTap {
    void* port = nullptr;
    std::atomic<int> passed{0};
};
BlockedNoticeTap g_tap;

void TapForwarder(std::int32_t code, std::int32_t value, void* user) {
    auto* tap = static_cast<BlockedNoticeTap*>(user);
    DeviceNotifyForwarder(code, value, tap->port);
    if (code == NOTIFY_LINK_BLOCKED) {
        tap->passed.fetch_add(1);
    }
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<unsigned char>)

class KestroDlgTest : public QObject {
    Q_OBJECT
public:
    static void initMain() { UsePrivateHome(); }

private slots:
    void init();
    void cleanup();

    void startState();
    void templateTabOrderAndPlacement();
    void ownerTextTakesAtMost31Characters();
    void editModeRows();
    void deviceRowsThroughTheNotificationPath();
    void notificationsDuringResultBoxAreHandled();
    void eraseWithoutDeviceShowsNothing();
    void saveLeavesEditModeFirstAndCapturesOnCancel();
    void cancelRestoresNothingAndKeepsLogo();
    void saveWritesTheRecordAndReplacesWithoutQuestion();
    void saveFailureNamesFileAndReason_data();
    void saveFailureNamesFileAndReason();
    void ownerTextAboveFFIsRefusedWithABox();
    void logoAcceptReject_data();
    void logoAcceptReject();
    void logoPreviewShowsPixels();
    void logoThatDoesNotDecodeKeepsPreview();
    void onlySmallLogoLeavesBigPreviewEmpty();
    void enterInOwnerTextEndsDialog();
    void lockedDeviceIsToldOncePerPath();

private:
    QPushButton* Button(int id) { return qobject_cast<QPushButton*>(m_dlg->Control(id)); }
    // A left click on the button through the dialog's window.
    void Click(int id) { ClickThroughWindow(m_dlg.get(), Button(id)); }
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
        Click(button);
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
    Click(IDC_BTN_MODIFY_CONFIG);
    QLineEdit* email = Edit(IDC_EDIT_EMAIL);
    QVERIFY(email->isEnabled());
    email->setFocus();
    QTest::keyClicks(email, QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCDEF"));
    QCOMPARE(email->text(), QStringLiteral("abcdefghijklmnopqrstuvwxyz01234"));
}

void KestroDlgTest::editModeRows() {
    // Enter, leave while not ready, enter, leave while ready.
    Click(IDC_BTN_MODIFY_CONFIG);
    QVERIFY(m_dlg->IsEditMode());
    QCOMPARE(EnabledSet(), QStringLiteral("11111100"));
    QCOMPARE(Button(IDC_BTN_MODIFY_CONFIG)->text(), QStringLiteral("Save Config"));
    QCOMPARE(Button(IDC_BTN_LOAD_CONFIG)->text(), QStringLiteral("Cancel"));
    Click(IDC_BTN_LOAD_CONFIG);  // Cancel
    QVERIFY(!m_dlg->IsEditMode());
    QCOMPARE(EnabledSet(), QStringLiteral("00001100"));
    QCOMPARE(Button(IDC_BTN_MODIFY_CONFIG)->text(), QStringLiteral("Modify Config"));
    QCOMPARE(Button(IDC_BTN_LOAD_CONFIG)->text(), QStringLiteral("Load Config"));
    QVERIFY(m_services->fileRequests.empty());  // Cancel loads nothing

    Click(IDC_BTN_MODIFY_CONFIG);
    SetReady(true, true);
    Click(IDC_BTN_LOAD_CONFIG);
    QCOMPARE(EnabledSet(), QStringLiteral("00001111"));
    // Link alone is not ready.
    Click(IDC_BTN_MODIFY_CONFIG);
    SetReady(true, false);
    Click(IDC_BTN_LOAD_CONFIG);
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
    Click(IDC_BTN_MODIFY_CONFIG);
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

void KestroDlgTest::eraseWithoutDeviceShowsNothing() {
    m_dlg->OnDeviceNotify(NOTIFY_JOB_END, 1);  // the only way to enable it without a device
    m_services->messages.clear();
    QVERIFY(Enabled(IDC_BTN_ERASE));
    std::vector<ControlCall> trace;
    m_dlg->SetControlTrace(&trace);
    Click(IDC_BTN_ERASE);
    QCoreApplication::processEvents();
    m_dlg->SetControlTrace(nullptr);
    QVERIFY(trace.empty());
    QVERIFY(m_services->messages.empty());
    QVERIFY(m_services->fileRequests.empty());
}

void KestroDlgTest::saveLeavesEditModeFirstAndCapturesOnCancel() {
    Click(IDC_BTN_MODIFY_CONFIG);
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("owner@example.com"));
    Combo()->setCurrentIndex(2);
    bool editModeWhenAsked = true;
    QString captionWhenAsked;
    QString enabledWhenAsked;
    m_services->onFileRequest = [&](const AskedFile&) {
        editModeWhenAsked = m_dlg->IsEditMode();
        captionWhenAsked = Button(IDC_BTN_MODIFY_CONFIG)->text();
        enabledWhenAsked = EnabledSet();
    };
    Click(IDC_BTN_MODIFY_CONFIG);  // Save Config; the file dialog is cancelled
    QCOMPARE(m_services->fileRequests.size(), std::size_t(1));
    const AskedFile& r = m_services->fileRequests.front();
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
    Click(IDC_BTN_MODIFY_CONFIG);
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("first"));
    Combo()->setCurrentIndex(1);
    Click(IDC_BTN_MODIFY_CONFIG);
    ExImageConfig before;
    std::memcpy(before.bytes, m_dlg->Config().bytes, CONFIG_SIZE);

    // Edit again, change text and size, choose a big logo, then Cancel.
    Click(IDC_BTN_MODIFY_CONFIG);
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("second"));
    Combo()->setCurrentIndex(3);
    const auto big = BigLogoBytes();
    ChooseLogo(IDC_BTN_BIG_LOGO, Write("big.bmp", big));
    Click(IDC_BTN_LOAD_CONFIG);  // Cancel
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
    Click(IDC_BTN_MODIFY_CONFIG);
    ChooseLogo(IDC_BTN_SMALL_LOGO, Write("small.bmp", SmallLogoBytes()));
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("abc"));
    m_services->fileAnswers.push_back(QPath(target));
    Click(IDC_BTN_MODIFY_CONFIG);
    QVERIFY(m_services->messages.empty());
    const auto saved = test::ReadBytes(target);
    QCOMPARE(saved.size(), CONFIG_SIZE);
    QCOMPARE(std::memcmp(saved.data(), m_dlg->Config().bytes, CONFIG_SIZE), 0);
    QCOMPARE(saved[5], static_cast<unsigned char>('a'));
    // Loading it back shows the text, the size and the logo.
    Edit(IDC_EDIT_EMAIL)->clear();
    Combo()->setCurrentIndex(3);
    m_services->fileAnswers.push_back(QPath(target));
    Click(IDC_BTN_LOAD_CONFIG);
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
    Click(IDC_BTN_MODIFY_CONFIG);
    Edit(IDC_EDIT_EMAIL)->setText(QStringLiteral("x"));
    m_services->fileAnswers.push_back(path);
    Click(IDC_BTN_MODIFY_CONFIG);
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

// A character the device cannot store, typed into the owner text: "Save Config" shows the
// program's own message box (the real one, captioned as every other) naming the character,
// asks for no file, changes nothing in the record and stays in edit mode; put right, the text
// is saved.
void KestroDlgTest::ownerTextAboveFFIsRefusedWithABox() {
    m_dlg.reset();
    CKestroDlg::Seams seams;  // no services: Qt's own boxes and file dialogs
    seams.hidPlatform = m_hid.get();
    seams.socketPort = m_port->Port();
    m_dlg = std::make_unique<CKestroDlg>(seams);
    m_dlg->show();
    // Answers whatever modal window opens: OK for a message box, Cancel for a file dialog.
    int boxes = 0;
    int fileDialogs = 0;
    QString caption;
    QString text;
    QTimer answer;
    answer.setInterval(10);
    connect(&answer, &QTimer::timeout, this, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal->property("answered").toBool()) {
            return;  // none open, or the one answered is still closing
        }
        modal->setProperty("answered", true);
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ++boxes;
            caption = box->windowTitle();
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        } else if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            ++fileDialogs;
            files->reject();
        }
    });
    answer.start();

    Click(IDC_BTN_MODIFY_CONFIG);
    QLineEdit* email = Edit(IDC_EDIT_EMAIL);
    ClickThroughWindow(m_dlg.get(), email);
    TypeThroughWindow(m_dlg.get(), QStringLiteral("pay 5€"));
    QCOMPARE(email->text(), QStringLiteral("pay 5€"));
    ExImageConfig before;
    std::memcpy(before.bytes, m_dlg->Config().bytes, CONFIG_SIZE);
    Click(IDC_BTN_MODIFY_CONFIG);  // "Save Config"
    QCOMPARE(boxes, 1);
    QCOMPARE(caption, QCoreApplication::applicationName());
    QVERIFY2(text.contains(QStringLiteral("“€” (U+20AC, character 6)")), qPrintable(text));
    QCOMPARE(fileDialogs, 0);
    QCOMPARE(std::memcmp(m_dlg->Config().bytes, before.bytes, CONFIG_SIZE), 0);
    QVERIFY(m_dlg->IsEditMode());
    QCOMPARE(Button(IDC_BTN_MODIFY_CONFIG)->text(), QStringLiteral("Save Config"));
    QVERIFY(email->isEnabled());
    QCOMPARE(email->text(), QStringLiteral("pay 5€"));

    // Back into the field (the click on "Save Config" took the focus), the text put right.
    // The box was the active window: the dialog is active again first.
    m_dlg->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
    ClickThroughWindow(m_dlg.get(), email);
    QVERIFY(email->hasFocus());
    email->selectAll();
    TypeThroughWindow(m_dlg.get(), QStringLiteral("pay 5 EUR"));
    QCOMPARE(email->text(), QStringLiteral("pay 5 EUR"));
    Click(IDC_BTN_MODIFY_CONFIG);  // the file dialog is cancelled
    answer.stop();
    QCOMPARE(boxes, 1);
    QCOMPARE(fileDialogs, 1);
    QVERIFY(!m_dlg->IsEditMode());
    QCOMPARE(QString::fromStdU16String(DecodeOwnerText(m_dlg->Config())),
             QStringLiteral("pay 5 EUR"));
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
    Click(IDC_BTN_MODIFY_CONFIG);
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
    const AskedFile& r = m_services->fileRequests.back();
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
    Click(IDC_BTN_MODIFY_CONFIG);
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
    Click(IDC_BTN_MODIFY_CONFIG);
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
    Click(IDC_BTN_MODIFY_CONFIG);
    ChooseLogo(IDC_BTN_SMALL_LOGO, Write("small.bmp", SmallLogoBytes()));
    QVERIFY(Picture(IDC_PIC_BIG_LOGO)->pixmap().isNull());
    QVERIFY(!Picture(IDC_PIC_SMALL_LOGO)->pixmap().isNull());
    QVERIFY(AllZero(m_dlg->Config().bytes + CONFIG_OFF_BIG_LOGO, BIG_LOGO_SIZE));
    // A cancelled logo dialog changes nothing.
    m_services->fileAnswers.push_back(QString());
    Click(IDC_BTN_BIG_LOGO);
    QVERIFY(m_services->messages.empty());
    QVERIFY(AllZero(m_dlg->Config().bytes + CONFIG_OFF_BIG_LOGO, BIG_LOGO_SIZE));
}

void KestroDlgTest::enterInOwnerTextEndsDialog() {
    Click(IDC_BTN_MODIFY_CONFIG);
    QLineEdit* email = Edit(IDC_EDIT_EMAIL);
    email->setFocus();
    QTest::keyClicks(email, QStringLiteral("bye"));
    QTest::keyClick(email, Qt::Key_Return);
    QVERIFY(!m_dlg->isVisible());
    QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
}

QTEST_MAIN(KestroDlgTest)
void KestroDlgTest::lockedDeviceIsToldOncePerPath() {
    // Two interfaces with the device's identifiers, locked before the search starts: one this
    // user may not open, one another program holds.
    m_dlg.reset();
    const int denied = m_hid->Plug(std::make_shared<LockedDevice>());
    const int held = m_hid->Plug(std::make_shared<LockedDevice>());
    m_hid->SetPermissionDenied(denied, true);
    m_hid->SetHeldElsewhere(held, true, "hidtool (pid 42)");
    CKestroDlg::Seams seams;
    seams.services = m_services.get();
    seams.hidPlatform = m_hid.get();
    seams.socketPort = m_port->Port();
    m_dlg = std::make_unique<CKestroDlg>(seams);
    m_dlg->show();

    QVERIFY(WaitFor([&] { return m_services->messages.size() >= 2; }, 10000));
    QCOMPARE(m_services->messages.size(), std::size_t{2});
    const QString deniedText = m_services->messages[0].contains(QStringLiteral("/sim/hidraw0"))
                                   ? m_services->messages[0]
                                   : m_services->messages[1];
    const QString heldText = m_services->messages[0].contains(QStringLiteral("/sim/hidraw1"))
                                 ? m_services->messages[0]
                                 : m_services->messages[1];
    // Where, why, and what to do.
    QVERIFY2(deniedText.contains(QStringLiteral("/sim/hidraw0")), qPrintable(deniedText));
    QVERIFY2(deniedText.contains(QStringLiteral("cannot be opened: permission denied.")),
             qPrintable(deniedText));
    QVERIFY2(deniedText.contains(QStringLiteral("Install the kestro package")),
             qPrintable(deniedText));
    QVERIFY2(deniedText.contains(QStringLiteral("ATTRS{idVendor}==\"16c0\"")),
             qPrintable(deniedText));
    QVERIFY2(deniedText.contains(QStringLiteral("plug the device in again")),
             qPrintable(deniedText));
    QVERIFY2(heldText.contains(QStringLiteral("/sim/hidraw1")), qPrintable(heldText));
    QVERIFY2(heldText.contains(QStringLiteral("cannot be opened: in use by hidtool (pid 42).")),
             qPrintable(heldText));
    QVERIFY2(heldText.contains(QStringLiteral("Close hidtool (pid 42)")), qPrintable(heldText));
    QCOMPARE(Lamp(IDC_FLAG_USBLINK)->m_color, FLAG_RED);

    // The first path turns from refused to held: the controller reports it again with its new
    // reason on a later search pass, and the dialog says nothing more about that path.
    g_tap.port = m_dlg->Device().m_globalUser;
    g_tap.passed = 0;
    m_dlg->Device().SetGlobalCallback(&TapForwarder, &g_tap);
    m_hid->SetPermissionDenied(denied, false);
    m_hid->SetHeldElsewhere(denied, true);
    QVERIFY(WaitFor([] { return g_tap.passed.load() >= 1; }, 10000));
    QCOMPARE(m_dlg->Device().BlockedInterfaces().size(), std::size_t{3});
    // Posted events are handled in the order they were posted: once this one has run, the
    // dialog has handled the notice the tap passed on.
    bool drained = false;
    QMetaObject::invokeMethod(
        m_dlg.get(), [&drained] { drained = true; }, Qt::QueuedConnection);
    QVERIFY(WaitFor([&] { return drained; }, 10000));
    QCOMPARE(m_services->messages.size(), std::size_t{2});
}

#include "KestroDlgTest.moc"
