#include "dialoglogic/KestroDialogLogic.h"

#include "dialoglogic/ControlIds.h"
#include "dialoglogic/DialogTemplate.h"
#include "dialoglogic/EnablingRules.h"
#include "dialoglogic/MDevice.h"
#include "common/Utf16.h"

namespace kestro::dialog {

namespace {

IHidPlatform& PlatformOf(const KestroDialogLogic::Parts& parts) {
    return parts.hidPlatform != nullptr ? *parts.hidPlatform : SystemHidPlatform();
}

}  // namespace

KestroDialogLogic::KestroDialogLogic(const Parts& parts)
    : m_controls(parts.controls),
      m_services(parts.services),
      m_pictures(parts.pictures),
      m_notifyPort(parts.notifyTarget),
      m_device(PlatformOf(parts), parts.socketPort),
      m_worker() {
    m_bEditMode = false;
}

KestroDialogLogic::~KestroDialogLogic() {
    // The window is gone from here on: notifications still raised while the worker and the
    // controller stop are dropped.
    m_notifyPort.Close();
}

void KestroDialogLogic::OnInitDialog() {
    if (m_bInitialised) {
        return;
    }
    m_bInitialised = true;
    // 1. The framework's part: the data exchange (the combo box items come from the template
    // with the window).
    m_controls.SetComboSelection(IDC_COMBO_FONT_SIZE, -1);
    DoDataExchange(false);
    // 2. The icon is the window's own. 3.
    m_controls.SetWindowTitle(u"Kestro V1.0");
    // 4.
    m_config.Clear();
    // 5. The progress range, 0 to 100, comes with the window. 6.
    m_controls.SetComboSelection(IDC_COMBO_FONT_SIZE, 0);
    // 7. The worker serves device type 3 through the controller.
    m_worker.m_pDevice = &m_device;
    m_device.m_typeCallback[TransferWorker::SERVED_DEVICE_TYPE] = &TransferWorker::OnDeviceEvent;
    m_device.m_typeUser[TransferWorker::SERVED_DEVICE_TYPE] = &m_worker;
    // 8. Notifications reach DeliverNotify on the user-interface thread through the port.
    m_notifyPort.Open();
    m_device.m_globalCallback = &DeviceNotifyForwarder;
    m_device.m_globalUser = &m_notifyPort;
    // 9.
    m_device.Start();
    // 10. Both previews show a bitmap centred in their frame (the window's part). 11.
    ApplyStartEnabling(m_controls);
}

// The owner text is exchanged with m_strEmail, limited to 31 characters.
void KestroDialogLogic::DoDataExchange(bool saveAndValidate) {
    if (saveAndValidate) {
        m_strEmail = m_controls.ControlText(IDC_EDIT_EMAIL).substr(0, OWNER_TEXT_MAX_CHARS);
    } else {
        m_controls.SetTextLimit(IDC_EDIT_EMAIL, OWNER_TEXT_MAX_CHARS);
        m_controls.SetControlText(IDC_EDIT_EMAIL, m_strEmail);
    }
}

void KestroDialogLogic::OnOK() {
    DoDataExchange(true);
}

void KestroDialogLogic::OnWindowClosing() {
    m_notifyPort.Close();
}

bool KestroDialogLogic::Ready() const {
    return m_device.m_bLinkPresent.load() != 0 && m_device.m_bDevicePresent.load() != 0;
}

bool KestroDialogLogic::JobRunning() const {
    return m_bJobRunning || m_worker.JobRunning();
}

void KestroDialogLogic::SetEditMode(bool editMode) {
    if (editMode == m_bEditMode) {
        return;
    }
    m_bEditMode = editMode;
    // The device buttons stay disabled while a job runs.
    ApplyEditModeEnabling(m_controls, editMode, Ready() && !JobRunning());
}

void KestroDialogLogic::OnEraseExImage() {
    // Never during a job: its blocks would be erased under it (the worker refuses as well).
    if (JobRunning()) {
        return;
    }
    // Runs on this thread and blocks the window until it returns; nothing is shown.
    (void)m_worker.Erase();
}

void KestroDialogLogic::DeliverNotify(std::int32_t code, std::int32_t value) {
    if (!m_notifyPort.IsOpen()) {
        return;  // the window is going away: dropped
    }
    OnDeviceNotify(code, value);
}

void KestroDialogLogic::OnDeviceNotify(std::int32_t code, std::int32_t value) {
    switch (code) {
        case NOTIFY_LINK:
            m_controls.SetLampColor(IDC_FLAG_USBLINK,
                                    m_device.m_bLinkPresent.load() != 0 ? FLAG_GREEN : FLAG_RED);
            break;
        case NOTIFY_DEVICE:
            UpdateDeviceInfo();
            break;
        case NOTIFY_JOB_START:
            m_bJobRunning = true;
            ApplyJobStartEnabling(m_controls);
            break;
        case NOTIFY_JOB_END:
            m_bJobRunning = false;
            ApplyJobEndEnabling(m_controls);
            m_services.ShowMessage(value != 0 ? u"更新成功" : u"更新失败");
            break;
        case NOTIFY_JOB_PROGRESS:
            m_controls.SetProgressPos(value);
            break;
        case NOTIFY_LINK_BLOCKED:
            ShowBlockedInterfaces();
            break;
        default:
            break;
    }
}

void KestroDialogLogic::ShowBlockedInterfaces() {
    for (const BlockedInterface& blocked : m_device.BlockedInterfaces()) {
        // Marked before the box opens: notifications are handled while it is open.
        if (m_blockedPathsShown.insert(blocked.path).second) {
            // The same words as every other program of Kestro (kestro-cli prints them too).
            m_services.ShowMessage(Utf16FromUtf8(BlockedInterfaceAdvice(blocked)));
        }
    }
}

void KestroDialogLogic::UpdateDeviceInfo() {
    std::u16string hardware;
    std::u16string software;
    const bool ready = Ready();
    // A presence notice can arrive after the start notice of a job that it let begin (the
    // worker hears it first): the device buttons stay disabled until the job has ended.
    const bool usable = ready && !JobRunning();
    m_controls.SetLampColor(IDC_FLAG_DEVICE, ready ? FLAG_GREEN : FLAG_RED);
    m_controls.EnableControl(IDC_BTN_UPDATE, usable);
    m_controls.EnableControl(IDC_BTN_ERASE, usable);
    if (Ready()) {
        CMDevice info;
        info.m_deviceType = m_device.m_deviceType.load();
        info.m_hwCode = m_device.m_hwCode.load();
        info.m_bBoot = static_cast<std::uint32_t>(m_device.m_bBoot.load());
        info.m_verMajor = m_device.m_verMajor.load();
        info.m_verMinor = m_device.m_verMinor.load();
        info.m_verPatch = m_device.m_verPatch.load();
        hardware = info.GetModelName();
        software = info.GetVersionText();
    }
    m_controls.SetControlText(IDC_EDIT_HARDWARE, hardware);
    m_controls.SetControlText(IDC_EDIT_SOFTWARE, software);
}

}  // namespace kestro::dialog
