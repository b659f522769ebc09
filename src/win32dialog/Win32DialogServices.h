#pragma once
// The modal pieces of the dialog on Win32: the common open-file dialog (also for saving: it
// asks nothing about an existing file), the message box and the question box, each owned by
// the dialog window and captioned with the program's name.

#include <windows.h>

#include "dialoglogic/DialogServices.h"

namespace kestro::win32 {

// The caption of every box.
inline constexpr wchar_t PROGRAM_NAME[] = L"Kestro";

class Win32DialogServices : public dialog::IDialogServices {
public:
    // The window that owns the boxes; null until the dialog exists.
    void SetOwner(HWND owner) { m_owner = owner; }

    std::optional<dialog::ChosenFile> AskFile(const dialog::FileRequest& request) override;
    void ShowMessage(const std::u16string& text) override;
    bool Question(const std::u16string& text) override;

    // "desc|pattern|desc|pattern||" as the common dialog takes it: NUL-separated, ending with
    // two NULs.
    static std::wstring FilterFromPairs(const std::u16string& pairs);

private:
    HWND m_owner = nullptr;
};

}  // namespace kestro::win32
