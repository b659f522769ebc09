#pragma once
// The main dialog. It owns, for its whole life, the configuration record, the device
// controller and the transfer worker (declared in this order, so the worker is destroyed
// before the controller) and the controls of template 102. The window logic (enabling rules,
// edit mode, notification handling, logo and configuration commands) runs on the
// user-interface thread; the controller's and the worker's threads reach the dialog only
// through DeviceNotifyForwarder, which posts to m_notifyPort.

#include <QComboBox>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ColorFlag.h"
#include "app/DialogServices.h"
#include "app/EnablingRules.h"
#include "app/NotifyPort.h"
#include "device/DeviceBase.h"
#include "device/TransferWorker.h"
#include "eximage/ExImage.h"
#include "link/HidPlatform.h"

namespace kestro::app {

// One call of the dialog on a control, as recorded for the tests.
struct ControlCall {
    enum class Kind { Enable, Text, Progress, Lamp };
    Kind kind;
    int id;        // the control (the progress bar for Progress)
    int value;     // enable 0/1, percent, colour value
    QString text;  // Text only
    bool operator==(const ControlCall&) const = default;
};

class CKestroDlg : public QDialog, private IDialogControls {
    Q_OBJECT
public:
    // What the tests may replace; users get the real dialogs, the system's HID platform and
    // the socket link's fixed port.
    struct Seams {
        IDialogServices* services = nullptr;  // null: the Qt file dialogs and message boxes
        IHidPlatform* hidPlatform = nullptr;  // null: the system's
        std::uint16_t socketPort = CDeviceLinkSocket::SERVER_PORT;
    };

    CKestroDlg();
    explicit CKestroDlg(const Seams& seams);
    ~CKestroDlg() override;

    // Runs the dialog modally; OnInitDialog runs before the window shows.
    int DoModal();

    // Handlers, each on the user-interface thread.
    void OnSelectBigLogo();
    void OnSelectSmallLogo();
    void OnUpdateExImage();
    void OnLoadConfig();
    void OnModifyConfig();
    void OnEraseExImage();
    // The handler of WM_DEVICE_NOTIFY.
    void OnDeviceNotify(std::int32_t code, std::int32_t value);
    void UpdateDeviceInfo();
    void SetEditMode(bool editMode);
    void RefreshLogoPreviews();

    // For the tests and the benchmark.
    QWidget* Control(int id) const;
    const ExImageConfig& Config() const { return m_config; }
    CDeviceBase& Device() { return m_device; }
    TransferWorker& Worker() { return m_worker; }
    bool IsEditMode() const { return m_bEditMode; }
    bool IsInitialised() const { return m_bInitialised; }
    // Every later enable, text, progress and lamp call is appended to `trace` (null: stop).
    void SetControlTrace(std::vector<ControlCall>* trace) { m_trace = trace; }

    void setVisible(bool visible) override;
    void done(int result) override;

protected:
    bool OnInitDialog();
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct LogoKind;

    void CreateFromTemplate();
    void DoDataExchange(bool saveAndValidate);
    void SelectLogo(const LogoKind& kind);
    bool Ready() const;
    // A write job runs: the dialog has its start notice and not yet its end notice, or the
    // worker has taken a request whose start notice is still on its way.
    bool JobRunning() const;
    // Tells the user about each interface with the device's identifiers that cannot be opened,
    // once per path in the dialog's life.
    void ShowBlockedInterfaces();

    // IDialogControls
    void EnableControl(int id, bool enable) override;
    void SetControlText(int id, const QString& text) override;
    void SetProgressPos(int percent) override;
    void SetLampColor(int id, std::uint32_t colorRef) override;

    // Not part of the member table: what the tests replace, and the port the notifications are
    // posted to, which outlives the controller's and the worker's threads.
    std::unique_ptr<IDialogServices> m_ownServices;
    IDialogServices* m_services;
    CNotifyPort m_notifyPort;
    std::set<std::string> m_blockedPathsShown;  // see ShowBlockedInterfaces

    // The members, in the order of their table.
    QIcon m_hIcon;
    ExImageConfig m_config{};
    bool m_bEditMode = false;
    CDeviceBase m_device;
    TransferWorker m_worker;
    QLineEdit m_editEmail;
    QLineEdit m_editHardware;
    QLineEdit m_editSoftware;
    CColorFlag m_flagUsbLink;
    CColorFlag m_flagDevice;
    QProgressBar m_progress;
    QLabel m_picSmallLogo;
    QLabel m_picBigLogo;
    QString m_strEmail;
    QComboBox m_comboFontSize;
    QPushButton m_btnBigLogo;
    QPushButton m_btnSmallLogo;
    QPushButton m_btnLoadConfig;
    QPushButton m_btnModifyConfig;
    QPushButton m_btnUpdate;
    QPushButton m_btnErase;

    std::map<int, QWidget*> m_controls;  // id → control, filled from the template
    bool m_bCreated = false;
    bool m_bInitialised = false;
    bool m_bJobRunning = false;  // between NOTIFY_JOB_START and NOTIFY_JOB_END
    std::vector<ControlCall>* m_trace = nullptr;
};

}  // namespace kestro::app
