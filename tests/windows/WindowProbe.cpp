// kestro-window-probe.exe: looks at another program's windows from the same Wine server, for
// the tests of kestro.exe under Wine. It only reads, except `close`.
//
//   find TITLE              exit 0 when a top-level window has this exact title
//   text TITLE ID           the text of control ID, as UTF-8
//   enabled TITLE ID        1 or 0
//   box-text CAPTION        the text of the message box with this caption
//   centre TITLE ID         the screen position of control ID's centre, as "X Y"
//   pixel TITLE ID          the colour on screen at the centre of control ID, as RRGGBB
//   pixel TITLE ID DX DY    the same DX, DY pixels right of and below that centre
//   shot TITLE FILE.bmp     the window's client area as it is on screen, as a 24-bit bitmap
//                           file
//   focus-text TITLE        the text of the control that has the keyboard focus, when the
//                           focus is inside the window (else exit 1)
//   close TITLE             asks the window to close (WM_CLOSE)
//   text-ink TITLE TEXT     how the control whose text is TEXT shows it on screen: the lines of
//                           ink in its client area (rows of pixels unlike the background, with
//                           blank rows between lines), and the ink's box in that area:
//                           "lines N ink LEFT TOP RIGHT BOTTOM in WIDTH HEIGHT" (inclusive
//                           pixel columns and rows; "lines 0" when there is no ink)
//
// Exit 0 on success, 1 when the window or the control is not there, 2 on a usage error.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
    return out;
}

// WM_GETTEXT itself: GetWindowTextW does not ask a control of another process for its text.
std::wstring WindowText(HWND hwnd) {
    const auto size = static_cast<std::size_t>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0)) + 1;
    std::vector<wchar_t> buffer(size);
    const auto length = static_cast<std::size_t>(
        SendMessageW(hwnd, WM_GETTEXT, size, reinterpret_cast<LPARAM>(buffer.data())));
    return std::wstring(buffer.data(), std::min(length, size - 1));
}

// Centre of `hwnd` in screen coordinates.
POINT Centre(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

int Shot(HWND hwnd, const wchar_t* file) {
    RECT r{};
    GetClientRect(hwnd, &r);
    MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    if (width <= 0 || height <= 0) {
        return 1;
    }
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as a bitmap file stores it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;
    header.bfOffBits = sizeof header + sizeof info.bmiHeader;
    header.bfSize = header.bfOffBits + size;
    info.bmiHeader.biSizeImage = size;
    int rc = 1;
    if (FILE* out = _wfopen(file, L"wb")) {
        fwrite(&header, sizeof header, 1, out);
        fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out);
        fwrite(bits, 1, size, out);
        rc = fclose(out) == 0 ? 0 : 1;
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return rc;
}

struct FindByText {
    std::wstring text;
    HWND found = nullptr;
};

BOOL CALLBACK FindChildByText(HWND child, LPARAM param) {
    auto* find = reinterpret_cast<FindByText*>(param);
    if (WindowText(child) == find->text) {
        find->found = child;
        return FALSE;
    }
    return TRUE;
}

// The screen's pixels of `hwnd`'s client area, as COLORREFs, row by row.
std::vector<COLORREF> ClientPixels(HWND hwnd, int& width, int& height) {
    RECT r{};
    GetClientRect(hwnd, &r);
    MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
    width = r.right - r.left;
    height = r.bottom - r.top;
    std::vector<COLORREF> pixels;
    if (width <= 0 || height <= 0) {
        return pixels;
    }
    HDC screen = GetDC(nullptr);
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(GetPixel(screen, r.left + x, r.top + y));
        }
    }
    ReleaseDC(nullptr, screen);
    return pixels;
}

int TextInk(HWND window, const wchar_t* text) {
    FindByText find{text};
    EnumChildWindows(window, FindChildByText, reinterpret_cast<LPARAM>(&find));
    if (find.found == nullptr) {
        return 1;
    }
    int width = 0;
    int height = 0;
    const std::vector<COLORREF> pixels = ClientPixels(find.found, width, height);
    if (pixels.empty()) {
        return 1;
    }
    // The background: the colour most pixels have.
    std::vector<std::pair<COLORREF, int>> counts;
    for (COLORREF c : pixels) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [c](const auto& entry) { return entry.first == c; });
        if (it == counts.end()) {
            counts.emplace_back(c, 1);
        } else {
            ++it->second;
        }
    }
    const COLORREF background =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    int lines = 0;
    bool inLine = false;
    int left = width;
    int top = height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < height; ++y) {
        bool ink = false;
        for (int x = 0; x < width; ++x) {
            if (pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(x)] != background) {
                ink = true;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        if (ink) {
            top = std::min(top, y);
            bottom = y;
            if (!inLine) {
                ++lines;
            }
        }
        inLine = ink;
    }
    if (lines == 0) {
        std::printf("lines 0 in %d %d\n", width, height);
    } else {
        std::printf("lines %d ink %d %d %d %d in %d %d\n", lines, left, top, right, bottom, width,
                    height);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fputs("usage: kestro-window-probe COMMAND TITLE [ARG]\n", stderr);
        return 2;
    }
    const std::wstring command = argv[1];
    const HWND window = FindWindowW(nullptr, argv[2]);
    if (command == L"box-text") {
        // A message box is a dialog of class #32770; its text is the static control 0xFFFF.
        const HWND box = FindWindowW(L"#32770", argv[2]);
        const HWND text = box != nullptr ? GetDlgItem(box, 0xFFFF) : nullptr;
        if (text == nullptr) {
            return 1;
        }
        std::printf("%s\n", Utf8(WindowText(text)).c_str());
        return 0;
    }
    if (window == nullptr) {
        return 1;
    }
    if (command == L"find") {
        return 0;
    }
    if (command == L"focus-text") {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) ||
            info.hwndFocus == nullptr || GetAncestor(info.hwndFocus, GA_ROOT) != window) {
            return 1;
        }
        std::printf("%s\n", Utf8(WindowText(info.hwndFocus)).c_str());
        return 0;
    }
    if (command == L"close") {
        return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
    }
    if (command == L"shot" && argc == 4) {
        return Shot(window, argv[3]);
    }
    if (command == L"text-ink" && argc == 4) {
        return TextInk(window, argv[3]);
    }
    if (argc != 4 && !(command == L"pixel" && argc == 6)) {
        return 2;
    }
    const HWND control = GetDlgItem(window, static_cast<int>(std::wcstol(argv[3], nullptr, 10)));
    if (control == nullptr) {
        return 1;
    }
    if (command == L"text") {
        std::printf("%s\n", Utf8(WindowText(control)).c_str());
        return 0;
    }
    if (command == L"centre") {
        const POINT p = Centre(control);
        std::printf("%ld %ld\n", static_cast<long>(p.x), static_cast<long>(p.y));
        return 0;
    }
    if (command == L"enabled") {
        std::printf("%d\n", IsWindowEnabled(control) ? 1 : 0);
        return 0;
    }
    if (command == L"pixel") {
        POINT p = Centre(control);
        if (argc == 6) {
            p.x += static_cast<LONG>(std::wcstol(argv[4], nullptr, 10));
            p.y += static_cast<LONG>(std::wcstol(argv[5], nullptr, 10));
        }
        HDC screen = GetDC(nullptr);
        const COLORREF c = GetPixel(screen, p.x, p.y);
        ReleaseDC(nullptr, screen);
        if (c == CLR_INVALID) {
            return 1;
        }
        std::printf("%02X%02X%02X\n", GetRValue(c), GetGValue(c), GetBValue(c));
        return 0;
    }
    return 2;
}
