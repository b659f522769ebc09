#include "devsim/StopRequest.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "common/WinText.h"

namespace kestro::devsim {

namespace {

HANDLE g_requested = nullptr;  // set by the handler
HANDLE g_done = nullptr;       // set by StopRequestDone
std::atomic<DWORD> g_kind{CTRL_C_EVENT};

BOOL WINAPI OnConsoleControl(DWORD kind) {
    g_kind = kind;
    ::SetEvent(g_requested);
    if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this handler returns: let main save the storage first.
        ::WaitForSingleObject(g_done, 4000);
    }
    return TRUE;
}

}  // namespace

void HoldStopRequests() {
    g_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::string WaitForStopRequest() {
    ::WaitForSingleObject(g_requested, INFINITE);
    switch (g_kind.load()) {
        case CTRL_C_EVENT:
            return "Ctrl+C";
        case CTRL_BREAK_EVENT:
            return "Ctrl+Break";
        case CTRL_CLOSE_EVENT:
            return "console closed";
        default:
            return "session ending";
    }
}

void StopRequestDone() {
    if (g_done != nullptr) {
        ::SetEvent(g_done);
    }
}

bool FolderTakesNewFiles(const std::filesystem::path& folder, std::string& reason) {
    // A file made and deleted again at once is the one sure answer on Windows, where folder
    // permissions are access lists.
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        const std::filesystem::path probe =
            folder / (L".kestro-devsim-probe." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                      std::to_wstring(attempt));
        HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            reason = win::ErrorText(::GetLastError());
            return false;
        }
    }
    reason = win::ErrorText(ERROR_FILE_EXISTS);
    return false;
}

}  // namespace kestro::devsim
