/*
 * Runs the main dialog. DoModal builds the in-memory template and hands this object over as the
 * init parameter. DialogProc stores that pointer in DWLP_USER on WM_INITDIALOG and routes later
 * messages to HandleMessage. Commands go to the KestroDialogLogic handlers, and the logic drives
 * the controls back through the IDialogControls methods, which all find controls through m_hwnd.
 * PostNotify may be called from other threads; it posts WM_DEVICE_NOTIFY so the logic receives the
 * notification on the dialog's thread. This object creates the preview bitmaps, icons and fitted
 * font, and deletes them in its destructor.
 */
#include "win32dialog/Win32KestroDlg.h"

#include <commctrl.h>

#include <algorithm>
#include <vector>

#include "common/Utf16.h"
#include "common/WinText.h"
#include "dialoglogic/ControlIds.h"
#include "dialoglogic/DialogTemplate.h"
#include "win32dialog/Win32DialogTemplate.h"

namespace kestro::win32 {

using namespace kestro::dialog;

namespace {

// `image` as a 32-bit top-down DIB section, laid over the dialog's background colour where it
// is transparent. Null when the bitmap cannot be made.
HBITMAP BitmapFromImage(const picture::RgbaImage& image) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = static_cast<LONG>(image.width);
    // A negative height makes row 0 the first in memory, matching the order of image.pixels.
    info.bmiHeader.biHeight = -static_cast<LONG>(image.height);  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
        return nullptr;
    }
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    // The DIB's bytes are B, G, R, A, so the background is kept in that order too.
    const unsigned back[3] = {GetBValue(face), GetGValue(face), GetRValue(face)};
    auto* out = static_cast<std::uint8_t*>(bits);
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    // Straight-alpha blend per channel: (c*a + back*(255-a))/255. Red 255 at a=128 over a face red
    // of 240 gives 63120/255 = 247.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &image.pixels[i * 4];
        const unsigned a = p[3];
        const unsigned bgr[3] = {p[2], p[1], p[0]};
        for (int c = 0; c < 3; ++c) {
            out[i * 4 + c] = static_cast<std::uint8_t>((bgr[c] * a + back[c] * (255 - a)) / 255);
        }
        // Alpha is set opaque because the blend with the background is already done.
        out[i * 4 + 3] = 255;
    }
    // Finishes any batched GDI work before the bitmap is handed on.
    GdiFlush();
    return bitmap;
}

// Whether `text` fits on one line into `control` in `font`: what a static (SS_LEFT, which wraps)
// or a push button (one line, clipped) of that width shows without wrapping or clipping.
bool FitsOnOneLine(HDC dc, HFONT font, HWND control, ControlKind kind, const std::wstring& text) {
    // The client width is the room available. A button loses four edge widths to its frame and
    // margin.
    RECT client{};
    GetClientRect(control, &client);
    int room = client.right - client.left;
    if (kind == ControlKind::PushButton) {
        room -= 4 * GetSystemMetrics(SM_CXEDGE);  // the button's edges and the text's margin
    }
    // The font is selected only for measuring, and the old one is put back so the DC is released
    // unchanged.
    const HGDIOBJ old = SelectObject(dc, font);
    SIZE extent{};
    const BOOL measured =
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, old);
    // A failed measurement counts as not fitting.
    return measured != FALSE && extent.cx <= room;
}

}  // namespace

Win32KestroDlg::Win32KestroDlg(HINSTANCE instance, std::uint16_t socketPort)
    : m_instance(instance),
      m_lampColors{{IDC_FLAG_USBLINK, FLAG_RED}, {IDC_FLAG_DEVICE, FLAG_RED}},
      m_logic(KestroDialogLogic::Parts{*this, m_services, m_pictures, *this, nullptr, socketPort}) {
    // Large and small icons are loaded at the system's sizes. Either may be null, and every use
    // checks for it.
    m_iconBig =
        static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    m_iconSmall = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                                IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                GetSystemMetrics(SM_CYSMICON), 0));
}

