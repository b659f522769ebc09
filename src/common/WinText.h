#pragma once
// Windows only: the program keeps its texts in UTF-8; the wide-character (UTF-16) Windows API
// gets and gives them converted here.

#include <cstdint>
#include <string>

namespace kestro::win {

// UTF-8 to UTF-16 and back. An invalid sequence becomes U+FFFD; nothing is dropped silently.
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
std::string Utf8FromWide(const wchar_t* text);

// The dialog's UTF-16 texts for the wide-character API: on Windows wchar_t is UTF-16 already.
inline std::wstring WideFromUtf16(const std::u16string& text) {
    return std::wstring(text.begin(), text.end());
}

// The system's description of a Windows error code (GetLastError), in UTF-8, without the
// closing full stop and line end.
std::string ErrorText(std::uint32_t code);

}  // namespace kestro::win
