/*
 * Holds dialog template 102 as constant data and hands out that one instance to the window
 * toolkits. It holds the dialog's size, caption and font, the four font-size items of the combo
 * box, and a table of 26 controls. Each control row reads: id, kind, styles, text, x, y, width and
 * height in dialog units. The rows with IDC_STATIC are group boxes and labels that no code
 * addresses by id. Tab follows table order, not screen position, so it reaches Select Smail LOGO
 * before Select Big LOGO, and Modify Config before Load Config.
 */
#include "dialoglogic/DialogTemplate.h"

#include <array>

#include "dialoglogic/ControlIds.h"

namespace kestro::dialog {

namespace {

// Style of the hardware and software version fields: read-only, bordered, scrolling sideways and
// reachable with Tab. The email field has the same set without read-only, so the user can type
// into it.
constexpr std::uint32_t EDIT_RO = STYLE_READONLY | STYLE_AUTOHSCROLL | STYLE_BORDER | STYLE_TABSTOP;
// Style of the two logo previews: the bitmap is centred in a sunken, framed box. The labels under
// them name the sizes each preview takes, 120 by 120 and 80 by 80.
constexpr std::uint32_t PICTURE = STYLE_CENTERIMAGE | STYLE_CLIENTEDGE | STYLE_MODALFRAME;

// clang-format off
constexpr std::array<ControlTemplate, 26> kControls = {{
    {IDC_STATIC,            ControlKind::GroupBox,    STYLE_NONE,    "",                   7,   7,   67,  40},
    {IDC_FLAG_USBLINK,      ControlKind::PushButton,  STYLE_TABSTOP, "",                   11,  15,  14,  12},
    {IDC_FLAG_DEVICE,       ControlKind::PushButton,  STYLE_TABSTOP, "",                   11,  30,  14,  12},
    {IDC_STATIC,            ControlKind::Label,       STYLE_NONE,    "USBLink",            28,  18,  30,  8},
    {IDC_STATIC,            ControlKind::Label,       STYLE_NONE,    "Device",             28,  32,  35,  8},
    {IDC_STATIC,            ControlKind::GroupBox,    STYLE_NONE,    "",                   78,  7,   202, 63},
    {IDC_STATIC,            ControlKind::Label,       STYLE_NONE,    "Handware Version:",  86,  15,  83,  8},
    {IDC_STATIC,            ControlKind::Label,       STYLE_NONE,    "Software Version:",  86,  41,  88,  8},
    {IDC_EDIT_HARDWARE,     ControlKind::Edit,        EDIT_RO,       "",                   82,  25,  190, 12},
    {IDC_EDIT_SOFTWARE,     ControlKind::Edit,        EDIT_RO,       "",                   82,  51,  190, 12},
    {IDC_STATIC,            ControlKind::GroupBox,    STYLE_NONE,    "",                   8,   72,  272, 174},
    {IDC_STATIC,            ControlKind::Label,       STYLE_NONE,    "Email:",             21,  88,  25,  8},
    {IDC_EDIT_EMAIL,        ControlKind::Edit,        STYLE_AUTOHSCROLL | STYLE_BORDER | STYLE_TABSTOP,
                                                                     "",                   57,  84,  176, 12},
    {IDC_PROGRESS,          ControlKind::ProgressBar, STYLE_BORDER,  "",                   8,   240, 271, 7},
    {IDC_BTN_SMALL_LOGO,    ControlKind::PushButton,  STYLE_TABSTOP, "Select Smail LOGO",  202, 136, 72,  16},
    {IDC_BTN_BIG_LOGO,      ControlKind::PushButton,  STYLE_TABSTOP, "Select Big LOGO",    202, 120, 72,  16},
    {IDC_BTN_UPDATE,        ControlKind::PushButton,  STYLE_TABSTOP, "Update ExImage",     202, 197, 72,  18},
    {IDC_PIC_BIG_LOGO,      ControlKind::Picture,     PICTURE,       "",                   16,  116, 97,  95},
    {IDC_PIC_SMALL_LOGO,    ControlKind::Picture,     PICTURE,       "",                   121, 118, 71,  71},
    {IDC_STATIC,            ControlKind::Label,       STYLE_BORDER,  "BMP 120*120 RGB565", 18,  218, 95,  13},
    {IDC_STATIC,            ControlKind::Label,       STYLE_BORDER,  "BMP 80*80 RGB565",   122, 194, 69,  13},
    {IDC_STATIC,            ControlKind::Label,       STYLE_NONE,    "FontSize:",          20,  101, 36,  8},
    {IDC_COMBO_FONT_SIZE,   ControlKind::ComboBox,    STYLE_DROPDOWNLIST | STYLE_VSCROLL | STYLE_TABSTOP,
                                                                     "",                   57,  99,  48,  30},
    {IDC_BTN_MODIFY_CONFIG, ControlKind::PushButton,  STYLE_TABSTOP, "Modify Config",      202, 177, 72,  18},
    {IDC_BTN_LOAD_CONFIG,   ControlKind::PushButton,  STYLE_TABSTOP, "Load Config",        202, 157, 72,  18},
    {IDC_BTN_ERASE,         ControlKind::PushButton,  STYLE_TABSTOP, "Erase ExImage",      201, 215, 72,  18},
}};
// clang-format on

constexpr std::array<const char*, 4> kFontSizes = {"13", "20", "24", "32"};

// The fields follow the order of DialogTemplate: id 102, then a client area of 287 by 253 dialog
// units, the caption, the font face at 9 points with its character set, and last the spans over
// the control table and the four combo items.
constexpr DialogTemplate kTemplate = {
    IDD_KESTRO_DIALOG,
    287,
    253,
    "Kestro",
    "\xE5\xAE\x8B\xE4\xBD\x93",  // 宋体
    9,
    134,  // GB2312
    kControls,
    kFontSizes,
};

}  // namespace

// Returns a reference to the one static constant. Every caller therefore sees the same object, and
// the spans inside it point at tables that live for the whole program.
const DialogTemplate& KestroDialogTemplate() {
    return kTemplate;
}

}  // namespace kestro::dialog
