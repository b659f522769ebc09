// kestro.exe: the Kestro dialog on Windows, a native Win32 dialog over the dialog logic.

#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <objbase.h>

#include <string>

#include "common/Utf16.h"
#include "dialoglogic/BridgePort.h"
#include "win32dialog/Win32DialogServices.h"
#include "win32dialog/Win32KestroDlg.h"

namespace {

// The variable's value (ASCII digits when it is valid), or nothing when it is not set.
bool TestPortValue(std::string& value) {
    wchar_t buffer[64];
    const DWORD length = GetEnvironmentVariableW(L"KESTRO_TEST_BRIDGE_PORT", buffer, 64);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return false;
    }
    value.clear();
    if (length >= 64) {
        value = "(too long)";
        return true;
    }
    for (DWORD i = 0; i < length; ++i) {
        value.push_back(buffer[i] < 0x80 ? static_cast<char>(buffer[i]) : '?');
    }
    return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    std::string portValue;
    const bool portSet = TestPortValue(portValue);
    const kestro::dialog::BridgePortChoice bridge =
        kestro::dialog::ChooseBridgePort(portSet ? portValue.c_str() : nullptr);
    if (!bridge.ok) {
        const std::u16string text = kestro::Utf16FromUtf8(bridge.error);
        MessageBoxW(nullptr, std::wstring(text.begin(), text.end()).c_str(),
                    kestro::win32::PROGRAM_NAME, MB_OK | MB_ICONERROR);
        return 2;
    }

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    // The dialog's thread is a single-threaded apartment: the Windows Imaging Component and the
    // common file dialog run on it.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    {
        kestro::win32::Win32KestroDlg dialog(instance, bridge.port);
        dialog.DoModal();
    }
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    return 0;
}
