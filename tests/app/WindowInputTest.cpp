// The dialog as the window system meets it: which widget a click at a control's place reaches,
// clicks delivered through the window, and the end of the program on a termination signal.

#include <signal.h>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "AppTestSupport.h"
#include "app/DialogUnits.h"
#include "app/KestroApp.h"
#include "app/TerminationWatch.h"
#include "dialoglogic/ControlIds.h"
#include "dialoglogic/DialogTemplate.h"

using namespace kestro;
using namespace kestro::app;
using namespace kestro::dialog;
using namespace kestro::picture;
using namespace kestro::apptest;

class WindowInputTest : public QObject {
    Q_OBJECT
public:
    // QTEST_MAIN calls initMain before it creates the application object, so whatever
    // UsePrivateHome sets up is already in place for the application and for every test function.
    static void initMain() { UsePrivateHome(); }

private slots:
    void init();
    void cleanup();

    void everyControlIsReachableWhereItIsDrawn_data();
    void everyControlIsReachableWhereItIsDrawn();
    void buttonsAnswerClicksThroughTheWindow();
    void terminationSignalClosesTheDialog_data();
    void terminationSignalClosesTheDialog();
    void onlyOneWatchAtATime();
    void ignoredSignalStaysIgnored();
    void programEndsCleanlyOnSignal_data();
    void programEndsCleanlyOnSignal();
    void programRefusesBadBridgePort_data();
    void programRefusesBadBridgePort();

private:
    std::unique_ptr<ScriptedServices> m_services;
    std::unique_ptr<SimHidPlatform> m_hid;
    std::unique_ptr<RefusingPort> m_port;
    std::unique_ptr<CKestroDlg> m_dlg;
};

void WindowInputTest::init() {
    m_services = std::make_unique<ScriptedServices>();
    m_hid = std::make_unique<SimHidPlatform>();
    m_port = std::make_unique<RefusingPort>();
    // A zero port would mean no port was obtained, and the dialog would be given a socket port it
    // cannot use.
    QVERIFY(m_port->Port() != 0);
    CKestroDlg::Seams seams;
    seams.services = m_services.get();
    seams.hidPlatform = m_hid.get();
    seams.socketPort = m_port->Port();
    m_dlg = std::make_unique<CKestroDlg>(seams);
    m_dlg->show();
    // The tests below use childAt and clicks sent to the window, and both need the window mapped
    // and laid out first.
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

// The dialog goes first because it was given raw pointers to the services, HID platform and port
// through the seams, and it must not outlive them.
void WindowInputTest::cleanup() {
    m_dlg.reset();
    m_port.reset();
    m_hid.reset();
    m_services.reset();
}

void WindowInputTest::everyControlIsReachableWhereItIsDrawn_data() {
    // The column holds an index into the template's control list rather than an id, because every
    // IDC_STATIC entry shares a single id.
    QTest::addColumn<int>("index");  // in template order
    const DialogTemplate& t = KestroDialogTemplate();
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
        const ControlTemplate& c = t.controls[i];
        // The index at the front keeps row names apart where several entries have the same id and
        // text.
        const QString name =
            QStringLiteral("%1: %2 \"%3\"").arg(i).arg(c.id).arg(QString::fromUtf8(c.text));
        QTest::newRow(qPrintable(name)) << static_cast<int>(i);
    }
}

void WindowInputTest::everyControlIsReachableWhereItIsDrawn() {
    QFETCH(int, index);
    const ControlTemplate& c = KestroDialogTemplate().controls[static_cast<std::size_t>(index)];
    // IDC_STATIC entries cannot be looked up with Control(id), so they are found further down by
    // their template rectangle instead.
    if (c.id != IDC_STATIC) {
        // A bound control: the widget at its centre is the control itself.
        QWidget* control = m_dlg->Control(c.id);
        QVERIFY(control != nullptr);
        // geometry() is relative to the parent, so this is the point childAt on the dialog expects
        // only when the control's parent is the dialog.
        const QPoint centre = control->geometry().center();
        // childAt returns the topmost visible child at the point, so a widget stacked over the
        // control would be returned here and fail the check.
        QWidget* found = m_dlg->childAt(centre);
        QVERIFY2(found == control,
                 qPrintable(QStringLiteral("at (%1, %2): %3")
                                .arg(centre.x())
                                .arg(centre.y())
                                .arg(found != nullptr
                                         ? QString::fromUtf8(found->metaObject()->className())
                                         : QStringLiteral("nothing"))));
        return;
    }
    // A frame or a plain label, found by the rectangle the template gives it: drawn, but
    // never what a click reaches.
    const DialogUnits units = DialogUnits::ForFont(m_dlg->font());
    // Turns the template's dialog units into pixels for the dialog's font, which gives the
    // rectangle the frame or label should have on screen.
    const QRect r = units.Rect(c.x, c.y, c.width, c.height);
    QWidget* shown = nullptr;
    // Only direct children are searched, and the last widget that matches kind, exact geometry and
    // visibility is the one kept.
    for (QWidget* w : m_dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const bool kindMatches = c.kind == ControlKind::GroupBox
                                     ? qobject_cast<QGroupBox*>(w) != nullptr
                                     : qobject_cast<QLabel*>(w) != nullptr;
        if (kindMatches && w->geometry() == r && w->isVisible()) {
            shown = w;
        }
    }
    QVERIFY2(shown != nullptr, "the frame or label is on the dialog");
    QWidget* found = m_dlg->childAt(r.center());
    // The point may still lie inside a bound control drawn over the frame; that case is accepted
    // below.
    QVERIFY(found != shown);
    // Nothing, or a control that lies there too.
    bool isControl = false;
    for (const ControlTemplate& other : KestroDialogTemplate().controls) {
        // The flag turns true at the first template control whose widget is the one found, and it
        // stays true after that.
        isControl = isControl || (other.id != IDC_STATIC && m_dlg->Control(other.id) == found);
    }
    QVERIFY2(found == nullptr || isControl,
             found != nullptr ? found->metaObject()->className() : "");
}

