#pragma once
// Everything the Kestro dialog decides, whatever toolkit shows it: edit mode, the enabling
// rules, the handling of device notifications (lamps, model and version texts, progress, the
// result box), the logo and configuration commands with their messages, the message about a
// device that cannot be opened, the offer to convert a picture, and the hand-over of the
// ExImage to the worker.
//
// It owns, for its whole life, the configuration record, the device controller and the
// transfer worker (declared in this order, so the worker is destroyed before the controller).
// A window owns it and shows it: the window calls the handlers on the user-interface thread
// and gives it the controls (IDialogControls), the modal boxes (IDialogServices), a picture
// reader and the queue the notifications of the controller's and the worker's threads are
// posted to (INotifyTarget). The logic never touches the window from another thread.

#include <cstdint>
#include <set>
#include <string>

#include "device/DeviceBase.h"
#include "device/TransferWorker.h"
#include "dialoglogic/DialogControls.h"
#include "dialoglogic/DialogServices.h"
#include "dialoglogic/NotifyPort.h"
#include "eximage/ExImage.h"
#include "link/HidPlatform.h"
#include "picture/IPictureReader.h"

namespace kestro::dialog {

class KestroDialogLogic {
public:
    // What a window gives the logic. Users get the system's HID platform and the socket
    // link's fixed port; tests may replace both.
    struct Parts {
        IDialogControls& controls;
        IDialogServices& services;
        picture::IPictureReader& pictures;
        INotifyTarget& notifyTarget;
        IHidPlatform* hidPlatform = nullptr;  // null: the system's
        std::uint16_t socketPort = CDeviceLinkSocket::SERVER_PORT;
    };

    // The owner text takes at most this many UTF-16 units.
    static constexpr int OWNER_TEXT_MAX_CHARS = static_cast<int>(OWNER_TEXT_MAX);

    explicit KestroDialogLogic(const Parts& parts);
    // Closes the notification port; then the worker and the controller stop (a running job
    // ends with the finish command).
    ~KestroDialogLogic();
    KestroDialogLogic(const KestroDialogLogic&) = delete;
    KestroDialogLogic& operator=(const KestroDialogLogic&) = delete;

    // Once, when the window's controls exist and before it shows: the data exchange, the
    // title, the worker wired to the controller, the notification port opened, the controller
    // started, the start row of the enabling rules.
    void OnInitDialog();
    // The dialog ends with OK (Enter): the owner text is taken from its field.
    void OnOK();
    // The window goes away (OK, Cancel, the close box, a signal): nothing is posted or
    // handled from now on.
    void OnWindowClosing();

    // The handlers of the buttons, each on the user-interface thread.
    void OnSelectBigLogo();
    void OnSelectSmallLogo();
    void OnUpdateExImage();
    void OnLoadConfig();
    void OnModifyConfig();
    void OnEraseExImage();
    // A notification the window took from its queue: handled unless the port is closed.
    void DeliverNotify(std::int32_t code, std::int32_t value);
    // The handler of a notification.
    void OnDeviceNotify(std::int32_t code, std::int32_t value);
    void UpdateDeviceInfo();
    void SetEditMode(bool editMode);
    void RefreshLogoPreviews();

    // For the windows, the tests and the benchmark.
    const ExImageConfig& Config() const { return m_config; }
    CDeviceBase& Device() { return m_device; }
    TransferWorker& Worker() { return m_worker; }
    bool IsEditMode() const { return m_bEditMode; }
    bool IsInitialised() const { return m_bInitialised; }
    const std::u16string& OwnerText() const { return m_strEmail; }
    NotifyPort& Port() { return m_notifyPort; }

private:
    struct LogoKind;

    void DoDataExchange(bool saveAndValidate);
    void SelectLogo(const LogoKind& kind);
    bool Ready() const;
    // A write job runs: the dialog has its start notice and not yet its end notice, or the
    // worker has taken a request whose start notice is still on its way.
    bool JobRunning() const;
    // Tells the user about each interface with the device's identifiers that cannot be opened,
    // once per path in the dialog's life.
    void ShowBlockedInterfaces();

    IDialogControls& m_controls;
    IDialogServices& m_services;
    picture::IPictureReader& m_pictures;
    NotifyPort m_notifyPort;
    std::set<std::string> m_blockedPathsShown;  // see ShowBlockedInterfaces

    // The members, in the order of their table.
    ExImageConfig m_config{};
    bool m_bEditMode = false;
    CDeviceBase m_device;
    TransferWorker m_worker;
    std::u16string m_strEmail;

    bool m_bInitialised = false;
    bool m_bJobRunning = false;  // between NOTIFY_JOB_START and NOTIFY_JOB_END
};

}  // namespace kestro::dialog
