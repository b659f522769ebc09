/*
 * Wraps the Windows CP_UTF8 conversions and FormatMessageW. Each conversion first asks for the
 * needed length with a null buffer, then fills a string of exactly that size.
 */
#include "common/WinText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>

namespace kestro::win {

std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Utf8FromWide(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::string Utf8FromWide(const wchar_t* text) {
    // A null pointer gives an empty string instead of constructing a std::wstring from null.
    return text == nullptr ? std::string() : Utf8FromWide(std::wstring(text));
}

std::string ErrorText(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // buffer, which is why &buffer is cast and why LocalFree follows.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? Utf8FromWide(std::wstring(buffer, n)) : std::string();
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    // Trailing CR, LF, spaces and full stops are cut, so "Access is denied.\r\n" becomes "Access
    // is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    // An unknown code, or one whose text was trimmed away entirely, falls back to its number.
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}

}  // namespace kestro::win
