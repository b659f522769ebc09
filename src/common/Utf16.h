#pragma once
// UTF-8 ↔ UTF-16, for the texts between the core and the programs (UTF-8) and the owner text
// and the windows (UTF-16).

#include <string>
#include <string_view>

namespace kestro {

// A byte sequence that is not UTF-8 becomes U+FFFD, so a text from outside always shows.
std::u16string Utf16FromUtf8(std::string_view text);
// The same, but false (and `out` incomplete) at the first sequence that is not UTF-8.
bool Utf8ToUtf16(std::string_view text, std::u16string& out);
// A lone surrogate becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace kestro
