#pragma once
// Template 102 (dialog::KestroDialogTemplate) as an in-memory DLGTEMPLATEEX, the way the
// resource compiler lays it out, for DialogBoxIndirectParamW: the same ids, texts, dialog
// units and styles, the template's font with DS_SETFONT | DS_SHELLFONT, and the caption.

#include <windows.h>

#include <cstdint>
#include <vector>

#include "dialoglogic/DialogTemplate.h"

namespace kestro::win32 {

class Win32DialogTemplate {
public:
    explicit Win32DialogTemplate(const dialog::DialogTemplate& source);

    // The template's bytes; DWORD-aligned and valid as long as this object lives.
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(m_words.data()); }

    // The window styles of one control of the template, WS_CHILD | WS_VISIBLE included.
    static DWORD ControlStyle(const dialog::ControlTemplate& control);

private:
    void Word(std::uint16_t value) { m_words.push_back(value); }
    void Dword(std::uint32_t value);
    void Text(const char* utf8);  // zero-terminated UTF-16
    void AlignDword();

    std::vector<std::uint16_t> m_words;
};

}  // namespace kestro::win32