Win32KestroDlg::~Win32KestroDlg() {
    // Nothing is posted or handled from here on; the logic (destroyed first) then stops the
    // worker and the controller.
    m_logic.OnWindowClosing();
    // Every bitmap still recorded came from BitmapFromImage and belongs to this object.
    for (auto& [id, bitmap] : m_previews) {
        DeleteObject(bitmap);
    }
    if (m_iconBig != nullptr) {
        DestroyIcon(m_iconBig);
    }
    if (m_iconSmall != nullptr) {
        DestroyIcon(m_iconSmall);
    }
    if (m_fittedFont != nullptr) {
        DeleteObject(m_fittedFont);
    }
}

INT_PTR Win32KestroDlg::DoModal() {
    // The modal call returns only after the dialog has ended, so the template's words stay valid
    // for its whole life.
    const Win32DialogTemplate dialogTemplate(KestroDialogTemplate());
    return DialogBoxIndirectParamW(m_instance, dialogTemplate.Get(), nullptr, DialogProc,
                                   reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Win32KestroDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_INITDIALOG is the first message that carries this pointer. Messages before it find
    // DWLP_USER at zero and get FALSE.
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<Win32KestroDlg*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        // Atomic because PostNotify reads the handle from other threads.
        self->m_hwnd.store(hwnd);
        self->OnInitDialog();
        return TRUE;  // the focus goes to the first tab stop
    }
    auto* self = reinterpret_cast<Win32KestroDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (self == nullptr) {
        return FALSE;
    }
    return self->HandleMessage(message, wParam, lParam);
}

INT_PTR Win32KestroDlg::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        // Every command is reported as handled, whether or not OnCommand acts on it.
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            // Only the two lamps are owner-drawn. Any other item is left to the default handling.
            if (item == nullptr || m_lampColors.count(static_cast<int>(item->CtlID)) == 0) {
                return FALSE;
            }
            DrawLamp(*item);
            return TRUE;
        }
        // Arrives on the dialog's thread because PostNotify posted it. The two values are cast
        // back to the int32 pair.
        case WM_DEVICE_NOTIFY:
            m_logic.DeliverNotify(static_cast<std::int32_t>(wParam),
                                  static_cast<std::int32_t>(lParam));
            return TRUE;
        default:
            return FALSE;
    }
}

void Win32KestroDlg::FitFontToTexts() {
    const HWND hwnd = m_hwnd.load();
    const auto dialogFont = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    LOGFONTW logFont{};
    // Without a readable dialog font, the controls keep theirs.
    if (dialogFont == nullptr || GetObjectW(dialogFont, sizeof logFont, &logFont) == 0) {
        return;
    }
    // The labels and the buttons with a text, with their windows: the dialog's children are
    // made in template order.
    struct Caption {
        HWND control;
        ControlKind kind;
        std::wstring text;
    };
    std::vector<Caption> captions;
    // Children are paired with template controls by order. If there are fewer children than
    // controls, nothing is changed.
    HWND child = GetWindow(hwnd, GW_CHILD);
    for (const ControlTemplate& c : KestroDialogTemplate().controls) {
        if (child == nullptr) {
            return;
        }
        // Only labels and buttons with a non-empty text are measured.
        if ((c.kind == ControlKind::Label || c.kind == ControlKind::PushButton) && c.text[0] != 0) {
            captions.push_back({child, c.kind, win::WideFromUtf16(Utf16FromUtf8(c.text))});
        }
        child = GetWindow(child, GW_HWNDNEXT);
    }
    HDC dc = GetDC(hwnd);
    const auto allFit = [&](HFONT font) {
        return std::all_of(captions.begin(), captions.end(), [&](const Caption& caption) {
            return FitsOnOneLine(dc, font, caption.control, caption.kind, caption.text);
        });
    };
    if (!allFit(dialogFont)) {
        // The same face (the one that stands in) a pixel smaller at a time, down to two thirds
        // of the template's size, until every text fits; the smallest tried if none does.
        const LONG height = logFont.lfHeight < 0 ? -logFont.lfHeight : logFont.lfHeight;
        const LONG smallest = std::max<LONG>(6, height * 2 / 3);
        for (LONG h = height - 1; h >= smallest; --h) {
            logFont.lfHeight = logFont.lfHeight < 0 ? -h : h;
            const HFONT font = CreateFontIndirectW(&logFont);
            if (font == nullptr) {
                break;
            }
            // Only the latest font is kept: the first that fits, or else the smallest tried.
            if (m_fittedFont != nullptr) {
                DeleteObject(m_fittedFont);
            }
            m_fittedFont = font;
            if (allFit(font)) {
                break;
            }
        }
    }
    ReleaseDC(hwnd, dc);
    // m_fittedFont stays null when the dialog's own font already fits, so the controls are left
    // alone.
    if (m_fittedFont != nullptr) {
        for (HWND c = GetWindow(hwnd, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
            SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(m_fittedFont), FALSE);
        }
    }
}

