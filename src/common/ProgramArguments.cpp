#include "common/ProgramArguments.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>

#include "common/WinText.h"
#endif

namespace kestro {

#ifdef _WIN32
namespace {

// The console's output code page before the program switched it to UTF-8; 0 while unchanged.
UINT g_previousOutputCodePage = 0;

void RestoreCodePage() {
    if (g_previousOutputCodePage != 0) {
        ::SetConsoleOutputCP(g_previousOutputCodePage);
    }
}

}  // namespace
#endif

std::vector<std::string> ProgramArguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    // UTF-8 output for the program's life; the console gets its code page back at the exit, so
    // the shell that started the program goes on as it was.
    const UINT previous = ::GetConsoleOutputCP();
    if (previous != 0 && previous != CP_UTF8 && g_previousOutputCodePage == 0 &&
        ::SetConsoleOutputCP(CP_UTF8)) {
        g_previousOutputCodePage = previous;
        std::atexit(&RestoreCodePage);
    }
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr) {
        for (int i = 1; i < count; ++i) {
            args.push_back(win::Utf8FromWide(wide[i]));
        }
        ::LocalFree(wide);
    }
    return args;
#else
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

std::filesystem::path PathFromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace kestro
