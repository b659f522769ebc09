#pragma once
// Dialog template 102 as data: the dialog's size, caption and font, and every control with its
// kind, styles, text and rectangle in dialog units, in template order (which is also the tab
// order). Each window toolkit builds its window from it.

#include <cstdint>
#include <span>

namespace kestro::dialog {

enum class ControlKind {
    GroupBox,
    Label,  // static text
    PushButton,
    Edit,
    ProgressBar,
    Picture,  // static that shows a bitmap
    ComboBox,
};

// Styles the template gives a control; only those this dialog uses.
enum ControlStyle : std::uint32_t {
    STYLE_NONE = 0,
    STYLE_TABSTOP = 1u << 0,
    STYLE_READONLY = 1u << 1,
    STYLE_AUTOHSCROLL = 1u << 2,
    STYLE_BORDER = 1u << 3,
    STYLE_CENTERIMAGE = 1u << 4,
    STYLE_CLIENTEDGE = 1u << 5,
    STYLE_MODALFRAME = 1u << 6,
    STYLE_DROPDOWNLIST = 1u << 7,
    STYLE_VSCROLL = 1u << 8,
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    std::uint32_t styles;
    const char* text;  // UTF-8; empty for none
    int x, y, width, height;
};

struct DialogTemplate {
    int id;
    int width, height;  // client area, dialog units
    const char* caption;
    const char* fontFace;  // UTF-8
    int fontPoints;
    int fontCharset;
    std::span<const ControlTemplate> controls;
    std::span<const char* const> comboItems;  // initialisation data of the font-size combo box
};

// Template 102, the Kestro dialog.
const DialogTemplate& KestroDialogTemplate();

}  // namespace kestro::dialog