void Win32KestroDlg::OnInitDialog() {
    const HWND hwnd = m_hwnd.load();
    // The owner is set first, so any box the logic shows during initialisation belongs to the
    // dialog.
    m_services.SetOwner(hwnd);
    FitFontToTexts();
    if (m_iconBig != nullptr) {
        SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_iconBig));
    }
    if (m_iconSmall != nullptr) {
        SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_iconSmall));
    }
    // The template's initialisation data of the font-size box.
    for (const char* item : KestroDialogTemplate().comboItems) {
        const std::wstring text = win::WideFromUtf16(Utf16FromUtf8(item));
        SendDlgItemMessageW(hwnd, IDC_COMBO_FONT_SIZE, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(text.c_str()));
    }
    // The range 0 to 100 matches the clamp in SetProgressPos.
    SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETRANGE32, 0, 100);
    SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, 0, 0);
    // The logic initialises last, after fonts, combo items and progress range are in place.
    m_logic.OnInitDialog();
}

void Win32KestroDlg::OnCommand(int id, int notification) {
    switch (id) {
        // IDOK and IDCANCEL act whatever the notification code; Escape and the close box also
        // arrive as IDCANCEL.
        case IDOK:
            m_logic.OnOK();
            Close(IDOK);
            return;
        case IDCANCEL:
            Close(IDCANCEL);
            return;
        default:
            break;
    }
    // Other ids act only on a click, so other notifications from those controls are ignored.
    if (notification != BN_CLICKED) {
        return;
    }
    switch (id) {
        case IDC_BTN_SMALL_LOGO:
            m_logic.OnSelectSmallLogo();
            break;
        case IDC_BTN_BIG_LOGO:
            m_logic.OnSelectBigLogo();
            break;
        case IDC_BTN_UPDATE:
            m_logic.OnUpdateExImage();
            break;
        case IDC_BTN_MODIFY_CONFIG:
            m_logic.OnModifyConfig();
            break;
        case IDC_BTN_LOAD_CONFIG:
            m_logic.OnLoadConfig();
            break;
        case IDC_BTN_ERASE:
            m_logic.OnEraseExImage();
            break;
        default:
            break;
    }
}

void Win32KestroDlg::Close(int result) {
    // The logic is told before EndDialog, so it stops while the window still exists.
    m_logic.OnWindowClosing();
    EndDialog(m_hwnd.load(), result);
}

