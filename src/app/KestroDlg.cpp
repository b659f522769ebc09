#include "app/KestroDlg.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <algorithm>

#include "app/ControlIds.h"
#include "app/DialogTemplate.h"
#include "app/DialogUnits.h"
#include "app/MDevice.h"

namespace kestro::app {

namespace {

constexpr int EMAIL_MAX_CHARS = static_cast<int>(OWNER_TEXT_MAX);

QIcon LoadAppIcon(int resourceId) {
    return QIcon(QStringLiteral(":/kestro/icons/%1.png").arg(resourceId));
}

IHidPlatform& PlatformOf(const CKestroDlg::Seams& seams) {
    return seams.hidPlatform != nullptr ? *seams.hidPlatform : SystemHidPlatform();
}

}  // namespace

CKestroDlg::CKestroDlg() : CKestroDlg(Seams{}) {}

CKestroDlg::CKestroDlg(const Seams& seams)
    : QDialog(nullptr),
      m_ownServices(seams.services == nullptr ? std::make_unique<QtDialogServices>() : nullptr),
      m_services(seams.services != nullptr ? seams.services : m_ownServices.get()),
      m_notifyPort(this),
      m_device(PlatformOf(seams), seams.socketPort),
      m_worker(),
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
      m_btnErase(this) {
    m_flagUsbLink.m_color = FLAG_RED;
    m_flagDevice.m_color = FLAG_RED;
    m_bEditMode = false;
    m_hIcon = LoadAppIcon(IDR_MAINFRAME);
}

CKestroDlg::~CKestroDlg() {
    // The window is gone from here on: notifications still raised while the worker and the
    // controller stop are dropped.
    m_notifyPort.Close();
}

int CKestroDlg::DoModal() {
    return exec();
}

void CKestroDlg::setVisible(bool visible) {
    if (visible && !m_bInitialised) {
        m_bInitialised = true;
        CreateFromTemplate();
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

void CKestroDlg::done(int result) {
    if (result == QDialog::Accepted) {
        DoDataExchange(true);
    }
    m_notifyPort.Close();
    QDialog::done(result);
}

void CKestroDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter belongs to the push button that has the focus; elsewhere it ends the dialog
        // the way OK does.
        if (qobject_cast<QAbstractButton*>(focusWidget()) != nullptr) {
            event->accept();
            return;
        }
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The window made from template 102: font, size, caption, every control placed by dialog
// units, with its text and styles, and the tab order of the template.
void CKestroDlg::CreateFromTemplate() {
    if (m_bCreated) {
        return;
    }
    m_bCreated = true;
    const DialogTemplate& t = KestroDialogTemplate();
    setFont(MakeDialogFont(QString::fromUtf8(t.fontFace), t.fontPoints));
    const DialogUnits units = DialogUnits::ForFont(font());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(QString::fromUtf8(t.caption));
    setFixedSize(units.X(t.width), units.Y(t.height));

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
        auto it = bound.find(c.id);
        if (it != bound.end()) {
            w = it->second;
        }
        switch (c.kind) {
            case ControlKind::GroupBox: {
                auto* box = new QGroupBox(text, this);
                w = box;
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
                }
                break;
        }
        if (w == nullptr) {
            continue;
        }
        if (c.kind == ControlKind::GroupBox || c.kind == ControlKind::Label) {
            // Frames and plain labels are drawn but never take the mouse: a click falls
            // through to the control under them (a group box is created after the controls it
            // frames and lies above them).
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        QRect r = units.Rect(c.x, c.y, c.width, c.height);
        if (c.kind == ControlKind::ComboBox) {
            // The template's height is that of the dropped list; the closed box is one line.
            r.setHeight(std::max(w->sizeHint().height(), units.Y(12)));
        }
        w->setGeometry(r);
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

// Binds the controls to their ids (the order of the dialog's data exchange) and exchanges the
// owner text with m_strEmail, limited to 31 characters.
void CKestroDlg::DoDataExchange(bool saveAndValidate) {
    m_controls[IDC_FLAG_USBLINK] = &m_flagUsbLink;
    m_controls[IDC_FLAG_DEVICE] = &m_flagDevice;
    m_controls[IDC_PROGRESS] = &m_progress;
    m_controls[IDC_EDIT_HARDWARE] = &m_editHardware;
    m_controls[IDC_EDIT_SOFTWARE] = &m_editSoftware;
    m_controls[IDC_EDIT_EMAIL] = &m_editEmail;
    m_controls[IDC_BTN_UPDATE] = &m_btnUpdate;
    m_controls[IDC_PIC_SMALL_LOGO] = &m_picSmallLogo;
    m_controls[IDC_PIC_BIG_LOGO] = &m_picBigLogo;
    if (saveAndValidate) {
        m_strEmail = m_editEmail.text().left(EMAIL_MAX_CHARS);
    } else {
        m_editEmail.setMaxLength(EMAIL_MAX_CHARS);
        m_editEmail.setText(m_strEmail);
    }
    m_controls[IDC_BTN_BIG_LOGO] = &m_btnBigLogo;
    m_controls[IDC_BTN_SMALL_LOGO] = &m_btnSmallLogo;
    m_controls[IDC_COMBO_FONT_SIZE] = &m_comboFontSize;
    m_controls[IDC_BTN_LOAD_CONFIG] = &m_btnLoadConfig;
    m_controls[IDC_BTN_MODIFY_CONFIG] = &m_btnModifyConfig;
    m_controls[IDC_BTN_ERASE] = &m_btnErase;
}

bool CKestroDlg::OnInitDialog() {
    // 1. The framework's part: the combo box items of the template, the data exchange.
    m_comboFontSize.clear();
    for (const char* item : KestroDialogTemplate().comboItems) {
        m_comboFontSize.addItem(QString::fromUtf8(item));
    }
    m_comboFontSize.setCurrentIndex(-1);
    DoDataExchange(false);
    connect(&m_btnSmallLogo, &QPushButton::clicked, this, &CKestroDlg::OnSelectSmallLogo);
    connect(&m_btnBigLogo, &QPushButton::clicked, this, &CKestroDlg::OnSelectBigLogo);
    connect(&m_btnUpdate, &QPushButton::clicked, this, &CKestroDlg::OnUpdateExImage);
    connect(&m_btnLoadConfig, &QPushButton::clicked, this, &CKestroDlg::OnLoadConfig);
    connect(&m_btnModifyConfig, &QPushButton::clicked, this, &CKestroDlg::OnModifyConfig);
    connect(&m_btnErase, &QPushButton::clicked, this, &CKestroDlg::OnEraseExImage);

    // 2. The icon, for the window and the task bar alike.
    setWindowIcon(m_hIcon);
    // 3.
    setWindowTitle(QStringLiteral("Kestro V1.0"));
    // 4.
    m_config.Clear();
    // 5.
    m_progress.setRange(0, 100);
    // 6.
    m_comboFontSize.setCurrentIndex(0);
    // 7. The worker serves device type 3 through the controller.
    m_worker.m_pDevice = &m_device;
    m_device.m_typeCallback[TransferWorker::SERVED_DEVICE_TYPE] = &TransferWorker::OnDeviceEvent;
    m_device.m_typeUser[TransferWorker::SERVED_DEVICE_TYPE] = &m_worker;
    // 8. Notifications reach OnDeviceNotify on this thread through the port.
    m_notifyPort.Open(
        [this](std::int32_t code, std::int32_t value) { OnDeviceNotify(code, value); });
    m_device.m_globalCallback = &DeviceNotifyForwarder;
    m_device.m_globalUser = &m_notifyPort;
    // 9.
    m_device.Start();
    // 10. Both previews show a bitmap centred in their frame.
    m_picSmallLogo.setAlignment(Qt::AlignCenter);
    m_picBigLogo.setAlignment(Qt::AlignCenter);
    // 11.
    ApplyStartEnabling(*this);
    // 12.
    return true;
}

bool CKestroDlg::Ready() const {
    return m_device.m_bLinkPresent.load() != 0 && m_device.m_bDevicePresent.load() != 0;
}

void CKestroDlg::SetEditMode(bool editMode) {
    if (editMode == m_bEditMode) {
        return;
    }
    m_bEditMode = editMode;
    ApplyEditModeEnabling(*this, editMode, Ready());
}

void CKestroDlg::OnEraseExImage() {
    // Runs on this thread and blocks the window until it returns; nothing is shown.
    (void)m_worker.Erase();
}

void CKestroDlg::OnDeviceNotify(std::int32_t code, std::int32_t value) {
    switch (code) {
        case NOTIFY_LINK:
            SetLampColor(IDC_FLAG_USBLINK,
                         m_device.m_bLinkPresent.load() != 0 ? FLAG_GREEN : FLAG_RED);
            break;
        case NOTIFY_DEVICE:
            UpdateDeviceInfo();
            break;
        case NOTIFY_JOB_START:
            ApplyJobStartEnabling(*this);
            break;
        case NOTIFY_JOB_END:
            ApplyJobEndEnabling(*this);
            m_services->ShowMessage(
                this, value != 0 ? QStringLiteral("更新成功") : QStringLiteral("更新失败"));
            break;
        case NOTIFY_JOB_PROGRESS:
            SetProgressPos(value);
            break;
        default:
            break;
    }
}

void CKestroDlg::UpdateDeviceInfo() {
    QString hardware;
    QString software;
    const bool ready = Ready();
    if (ready) {
        SetLampColor(IDC_FLAG_DEVICE, FLAG_GREEN);
        EnableControl(IDC_BTN_UPDATE, true);
    } else {
        SetLampColor(IDC_FLAG_DEVICE, FLAG_RED);
        EnableControl(IDC_BTN_UPDATE, false);
    }
    EnableControl(IDC_BTN_ERASE, ready);
    if (Ready()) {
        CMDevice info;
        info.m_deviceType = m_device.m_deviceType.load();
        info.m_hwCode = m_device.m_hwCode.load();
        info.m_bBoot = static_cast<std::uint32_t>(m_device.m_bBoot.load());
        info.m_verMajor = m_device.m_verMajor.load();
        info.m_verMinor = m_device.m_verMinor.load();
        info.m_verPatch = m_device.m_verPatch.load();
        hardware = QString::fromUtf16(info.GetModelName());
        software = QString::fromUtf16(info.GetVersionText());
    }
    SetControlText(IDC_EDIT_HARDWARE, hardware);
    SetControlText(IDC_EDIT_SOFTWARE, software);
}

QWidget* CKestroDlg::Control(int id) const {
    auto it = m_controls.find(id);
    return it != m_controls.end() ? it->second : nullptr;
}

void CKestroDlg::EnableControl(int id, bool enable) {
    if (m_trace != nullptr) {
        m_trace->push_back({ControlCall::Kind::Enable, id, enable ? 1 : 0, {}});
    }
    if (QWidget* w = Control(id)) {
        w->setEnabled(enable);
    }
}

void CKestroDlg::SetControlText(int id, const QString& text) {
    if (m_trace != nullptr) {
        m_trace->push_back({ControlCall::Kind::Text, id, 0, text});
    }
    if (auto* edit = qobject_cast<QLineEdit*>(Control(id))) {
        edit->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(Control(id))) {
        button->setText(text);
    }
}

void CKestroDlg::SetProgressPos(int percent) {
    if (m_trace != nullptr) {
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
        lamp->m_color = colorRef;
        lamp->update();
    }
}

}  // namespace kestro::app
