/*
 * Converts between UTF-8 and UTF-16 by hand, one code point at a time. Decode reads a lead byte
 * and gathers its continuation bytes. It rejects overlong forms, surrogates and values above
 * U+10FFFF, replacing them with U+FFFD or, in strict mode, failing. Append splits code points
 * above U+FFFF into surrogate pairs, and the encoder joins pairs back before writing one to four
 * bytes.
 */
#include "common/Utf16.h"

#include <cstdint>

namespace kestro {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void Append(std::u16string& out, char32_t cp) {
    // Example: U+1F600 minus 0x10000 is 0xF600; the high unit is 0xD800 + 0x3D = 0xD83D and the
    // low unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Decodes `text`; a sequence that is not UTF-8 becomes U+FFFD, or ends the decoding with false
// when `strict`.
bool Decode(std::string_view text, std::u16string& out, bool strict) {
    out.clear();
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        int length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            // min is the smallest value this length may carry, so anything below it is an overlong
            // form; for example C0 80 decodes to 0 and is refused.
            length = 2, cp = lead & 0x1F, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0F, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07, min = 0x10000;
        } else {
            if (strict) {
                return false;
            }
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        int taken = 1;
        // The loop stops at the end of the text or at a byte that is not 10xxxxxx, which leaves
        // taken short of length.
        for (; taken < length && i + taken < text.size(); ++taken) {
            const auto next = static_cast<std::uint8_t>(text[i + taken]);
            if ((next & 0xC0) != 0x80) {
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        if (taken < length || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            if (strict) {
                return false;
            }
            // A broken sequence: one replacement for the bytes looked at, then on after them.
            out.push_back(kReplacement);
            // taken is at least 1, so the loop always advances; the byte that stopped the loop is
            // read again as a lead byte.
            i += static_cast<std::size_t>(taken);
            continue;
        }
        Append(out, cp);
        i += static_cast<std::size_t>(length);
    }
    return true;
}

}  // namespace

std::u16string Utf16FromUtf8(std::string_view text) {
    std::u16string out;
    Decode(text, out, false);
    return out;
}

bool Utf8ToUtf16(std::string_view text, std::u16string& out) {
    return Decode(text, out, true);
}

std::string Utf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate followed by a low one forms one code point; for example D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;  // a lone surrogate
        }
        // After the surrogate step cp is at most 0x10FFFF, so no unit needs more than four bytes.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace kestro