void WindowInputTest::buttonsAnswerClicksThroughTheWindow() {
    // Modify enters edit mode, and in edit mode the load button acts as Cancel without asking for
    // a file. The single file request counted at the end therefore comes only from the third
    // click.
    ClickThroughWindow(m_dlg.get(), m_dlg->Control(IDC_BTN_MODIFY_CONFIG));
    QVERIFY(m_dlg->IsEditMode());
    ClickThroughWindow(m_dlg.get(), m_dlg->Control(IDC_BTN_LOAD_CONFIG));  // Cancel
    QVERIFY(!m_dlg->IsEditMode());
    ClickThroughWindow(m_dlg.get(), m_dlg->Control(IDC_BTN_LOAD_CONFIG));
    QCOMPARE(m_services->fileRequests.size(), std::size_t(1));
}

void WindowInputTest::terminationSignalClosesTheDialog_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("withMessageBox");
    // Each termination signal is tried once with the dialog's own loop innermost, and SIGTERM and
    // SIGHUP are tried again with a message box's loop nested inside it.
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGHUP") << int(SIGHUP) << false;
    QTest::newRow("SIGTERM while a message box is open") << int(SIGTERM) << true;
    QTest::newRow("SIGHUP while a message box is open") << int(SIGHUP) << true;
}

void WindowInputTest::terminationSignalClosesTheDialog() {
    QFETCH(int, signalNumber);
    QFETCH(bool, withMessageBox);
    // The dialog runs modally as in the program; the signal comes while its loop runs.
    m_dlg->hide();
    CTerminationWatch watch;
    QVERIFY(watch.IsInstalled());
    int raised = 0;
    // The dialog is the context object, so the lambda runs on its thread from the event loop and
    // never inside the signal handler.
    connect(&watch, &CTerminationWatch::Raised, m_dlg.get(), [&](int s) {
        raised = s;
        CTerminationWatch::CloseDialog(m_dlg.get());
    });
    bool boxReturned = false;
    // A zero-delay timer fires only once DoModal's event loop is running, so the signal always
    // arrives while the dialog is modal.
    QTimer::singleShot(0, m_dlg.get(), [&] {
        if (withMessageBox) {
            // This timer is posted before box.exec and fires inside the box's own loop. It waits
            // until the box has become the active modal widget before raising the signal.
            QTimer::singleShot(0, [&] {
                QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() != m_dlg.get(), 5000);
                ::raise(signalNumber);
            });
            QMessageBox box(QMessageBox::NoIcon, QStringLiteral("kestro"), QStringLiteral("open"),
                            QMessageBox::Ok, m_dlg.get());
            // DoModal cannot return while this exec is still on the stack, so a passing run shows
            // that closing the dialog also ended the box's loop.
            box.exec();
            boxReturned = true;
        } else {
            ::raise(signalNumber);
        }
    });
    // A hang fails here: the loop would not end.
    QTimer guard;
    guard.setSingleShot(true);
    bool guardFired = false;
    connect(&guard, &QTimer::timeout, m_dlg.get(), [&] {
        guardFired = true;
        // Accepted is different from the Rejected a proper close gives, so a hang ends the modal
        // loop and then fails on the checks below.
        m_dlg->done(QDialog::Accepted);
    });
    guard.start(20000);
    const int result = m_dlg->DoModal();
    QVERIFY(!guardFired);
    QCOMPARE(raised, signalNumber);
    QCOMPARE(result, int(QDialog::Rejected));  // as the close box
    QVERIFY(!m_dlg->isVisible());
    QCOMPARE(boxReturned, withMessageBox);
}

