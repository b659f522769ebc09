/*
 * Connects the dialog logic's file, message and question requests to the Win32 common dialogs.
 * FilterFromPairs turns the logic's bar-separated filter into the NUL-separated form that
 * OPENFILENAMEW expects. AskFile builds that structure from a FileRequest and returns the chosen
 * name both as a path and as UTF-16 text. Each box is owned by m_owner, so SetOwner has to run
 * before a box can belong to the dialog.
 */
#include "win32dialog/Win32DialogServices.h"

#include <commdlg.h>

#include <vector>

#include "common/WinText.h"

namespace kestro::win32 {

// Example: L"A|*.a||junk" has "||" at index 5, so it is cut to "A|*.a|" and becomes "A\0*.a\0\0".
// The string's own terminator follows.
std::wstring Win32DialogServices::FilterFromPairs(const std::u16string& pairs) {
    std::wstring filter = win::WideFromUtf16(pairs);
    // Everything after the closing empty description goes.
    const std::size_t end = filter.find(L"||");
    if (end != std::wstring::npos) {
        filter.resize(end + 1);
    }
    for (wchar_t& c : filter) {
        if (c == L'|') {
            c = L'\0';
        }
    }
    filter.push_back(L'\0');  // with the string's own terminator: two NULs at the end
    return filter;
}

std::optional<dialog::ChosenFile> Win32DialogServices::AskFile(const dialog::FileRequest& request) {
    // An initial name that does not fit, terminator included, leaves the buffer empty rather than
    // cut short.
    std::vector<wchar_t> name(32768, L'\0');
    const std::wstring initial = win::WideFromUtf16(request.initialName);
    if (initial.size() < name.size()) {
        std::copy(initial.begin(), initial.end(), name.begin());
    }
    const std::wstring filter = FilterFromPairs(request.filter);
    const std::wstring title = win::WideFromUtf16(request.title);
    const std::wstring suffix = win::WideFromUtf16(request.defaultSuffix);

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_owner;
    // Empty pairs leave just the pushed NUL, so size 1 means there is no filter at all.
    ofn.lpstrFilter = filter.size() > 1 ? filter.c_str() : nullptr;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = name.data();
    ofn.nMaxFile = static_cast<DWORD>(name.size());
    ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
    ofn.lpstrDefExt = suffix.empty() ? nullptr : suffix.c_str();
    // A name that does not exist yet is taken (saving), and nothing is asked about one that
    // does.
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
    if (!GetOpenFileNameW(&ofn)) {
        return std::nullopt;
    }
    // Without OFN_ALLOWMULTISELECT the buffer holds one name ending at the first NUL.
    const std::wstring chosen(name.data());
    if (chosen.empty()) {
        return std::nullopt;
    }
    return dialog::ChosenFile{std::filesystem::path(chosen),
                              std::u16string(chosen.begin(), chosen.end())};
}

void Win32DialogServices::ShowMessage(const std::u16string& text) {
    MessageBoxW(m_owner, win::WideFromUtf16(text).c_str(), PROGRAM_NAME, MB_OK);
}

bool Win32DialogServices::Question(const std::u16string& text) {
    return MessageBoxW(m_owner, win::WideFromUtf16(text).c_str(), PROGRAM_NAME,
                       MB_YESNO | MB_ICONQUESTION) == IDYES;
}

}  // namespace kestro::win32
