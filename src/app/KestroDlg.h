#pragma once
// The main dialog on Qt: the window of template 102 over the dialog logic, which decides
// everything (KestroDialogLogic). The window builds the controls from the template, passes
// clicks to the logic's handlers, carries out its calls on the controls (IDialogControls) and
// brings the notifications posted from the controller's and the worker's threads back to the
// user-interface thread as events (WM_DEVICE_NOTIFY) before handing them to the logic.

#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "app/ColorFlag.h"
#include "app/QtDialogServices.h"
#include "dialoglogic/KestroDialogLogic.h"
#include "picture/QtPictureReader.h"

namespace kestro::app {

// The event that carries one notification (the counterpart of WM_USER + 1).
constexpr QEvent::Type WM_DEVICE_NOTIFY = static_cast<QEvent::Type>(QEvent::User + 1);

// One call of the logic on a control, as recorded for the tests.
struct ControlCall {
    enum class Kind { Enable, Text, Progress, Lamp };
    Kind kind;
    int id;        // the control (the progress bar for Progress)
    int value;     // enable 0/1, percent, colour value
    QString text;  // Text only
    bool operator==(const ControlCall&) const = default;
};

class CKestroDlg : public QDialog, private dialog::IDialogControls, private dialog::INotifyTarget {
    Q_OBJECT
public:
    // What the tests may replace; users get the real dialogs, the system's HID platform and
    // the socket link's fixed port.
    struct Seams {
        dialog::IDialogServices* services = nullptr;  // null: the Qt file dialogs and boxes
        IHidPlatform* hidPlatform = nullptr;          // null: the system's
        std::uint16_t socketPort = CDeviceLinkSocket::SERVER_PORT;
    };

    CKestroDlg();
    explicit CKestroDlg(const Seams& seams);
    ~CKestroDlg() override;

    // Runs the dialog modally; the logic's OnInitDialog runs before the window shows.
    int DoModal();

    // The handlers of the logic, for the tests.
    void OnDeviceNotify(std::int32_t code, std::int32_t value) {
        m_logic.OnDeviceNotify(code, value);
    }
    void SetEditMode(bool editMode) { m_logic.SetEditMode(editMode); }

    // For the tests and the benchmark.
    QWidget* Control(int id) const;
    const ExImageConfig& Config() const { return m_logic.Config(); }
    CDeviceBase& Device() { return m_logic.Device(); }
    TransferWorker& Worker() { return m_logic.Worker(); }
    bool IsEditMode() const { return m_logic.IsEditMode(); }
    bool IsInitialised() const { return m_logic.IsInitialised(); }
    dialog::KestroDialogLogic& Logic() { return m_logic; }
    // Every later enable, text, progress and lamp call is appended to `trace` (null: stop).
    void SetControlTrace(std::vector<ControlCall>* trace) { m_trace = trace; }

    void setVisible(bool visible) override;
    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    void CreateFromTemplate();

    // IDialogControls
    void EnableControl(int id, bool enable) override;
    void SetControlText(int id, const std::u16string& text) override;
    std::u16string ControlText(int id) const override;
    void SetTextLimit(int id, int chars) override;
    void SetProgressPos(int percent) override;
    void SetLampColor(int id, std::uint32_t colorRef) override;
    void SetPreview(int id, const picture::RgbaImage& image) override;
    void SetComboSelection(int id, int index) override;
    int ComboSelection(int id) const override;
    void SetWindowTitle(const std::u16string& title) override;
    // INotifyTarget: any thread.
    void PostNotify(std::int32_t code, std::int32_t value) override;

    std::unique_ptr<QtDialogServices> m_ownServices;
    dialog::IDialogServices* m_services;
    picture::QtPictureReader m_pictures;

    QIcon m_hIcon;
    QLineEdit m_editEmail;
    QLineEdit m_editHardware;
    QLineEdit m_editSoftware;
    CColorFlag m_flagUsbLink;
    CColorFlag m_flagDevice;
    QProgressBar m_progress;
    QLabel m_picSmallLogo;
    QLabel m_picBigLogo;
    QComboBox m_comboFontSize;
    QPushButton m_btnBigLogo;
    QPushButton m_btnSmallLogo;
    QPushButton m_btnLoadConfig;
    QPushButton m_btnModifyConfig;
    QPushButton m_btnUpdate;
    QPushButton m_btnErase;

    std::map<int, QWidget*> m_controls;  // id → control, filled from the template
    bool m_bCreated = false;
    std::vector<ControlCall>* m_trace = nullptr;

    // Last: destroyed first, so the worker's and the controller's threads have ended before
    // any control goes.
    dialog::KestroDialogLogic m_logic;
};

}  // namespace kestro::app
