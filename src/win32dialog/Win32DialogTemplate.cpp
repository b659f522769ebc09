/*
 * Serialises a DialogTemplate into a vector of 16-bit words laid out as DLGTEMPLATEEX: a header
 * with styles, control count, size, caption and font, then one DWORD-aligned DLGITEMTEMPLATEEX per
 * control. Every write goes through Word. Dword and Text build on it, and AlignDword pads between
 * records. ControlStyle maps the template's portable style flags and control kind to window
 * styles. The constructor maps the same flags to extended styles and class atoms.
 */
#include "win32dialog/Win32DialogTemplate.h"

#include <commctrl.h>

#include <string>

#include "common/Utf16.h"
#include "dialoglogic/ControlIds.h"

namespace kestro::win32 {

using namespace kestro::dialog;

namespace {

// The predefined class atoms of the template format.
constexpr std::uint16_t ATOM_BUTTON = 0x0080;
constexpr std::uint16_t ATOM_EDIT = 0x0081;
constexpr std::uint16_t ATOM_STATIC = 0x0082;
constexpr std::uint16_t ATOM_COMBOBOX = 0x0085;

}  // namespace

// Low word first, as the little-endian layout expects: 0x00010002 becomes the words 0x0002,
// 0x0001.
void Win32DialogTemplate::Dword(std::uint32_t value) {
    Word(static_cast<std::uint16_t>(value & 0xFFFF));
    Word(static_cast<std::uint16_t>(value >> 16));
}

void Win32DialogTemplate::Text(const char* utf8) {
    // A null text is written like an empty one, as a single zero word.
    const std::u16string text = Utf16FromUtf8(utf8 != nullptr ? utf8 : "");
    for (char16_t c : text) {
        Word(static_cast<std::uint16_t>(c));
    }
    Word(0);
}

void Win32DialogTemplate::AlignDword() {
    // Alignment is counted in words from the vector's start, so an odd count means the next record
    // would sit 2 bytes off a DWORD boundary.
    if (m_words.size() % 2 != 0) {
        Word(0);
    }
}

DWORD Win32DialogTemplate::ControlStyle(const ControlTemplate& c) {
    DWORD style = WS_CHILD | WS_VISIBLE;
    if (c.styles & STYLE_TABSTOP) {
        style |= WS_TABSTOP;
    }
    if (c.styles & STYLE_VSCROLL) {
        style |= WS_VSCROLL;
    }
    // STYLE_BORDER takes effect only for labels, edits and progress bars. Other kinds ignore it.
    switch (c.kind) {
        case ControlKind::GroupBox:
            style |= BS_GROUPBOX;
            break;
        case ControlKind::Label:
            style |= SS_LEFT;
            if (c.styles & STYLE_BORDER) {
                style |= WS_BORDER;
            }
            break;
        case ControlKind::PushButton:
            // The two lamps are painted by the dialog in their colour.
            style |= (c.id == IDC_FLAG_USBLINK || c.id == IDC_FLAG_DEVICE) ? BS_OWNERDRAW
                                                                           : BS_PUSHBUTTON;
            break;
        case ControlKind::Edit:
            style |= ES_LEFT;
            if (c.styles & STYLE_READONLY) {
                style |= ES_READONLY;
            }
            if (c.styles & STYLE_AUTOHSCROLL) {
                style |= ES_AUTOHSCROLL;
            }
            if (c.styles & STYLE_BORDER) {
                style |= WS_BORDER;
            }
            break;
        case ControlKind::ProgressBar:
            if (c.styles & STYLE_BORDER) {
                style |= WS_BORDER;
            }
            break;
        case ControlKind::Picture:
            style |= SS_BITMAP;
            if (c.styles & STYLE_CENTERIMAGE) {
                style |= SS_CENTERIMAGE;
            }
            break;
        case ControlKind::ComboBox:
            // Without STYLE_DROPDOWNLIST the combo box gets an editable field.
            style |= (c.styles & STYLE_DROPDOWNLIST) ? CBS_DROPDOWNLIST : CBS_DROPDOWN;
            break;
    }
    return style;
}

Win32DialogTemplate::Win32DialogTemplate(const DialogTemplate& t) {
    // DLGTEMPLATEEX
    Word(1);       // dlgVer
    Word(0xFFFF);  // signature
    Dword(0);      // helpID
    Dword(0);      // exStyle
    // Visible from the start: a modal dialog without WS_VISIBLE shows only when its queue is
    // first empty, and the device notifications may keep it busy.
    Dword(DS_MODALFRAME | DS_SETFONT | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU |
          WS_VISIBLE);
    // This count has to equal the number of item records the loop below writes.
    Word(static_cast<std::uint16_t>(t.controls.size()));
    // x and y of the dialog, followed by its width and height in dialog units.
    Word(0);
    Word(0);
    Word(static_cast<std::uint16_t>(t.width));
    Word(static_cast<std::uint16_t>(t.height));
    Word(0);  // no menu
    Word(0);  // the dialog class
    Text(t.caption);
    // With DS_SETFONT the header carries point size, weight, italic, charset and face, in that
    // order.
    Word(static_cast<std::uint16_t>(t.fontPoints));
    Word(FW_NORMAL);
    // Italic and charset are bytes sharing one word, italic low: charset 1 gives 0x0100.
    Word(static_cast<std::uint16_t>(t.fontCharset << 8));  // italic 0, charset
    Text(t.fontFace);

    for (const ControlTemplate& c : t.controls) {
        // Every item record must start on a DWORD boundary, and the header's and previous item's
        // texts can leave an odd word count.
        AlignDword();
        // DLGITEMTEMPLATEEX
        Dword(0);  // helpID
        DWORD exStyle = 0;
        if (c.styles & STYLE_CLIENTEDGE) {
            exStyle |= WS_EX_CLIENTEDGE;
        }
        if (c.styles & STYLE_MODALFRAME) {
            exStyle |= WS_EX_DLGMODALFRAME;
        }
        Dword(exStyle);
        Dword(ControlStyle(c));
        Word(static_cast<std::uint16_t>(c.x));
        Word(static_cast<std::uint16_t>(c.y));
        Word(static_cast<std::uint16_t>(c.width));
        Word(static_cast<std::uint16_t>(c.height));
        // The EX item form holds the id as a full DWORD.
        Dword(static_cast<std::uint32_t>(c.id));
        switch (c.kind) {
            case ControlKind::GroupBox:
            case ControlKind::PushButton:
                // 0xFFFF followed by an atom names a predefined class. The progress bar has no
                // atom, so its class is written out as a name.
                Word(0xFFFF);
                Word(ATOM_BUTTON);
                break;
            case ControlKind::Edit:
                Word(0xFFFF);
                Word(ATOM_EDIT);
                break;
            case ControlKind::Label:
            case ControlKind::Picture:
                Word(0xFFFF);
                Word(ATOM_STATIC);
                break;
            case ControlKind::ComboBox:
                Word(0xFFFF);
                Word(ATOM_COMBOBOX);
                break;
            case ControlKind::ProgressBar:
                Text(PROGRESS_CLASSA);
                break;
        }
        // A picture control's text would name a bitmap resource; it starts empty.
        Text(c.kind == ControlKind::Picture ? "" : c.text);
        // extraCount.
        Word(0);  // no creation data
    }
}

}  // namespace kestro::win32
