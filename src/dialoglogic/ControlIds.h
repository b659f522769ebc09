#pragma once
// Identifiers of the dialog template and of the controls in it.

namespace kestro::dialog {

constexpr int IDD_KESTRO_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128;  // the program's icon

constexpr int IDC_STATIC = -1;
constexpr int IDC_FLAG_USBLINK = 1000;
constexpr int IDC_FLAG_DEVICE = 1001;
constexpr int IDC_EDIT_HARDWARE = 1002;
constexpr int IDC_EDIT_SOFTWARE = 1003;
constexpr int IDC_EDIT_EMAIL = 1004;
constexpr int IDC_PROGRESS = 1007;
constexpr int IDC_BTN_SMALL_LOGO = 1008;
constexpr int IDC_BTN_BIG_LOGO = 1009;
constexpr int IDC_BTN_UPDATE = 1010;
constexpr int IDC_PIC_BIG_LOGO = 1011;
constexpr int IDC_PIC_SMALL_LOGO = 1012;
constexpr int IDC_COMBO_FONT_SIZE = 1013;
constexpr int IDC_BTN_MODIFY_CONFIG = 1014;
constexpr int IDC_BTN_LOAD_CONFIG = 1015;
constexpr int IDC_BTN_ERASE = 1016;

}  // namespace kestro::dialog
