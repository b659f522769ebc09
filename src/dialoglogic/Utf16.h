#pragma once
// UTF-8 ↔ UTF-16 for the texts between the core (UTF-8) and the window (UTF-16). A byte
// sequence that is not UTF-8 becomes U+FFFD, so a text from outside always shows.

#include <string>
#include <string_view>

namespace kestro::dialog {

std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace kestro::dialog