void WindowInputTest::onlyOneWatchAtATime() {
    CTerminationWatch first;
    QVERIFY(first.IsInstalled());
    {
        CTerminationWatch second;
        // While the first watch lives, a second one installs nothing, and destroying it must leave
        // the first one's handlers in place.
        QVERIFY(!second.IsInstalled());
    }
    // The first one still hears the signal.
    int raised = 0;
    connect(&first, &CTerminationWatch::Raised, this, [&](int s) { raised = s; });
    ::raise(SIGHUP);
    // Raised reaches the slot through the event loop, so the check has to spin events until the
    // value arrives.
    QTRY_COMPARE_WITH_TIMEOUT(raised, int(SIGHUP), 5000);
}

// Started with SIGHUP ignored (nohup): the watch leaves it ignored, takes the others, and gives
// everything back as it was.
void WindowInputTest::ignoredSignalStaysIgnored() {
    // The earlier SIGHUP action is kept in `before` and put back at the end of the test, so later
    // tests see it unchanged.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ::sigaction(SIGHUP, &ignore, &before);
    {
        CTerminationWatch watch;
        QVERIFY(watch.IsInstalled());
        struct sigaction now {};
        ::sigaction(SIGHUP, nullptr, &now);
        QVERIFY(now.sa_handler == SIG_IGN);
        ::sigaction(SIGINT, nullptr, &now);
        // SIGINT, which was not ignored, now has the watch's own handler.
        QVERIFY(now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL);
        int raised = 0;
        connect(&watch, &CTerminationWatch::Raised, this, [&](int s) { raised = s; });
        ::raise(SIGHUP);
        ::raise(SIGINT);
        QTRY_COMPARE_WITH_TIMEOUT(raised, int(SIGINT), 5000);  // SIGHUP raised nothing
    }
    struct sigaction after {};
    ::sigaction(SIGHUP, nullptr, &after);
    // After the watch is destroyed, SIGHUP is still ignored, as it was before the watch existed.
    QVERIFY(after.sa_handler == SIG_IGN);
    ::sigaction(SIGHUP, &before, nullptr);
}

void WindowInputTest::programEndsCleanlyOnSignal_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void WindowInputTest::programEndsCleanlyOnSignal() {
    // The real program, pointed at the emulated device; the signal comes once the device is
    // identified, so every thread of the program runs.
    QFETCH(int, signalNumber);
    DevsimProcess devsim;
    QVERIFY(devsim.Start({}));
    QProcess kestro;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The program reads the bridge port from this variable and connects to the emulated device
    // instead of real hardware.
    env.insert(QStringLiteral("KESTRO_TEST_BRIDGE_PORT"), QString::number(devsim.Port()));
    kestro.setProcessEnvironment(env);
    kestro.setProgram(QStringLiteral(KESTRO_APP_PATH));
    kestro.start();
    QVERIFY(kestro.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(devsim.Output().contains("identify:"), 30000);
    ::kill(static_cast<pid_t>(kestro.processId()), signalNumber);
    QVERIFY2(kestro.waitForFinished(20000), "the program did not end");
    // A normal exit with code 0 shows the program returned by its own path; being killed by the
    // signal would report a crash exit.
    QCOMPARE(kestro.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kestro.exitCode(), 0);
    // It closed its connection to the device on its way out.
    QTRY_VERIFY_WITH_TIMEOUT(devsim.Output().contains("disconnected:"), 10000);
    QVERIFY(devsim.Stop());
}

void WindowInputTest::programRefusesBadBridgePort_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("empty") << QString();
    QTest::newRow("zero") << QStringLiteral("0");
    // 70000 lies above 65535, the largest value a 16-bit port number can hold.
    QTest::newRow("too big") << QStringLiteral("70000");
    QTest::newRow("not a number") << QStringLiteral("devsim");
}

void WindowInputTest::programRefusesBadBridgePort() {
    QFETCH(QString, value);
    QProcess kestro;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRO_TEST_BRIDGE_PORT"), value);
    kestro.setProcessEnvironment(env);
    kestro.start(QStringLiteral(KESTRO_APP_PATH), {});
    QVERIFY(kestro.waitForStarted(10000));
    QVERIFY2(kestro.waitForFinished(20000), "the program did not end");
    QCOMPARE(kestro.exitStatus(), QProcess::NormalExit);
    // Code 2 keeps a refused setting apart from both a normal end (0) and a crash.
    QCOMPARE(kestro.exitCode(), 2);
    const QString said = QString::fromLocal8Bit(kestro.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("KESTRO_TEST_BRIDGE_PORT must be a port number")),
             qPrintable(said));
}

// Creates the application, calls initMain before doing so, and then runs every private slot as a
// test.
QTEST_MAIN(WindowInputTest)
#include "WindowInputTest.moc"
