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
#include "app/ControlIds.h"
#include "app/DialogTemplate.h"
#include "app/DialogUnits.h"

using namespace kestro;
using namespace kestro::app;
using namespace kestro::apptest;

class WindowInputTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void everyControlIsReachableWhereItIsDrawn_data();
    void everyControlIsReachableWhereItIsDrawn();
    void buttonsAnswerClicksThroughTheWindow();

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
    QVERIFY(m_port->Port() != 0);
    CKestroDlg::Seams seams;
    seams.services = m_services.get();
    seams.hidPlatform = m_hid.get();
    seams.socketPort = m_port->Port();
    m_dlg = std::make_unique<CKestroDlg>(seams);
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void WindowInputTest::cleanup() {
    m_dlg.reset();
    m_port.reset();
    m_hid.reset();
    m_services.reset();
}

void WindowInputTest::everyControlIsReachableWhereItIsDrawn_data() {
    QTest::addColumn<int>("index");  // in template order
    const DialogTemplate& t = KestroDialogTemplate();
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
        const ControlTemplate& c = t.controls[i];
        const QString name =
            QStringLiteral("%1: %2 \"%3\"").arg(i).arg(c.id).arg(QString::fromUtf8(c.text));
        QTest::newRow(qPrintable(name)) << static_cast<int>(i);
    }
}

void WindowInputTest::everyControlIsReachableWhereItIsDrawn() {
    QFETCH(int, index);
    const ControlTemplate& c = KestroDialogTemplate().controls[static_cast<std::size_t>(index)];
    if (c.id != IDC_STATIC) {
        // A bound control: the widget at its centre is the control itself.
        QWidget* control = m_dlg->Control(c.id);
        QVERIFY(control != nullptr);
        const QPoint centre = control->geometry().center();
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
    const QRect r = units.Rect(c.x, c.y, c.width, c.height);
    QWidget* shown = nullptr;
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
    QVERIFY(found != shown);
    // Nothing, or a control that lies there too.
    bool isControl = false;
    for (const ControlTemplate& other : KestroDialogTemplate().controls) {
        isControl = isControl || (other.id != IDC_STATIC && m_dlg->Control(other.id) == found);
    }
    QVERIFY2(found == nullptr || isControl,
             found != nullptr ? found->metaObject()->className() : "");
}

void WindowInputTest::buttonsAnswerClicksThroughTheWindow() {
    ClickThroughWindow(m_dlg.get(), m_dlg->Control(IDC_BTN_MODIFY_CONFIG));
    QVERIFY(m_dlg->IsEditMode());
    ClickThroughWindow(m_dlg.get(), m_dlg->Control(IDC_BTN_LOAD_CONFIG));  // Cancel
    QVERIFY(!m_dlg->IsEditMode());
    ClickThroughWindow(m_dlg.get(), m_dlg->Control(IDC_BTN_LOAD_CONFIG));
    QCOMPARE(m_services->fileRequests.size(), std::size_t(1));
}

QTEST_MAIN(WindowInputTest)
#include "WindowInputTest.moc"
