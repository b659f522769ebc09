#pragma once
// The main dialog on Win32: template 102 built in memory and run with DialogBoxIndirectParamW
// over the dialog logic, which decides everything (KestroDialogLogic). The window passes the
// button clicks to the logic's handlers, carries out its calls on the controls
// (IDialogControls) and brings the notifications posted from the controller's and the worker's
// threads back to its own thread as a private message (WM_DEVICE_NOTIFY) before handing them
// to the logic.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>

#include "dialoglogic/KestroDialogLogic.h"
#include "picture/WicPictureReader.h"
#include "win32dialog/Win32DialogServices.h"

namespace kestro::win32 {

// The message that carries one notification: wParam the code, lParam the value. (WM_USER + 1
// is DM_SETDEFID in a dialog.)
constexpr UINT WM_DEVICE_NOTIFY = WM_APP + 1;

class Win32KestroDlg : private dialog::IDialogControls, private dialog::INotifyTarget {
public:
    // `socketPort`: the port of the socket link to the bridge.
    Win32KestroDlg(HINSTANCE instance, std::uint16_t socketPort);
    ~Win32KestroDlg() override;
    Win32KestroDlg(const Win32KestroDlg&) = delete;
    Win32KestroDlg& operator=(const Win32KestroDlg&) = delete;

    // Runs the dialog modally: IDOK or IDCANCEL, -1 when the window could not be made.
    INT_PTR DoModal();

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    // Where the template's font is missing, the font that Windows puts in its place may be
    // wider, and a text that fits on one line in the template's font wraps in a static, showing
    // its upper half only. Every control then gets the stand-in face at the largest size in
    // which each label's and button's text fits on one line; where the template's font is
    // there (its texts fit), nothing changes. The controls keep their places and sizes.
    void FitFontToTexts();
    void OnCommand(int id, int notification);
    void Close(int result);
    void DrawLamp(const DRAWITEMSTRUCT& item) const;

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

    HINSTANCE m_instance;
    std::atomic<HWND> m_hwnd{nullptr};
    HICON m_iconBig = nullptr;
    HICON m_iconSmall = nullptr;
    HFONT m_fittedFont = nullptr;  // the controls' font when the dialog's does not fit
    std::map<int, COLORREF> m_lampColors;
    std::map<int, HBITMAP> m_previews;  // picture control → the bitmap it was given
    Win32DialogServices m_services;
    picture::WicPictureReader m_pictures;

    // Last: destroyed first, so the worker's and the controller's threads have ended before
    // the window's pieces go.
    dialog::KestroDialogLogic m_logic;
};

}  // namespace kestro::win32
