/*
 * Builds the window on its first show, wires the buttons to the logic and carries out the logic's
 * control calls on the widgets it finds by template id. Construction only creates the widgets and
 * the logic. The first setVisible(true) places and styles them from the template and then calls
 * OnInitDialog, so the logic acts only on controls that are already in m_controls. Notifications
 * posted from any thread become queued events, and customEvent hands them to the logic on the
 * dialog's thread. Closing runs OnOK only on acceptance; OnWindowClosing runs both in done and in
 * the destructor.
 */
#include "app/KestroDlg.h"

#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <algorithm>

#include "app/DialogUnits.h"
#include "dialoglogic/ControlIds.h"
#include "dialoglogic/DialogTemplate.h"

namespace kestro::app {

using namespace kestro::dialog;

namespace {

// The resource path is built from the numeric id. A resource that does not exist yields a null
// icon.
QIcon LoadAppIcon(int resourceId) {
    return QIcon(QStringLiteral(":/kestro/icons/%1.png").arg(resourceId));
}

// A notification on its way to the user-interface thread.
class DeviceNotifyEvent : public QEvent {
public:
    // The WM_DEVICE_NOTIFY type is what lets customEvent recognise this event and cast it back.
    DeviceNotifyEvent(std::int32_t code, std::int32_t value)
        : QEvent(WM_DEVICE_NOTIFY), m_code(code), m_value(value) {}
    std::int32_t Code() const { return m_code; }
    std::int32_t Value() const { return m_value; }

private:
    std::int32_t m_code;
    std::int32_t m_value;
};

}  // namespace

CKestroDlg::CKestroDlg() : CKestroDlg(Seams{}) {}

// m_ownServices exists only when no services are injected. It is declared before m_services, so
// its get() is already valid here. m_logic is declared last, so every member it receives by
// reference has been constructed.
CKestroDlg::CKestroDlg(const Seams& seams)
    : QDialog(nullptr),
      m_ownServices(seams.services == nullptr ? std::make_unique<QtDialogServices>(this) : nullptr),
      m_services(seams.services != nullptr ? seams.services : m_ownServices.get()),
      m_editEmail(this),
      m_editHardware(this),
      m_editSoftware(this),
      m_flagUsbLink(this),
      m_flagDevice(this),
      m_progress(this),
      m_picSmallLogo(this),
      m_picBigLogo(this),
      m_comboFontSize(this),
      m_btnBigLogo(this),
      m_btnSmallLogo(this),
      m_btnLoadConfig(this),
      m_btnModifyConfig(this),
      m_btnUpdate(this),
      m_btnErase(this),
      m_logic(KestroDialogLogic::Parts{*this, *m_services, m_pictures, *this, seams.hidPlatform,
                                       seams.socketPort}) {
    // Both lamps start red until a notification changes them.
    m_flagUsbLink.m_color = FLAG_RED;
    m_flagDevice.m_color = FLAG_RED;
    m_hIcon = LoadAppIcon(IDR_MAINFRAME);
}

// This also covers a dialog that is destroyed without having been closed through done.
CKestroDlg::~CKestroDlg() {
    // The window is gone from here on: notifications still raised while the worker and the
    // controller stop are dropped.
    m_logic.OnWindowClosing();
}

int CKestroDlg::DoModal() {
    return exec();
}

void CKestroDlg::setVisible(bool visible) {
    // The logic's initialised flag limits this block to the first show. A later show therefore
    // neither rebuilds the controls nor connects the buttons again, which would run each handler
    // twice per click.
    if (visible && !m_logic.IsInitialised()) {
        CreateFromTemplate();
        setWindowIcon(m_hIcon);  // for the window and the task bar alike
        connect(&m_btnSmallLogo, &QPushButton::clicked, this,
                [this] { m_logic.OnSelectSmallLogo(); });
        connect(&m_btnBigLogo, &QPushButton::clicked, this, [this] { m_logic.OnSelectBigLogo(); });
        connect(&m_btnUpdate, &QPushButton::clicked, this, [this] { m_logic.OnUpdateExImage(); });
        connect(&m_btnLoadConfig, &QPushButton::clicked, this, [this] { m_logic.OnLoadConfig(); });
        connect(&m_btnModifyConfig, &QPushButton::clicked, this,
                [this] { m_logic.OnModifyConfig(); });
        connect(&m_btnErase, &QPushButton::clicked, this, [this] { m_logic.OnEraseExImage(); });
        // This runs after the controls exist but before QDialog::setVisible, so the logic's
        // initial state is in place when the window first paints.
        m_logic.OnInitDialog();
    }
    QDialog::setVisible(visible);
}

// OK runs OnOK before the dialog closes; a rejection, such as the close box, skips it.
void CKestroDlg::done(int result) {
    if (result == QDialog::Accepted) {
        m_logic.OnOK();
    }
    m_logic.OnWindowClosing();
    QDialog::done(result);
}

void CKestroDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter belongs to the push button that has the focus; elsewhere it ends the dialog
        // the way OK does.
        if (qobject_cast<QAbstractButton*>(focusWidget()) != nullptr) {
            // The key is swallowed so that the dialog does not also close.
            event->accept();
            return;
        }
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CKestroDlg::PostNotify(std::int32_t code, std::int32_t value) {
    // postEvent takes ownership of the heap event and may be called from any thread. The event is
    // delivered later, on the dialog's thread.
    QCoreApplication::postEvent(this, new DeviceNotifyEvent(code, value));
}

void CKestroDlg::customEvent(QEvent* event) {
    if (event->type() != WM_DEVICE_NOTIFY) {
        QDialog::customEvent(event);
        return;
    }
    // The cast relies on only DeviceNotifyEvent carrying this event type.
    const auto* e = static_cast<DeviceNotifyEvent*>(event);
    m_logic.DeliverNotify(e->Code(), e->Value());
}

// The window made from template 102: font, size, caption, every control placed by dialog
// units, with its text and styles, and the tab order of the template.
void CKestroDlg::CreateFromTemplate() {
    // This keeps a second call from creating the controls twice.
    if (m_bCreated) {
        return;
    }
    m_bCreated = true;
    const DialogTemplate& t = KestroDialogTemplate();
    // The font is set before it is measured, so the units follow whichever family the fallback
    // actually chose.
    setFont(MakeDialogFont(QString::fromUtf8(t.fontFace), t.fontPoints));
    const DialogUnits units = DialogUnits::ForFont(font());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(QString::fromUtf8(t.caption));
    // For example, a width of 300 units with BaseX 7 gives 300 × 7 / 4 = 525 px.
    setFixedSize(units.X(t.width), units.Y(t.height));

    // These ids map to member widgets. Group boxes and labels are created below as new children,
    // owned by the dialog through their parent.
    const std::map<int, QWidget*> bound = {
        {IDC_FLAG_USBLINK, &m_flagUsbLink},
        {IDC_FLAG_DEVICE, &m_flagDevice},
        {IDC_EDIT_HARDWARE, &m_editHardware},
        {IDC_EDIT_SOFTWARE, &m_editSoftware},
        {IDC_EDIT_EMAIL, &m_editEmail},
        {IDC_PROGRESS, &m_progress},
        {IDC_BTN_SMALL_LOGO, &m_btnSmallLogo},
        {IDC_BTN_BIG_LOGO, &m_btnBigLogo},
        {IDC_BTN_UPDATE, &m_btnUpdate},
        {IDC_PIC_BIG_LOGO, &m_picBigLogo},
        {IDC_PIC_SMALL_LOGO, &m_picSmallLogo},
        {IDC_COMBO_FONT_SIZE, &m_comboFontSize},
        {IDC_BTN_MODIFY_CONFIG, &m_btnModifyConfig},
        {IDC_BTN_LOAD_CONFIG, &m_btnLoadConfig},
        {IDC_BTN_ERASE, &m_btnErase},
    };

    QWidget* previousTabStop = nullptr;
    for (const ControlTemplate& c : t.controls) {
        const QString text = QString::fromUtf8(c.text);
        QWidget* w = nullptr;
        // For bound ids, w starts as the member widget. Each case configures it through
        // qobject_cast, which yields null, and so skips the setup, when the member's type does not
        // fit the kind.
        auto it = bound.find(c.id);
        if (it != bound.end()) {
            w = it->second;
        }
        switch (c.kind) {
            case ControlKind::GroupBox: {
                w = new QGroupBox(text, this);
                break;
            }
            case ControlKind::Label: {
                auto* label = new QLabel(text, this);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                label->setWordWrap(true);
                if (c.styles & STYLE_BORDER) {
                    label->setFrameStyle(QFrame::Box | QFrame::Plain);
                    label->setLineWidth(1);
                }
                w = label;
                break;
            }
            case ControlKind::PushButton:
                if (auto* b = qobject_cast<QPushButton*>(w)) {
                    b->setText(text);
                    // An auto-default button becomes the default button while it has the focus.
                    b->setAutoDefault(true);
                }
                break;
            case ControlKind::Edit:
                if (auto* e = qobject_cast<QLineEdit*>(w)) {
                    e->setReadOnly((c.styles & STYLE_READONLY) != 0);
                    e->setFrame((c.styles & STYLE_BORDER) != 0);
                    e->setText(text);
                }
                break;
            case ControlKind::ProgressBar:
                if (auto* p = qobject_cast<QProgressBar*>(w)) {
                    p->setTextVisible(false);
                    p->setRange(0, 100);
                    p->setValue(0);
                }
                break;
            case ControlKind::Picture:
                if (auto* pic = qobject_cast<QLabel*>(w)) {
                    pic->setFrameStyle(QFrame::Panel | QFrame::Sunken);
                    pic->setLineWidth(2);
                    if (c.styles & STYLE_CENTERIMAGE) {
                        pic->setAlignment(Qt::AlignCenter);
                    }
                }
                break;
            case ControlKind::ComboBox:
                if (auto* combo = qobject_cast<QComboBox*>(w)) {
                    combo->setEditable(false);
                    combo->setMaxVisibleItems(4);
                    // The template's initialisation data.
                    combo->clear();
                    for (const char* item : t.comboItems) {
                        combo->addItem(QString::fromUtf8(item));
                    }
                }
                break;
        }
        // A control of a kind that is not created here and has no bound member is skipped
        // entirely.
        if (w == nullptr) {
            continue;
        }
        // Only bound ids are recorded. Control() therefore returns null for group boxes and
        // labels, and every setter ignores them.
        if (it != bound.end()) {
            m_controls[c.id] = w;
        }
        if (c.kind == ControlKind::GroupBox || c.kind == ControlKind::Label) {
            // Frames and plain labels are drawn but never take the mouse: a click falls
            // through to the control under them (a group box is created after the controls it
            // frames and lies above them).
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        // A control at 10,20 sized 50×14, with bases 7 and 16, becomes the rectangle 18,40 sized
        // 88×28.
        QRect r = units.Rect(c.x, c.y, c.width, c.height);
        if (c.kind == ControlKind::ComboBox) {
            // The template's height is that of the dropped list; the closed box is one line.
            r.setHeight(std::max(w->sizeHint().height(), units.Y(12)));
        }
        w->setGeometry(r);
        // Tab stops are chained in template order. Other interactive controls get NoFocus so that
        // Tab passes over them, while labels and group boxes keep their default focus policy.
        if (c.styles & STYLE_TABSTOP) {
            w->setFocusPolicy(Qt::StrongFocus);
            if (previousTabStop != nullptr) {
                QWidget::setTabOrder(previousTabStop, w);
            }
            previousTabStop = w;
        } else if (c.kind != ControlKind::Label && c.kind != ControlKind::GroupBox) {
            w->setFocusPolicy(Qt::NoFocus);
        }
        w->show();
    }
}

QWidget* CKestroDlg::Control(int id) const {
    auto it = m_controls.find(id);
    return it != m_controls.end() ? it->second : nullptr;
}

void CKestroDlg::EnableControl(int id, bool enable) {
    if (m_trace != nullptr) {
        // The call is logged before it is applied, so it is recorded even when the id has no
        // widget.
        m_trace->push_back({ControlCall::Kind::Enable, id, enable ? 1 : 0, {}});
    }
    if (QWidget* w = Control(id)) {
        w->setEnabled(enable);
    }
}

void CKestroDlg::SetControlText(int id, const std::u16string& text16) {
    const QString text = QString::fromStdU16String(text16);
    if (m_trace != nullptr) {
        m_trace->push_back({ControlCall::Kind::Text, id, 0, text});
    }
    // Line edits are tried before buttons; a control of any other kind ignores the text.
    if (auto* edit = qobject_cast<QLineEdit*>(Control(id))) {
        edit->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(Control(id))) {
        button->setText(text);
    }
}

std::u16string CKestroDlg::ControlText(int id) const {
    if (auto* edit = qobject_cast<QLineEdit*>(Control(id))) {
        return edit->text().toStdU16String();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(Control(id))) {
        return button->text().toStdU16String();
    }
    // An unknown id, or a control that is neither an edit nor a button, reads as empty text.
    return {};
}

void CKestroDlg::SetTextLimit(int id, int chars) {
    // Unlike the other setters, this call is not traced.
    if (auto* edit = qobject_cast<QLineEdit*>(Control(id))) {
        edit->setMaxLength(chars);
    }
}

void CKestroDlg::SetProgressPos(int percent) {
    if (m_trace != nullptr) {
        // The trace keeps the raw value. For example, 130 shows as 100 and −5 shows as 0.
        m_trace->push_back({ControlCall::Kind::Progress, IDC_PROGRESS, percent, {}});
    }
    // Positions outside the range are clamped to it.
    m_progress.setValue(std::clamp(percent, m_progress.minimum(), m_progress.maximum()));
}

void CKestroDlg::SetLampColor(int id, std::uint32_t colorRef) {
    if (m_trace != nullptr) {
        m_trace->push_back({ControlCall::Kind::Lamp, id, static_cast<int>(colorRef), {}});
    }
    if (auto* lamp = qobject_cast<CColorFlag*>(Control(id))) {
        // The lamp is only scheduled for a repaint and draws from m_color when it paints.
        lamp->m_color = colorRef;
        lamp->update();
    }
}

void CKestroDlg::SetPreview(int id, const picture::RgbaImage& image) {
    auto* label = qobject_cast<QLabel*>(Control(id));
    if (label == nullptr) {
        return;
    }
    // A null image blanks the preview.
    if (image.IsNull()) {
        label->clear();
        return;
    }
    const QImage view(image.pixels.data(), static_cast<int>(image.width),
                      static_cast<int>(image.height), static_cast<qsizetype>(image.width) * 4,
                      QImage::Format_RGBA8888);
    // The QImage wraps the pixel bytes without copying them and expects rows packed at four bytes
    // per pixel. copy() detaches the data before the pixmap is made, so the label no longer
    // depends on the image's buffer.
    label->setPixmap(QPixmap::fromImage(view.copy()));
}

void CKestroDlg::SetComboSelection(int id, int index) {
    if (auto* combo = qobject_cast<QComboBox*>(Control(id))) {
        combo->setCurrentIndex(index);
    }
}

int CKestroDlg::ComboSelection(int id) const {
    if (auto* combo = qobject_cast<QComboBox*>(Control(id))) {
        return combo->currentIndex();
    }
    // −1 stands for both "no combo box for this id" and "no selection", matching QComboBox's own
    // value.
    return -1;
}

void CKestroDlg::SetWindowTitle(const std::u16string& title) {
    setWindowTitle(QString::fromStdU16String(title));
}

}  // namespace kestro::app