void Win32KestroDlg::DrawLamp(const DRAWITEMSTRUCT& item) const {
    RECT r = item.rcItem;
    // at() does not throw here because HandleMessage only calls this for ids in m_lampColors.
    const HBRUSH brush = CreateSolidBrush(m_lampColors.at(static_cast<int>(item.CtlID)));
    FillRect(item.hDC, &r, brush);
    DeleteObject(brush);
    // Sunken while pressed, raised otherwise. The focus rectangle is drawn 3 pixels inside the
    // edge.
    DrawEdge(item.hDC, &r, (item.itemState & ODS_SELECTED) ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    if (item.itemState & ODS_FOCUS) {
        InflateRect(&r, -3, -3);
        DrawFocusRect(item.hDC, &r);
    }
}

void Win32KestroDlg::EnableControl(int id, bool enable) {
    if (const HWND control = GetDlgItem(m_hwnd.load(), id)) {
        EnableWindow(control, enable ? TRUE : FALSE);
    }
}

void Win32KestroDlg::SetControlText(int id, const std::u16string& text) {
    SetDlgItemTextW(m_hwnd.load(), id, win::WideFromUtf16(text).c_str());
}

std::u16string Win32KestroDlg::ControlText(int id) const {
    const HWND control = GetDlgItem(m_hwnd.load(), id);
    if (control == nullptr) {
        return {};
    }
    // One extra slot for the terminator. The copied length may come back shorter than the reported
    // length.
    std::vector<wchar_t> buffer(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1);
    const int length = GetWindowTextW(control, buffer.data(), static_cast<int>(buffer.size()));
    return std::u16string(buffer.data(), buffer.data() + std::max(length, 0));
}

void Win32KestroDlg::SetTextLimit(int id, int chars) {
    SendDlgItemMessageW(m_hwnd.load(), id, EM_LIMITTEXT, static_cast<WPARAM>(chars), 0);
}

void Win32KestroDlg::SetProgressPos(int percent) {
    // Values outside the range are pinned: 150 shows 100, and -5 shows 0.
    SendDlgItemMessageW(m_hwnd.load(), IDC_PROGRESS, PBM_SETPOS,
                        static_cast<WPARAM>(std::clamp(percent, 0, 100)), 0);
}

void Win32KestroDlg::SetLampColor(int id, std::uint32_t colorRef) {
    // The colour is stored even if the control does not exist, so the next WM_DRAWITEM uses it.
    m_lampColors[id] = static_cast<COLORREF>(colorRef);
    if (const HWND control = GetDlgItem(m_hwnd.load(), id)) {
        InvalidateRect(control, nullptr, TRUE);
    }
}

void Win32KestroDlg::SetPreview(int id, const picture::RgbaImage& image) {
    const HWND control = GetDlgItem(m_hwnd.load(), id);
    if (control == nullptr) {
        return;
    }
    // A null image clears the control.
    const HBITMAP bitmap = image.IsNull() ? nullptr : BitmapFromImage(image);
    const auto returned = reinterpret_cast<HBITMAP>(
        SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
    // Looked up with count first so operator[] does not insert a null entry.
    const HBITMAP previous = m_previews.count(id) != 0 ? m_previews[id] : nullptr;
    // A static control of Common Controls 6 may keep a copy of a bitmap and hand that back:
    // the copy is ours to delete as well as the bitmap we gave it.
    if (returned != nullptr && returned != previous && returned != bitmap) {
        DeleteObject(returned);
    }
    // The old bitmap is deleted only after the control holds the new one. When the control returns
    // it, it is deleted once, here.
    if (previous != nullptr) {
        DeleteObject(previous);
    }
    // The map records only bitmaps that are currently shown.
    if (bitmap != nullptr) {
        m_previews[id] = bitmap;
    } else {
        m_previews.erase(id);
    }
    InvalidateRect(control, nullptr, TRUE);
}

void Win32KestroDlg::SetComboSelection(int id, int index) {
    SendDlgItemMessageW(m_hwnd.load(), id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int Win32KestroDlg::ComboSelection(int id) const {
    // CB_ERR (-1) when nothing is selected.
    return static_cast<int>(SendDlgItemMessageW(m_hwnd.load(), id, CB_GETCURSEL, 0, 0));
}

void Win32KestroDlg::SetWindowTitle(const std::u16string& title) {
    SetWindowTextW(m_hwnd.load(), win::WideFromUtf16(title).c_str());
}

void Win32KestroDlg::PostNotify(std::int32_t code, std::int32_t value) {
    // Posting rather than sending means the calling thread never waits for the dialog's thread.
    PostMessageW(m_hwnd.load(), WM_DEVICE_NOTIFY, static_cast<WPARAM>(code),
                 static_cast<LPARAM>(value));
}

}  // namespace kestro::win32
