/*
 * Provides the Windows arrival sources, which wake a waiter when a HID device interface arrives or
 * is removed. Both concrete sources derive from SignalledHidArrivals. Its mutex-guarded flags are
 * set from a system thread: the configuration manager's callback, or the window procedure on the
 * notification window's own thread. WaitForChange consumes those flags on the waiter's thread.
 * OpenWinHidArrivals tries the configuration manager registration first, then the notification
 * window, then the timed search, and hands each fallback the reason the previous source failed.
 * Stop may be called from any thread and wins over a pending change.
 */
#include "link/WinHidArrivals.h"

// clang-format off
#include <dbt.h>
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/WinText.h"

namespace kestro {

// Defined here with external linkage so the header can declare it; RegisterWindowClass registers
// this name and CreateWindowExW creates the notification window from it.
const wchar_t* const WIN_HID_ARRIVALS_WINDOW_CLASS = L"KestroHidArrivals";

namespace {

// A window message of its own that ends the notification window's thread.
constexpr UINT WM_KESTRO_END = WM_APP + 1;

// Fetches the HID interface class GUID, which both the configuration manager filter and the
// window's broadcast filter name.
GUID HidClassGuid() {
    GUID hidClass;
    ::HidD_GetHidGuid(&hidClass);
    return hidClass;
}

// What both sources share: the system's callback calls Signal on its own thread; the waiter
// takes every signal since its last wait as one change.
class SignalledHidArrivals : public IHidArrivals {
public:
    // Waits under the mutex until stopped or changed; a negative timeout waits without limit. The
    // predicate form absorbs spurious wakeups, and wait_for gives false only if neither flag is
    // set when time runs out. Stopped wins over a pending change and is never cleared, so every
    // later call also returns Stopped at once. Changed clears the flag, so three Signal calls
    // before one wait yield a single Changed, and the next wait blocks again.
    Wait WaitForChange(int timeoutMs) override {
        std::unique_lock lock(m_mutex);
        const auto ready = [this] { return m_stopped || m_changed; };
        if (timeoutMs < 0) {
            m_cv.wait(lock, ready);
        } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
            return Wait::Timeout;
        }
        if (m_stopped) {
            return Wait::Stopped;
        }
        m_changed = false;
        return Wait::Changed;
    }

    void Stop() override {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_cv.notify_all();
    }

    bool IsMonitor() const override { return true; }

    // Called from the system's thread. It sets the flag under the mutex before notifying, so a
    // waiter checking its predicate cannot miss the change.
    void Signal() {
        {
            std::lock_guard lock(m_mutex);
            m_changed = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Coalesces any number of signals until the next WaitForChange consumes them.
    bool m_changed = false;
    bool m_stopped = false;
};

// The configuration manager's notification for the HID interface class.
class CmHidArrivals : public SignalledHidArrivals {
public:
    // Copies the two function pointers; nothing is signalled until Register succeeds.
    explicit CmHidArrivals(const CmNotificationApi& api) : m_api(api) {}

    ~CmHidArrivals() override {
        // Returns once no callback runs any more (and none comes after).
        if (m_notification != nullptr) {
            m_api.unregisterNotification(m_notification);
        }
    }

    // The registration's result (CR_SUCCESS when it holds).
    CONFIGRET Register() {
        CM_NOTIFY_FILTER filter{};
        filter.cbSize = sizeof filter;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        filter.u.DeviceInterface.ClassGuid = HidClassGuid();
        HCMNOTIFICATION notification = nullptr;
        // Passes this object as the callback context, so it must stay at this address while the
        // registration holds; the destructor unregisters before the members go away. The handle is
        // kept only on success, so a failed registration is never unregistered.
        const CONFIGRET result =
            m_api.registerNotification(&filter, this, &CmHidArrivals::OnEvent, &notification);
        if (result == CR_SUCCESS) {
            m_notification = notification;
        }
        return result;
    }

    std::string Describe() const override {
        return "configuration manager notification for HID interfaces (CM_Register_Notification)";
    }

private:
    // Runs on a system thread. Only interface arrivals and removals signal; any other action is
    // ignored, and success is returned either way.
    static DWORD CALLBACK OnEvent(HCMNOTIFICATION /*notification*/, PVOID context,
                                  CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA /*data*/,
                                  DWORD /*size*/) {
        if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ||
            action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
            static_cast<CmHidArrivals*>(context)->Signal();
        }
        return ERROR_SUCCESS;
    }

    const CmNotificationApi m_api;
    HCMNOTIFICATION m_notification = nullptr;
};

// A message-only window on a thread of its own, registered for the HID interface class with
// RegisterDeviceNotificationW: WM_DEVICECHANGE tells of each arrival and removal.
class WindowHidArrivals : public SignalledHidArrivals {
public:
    explicit WindowHidArrivals(std::string why) : m_why(std::move(why)) {}

    // Joinable only after a successful Start, because Start joins the thread on failure.
    // WM_KESTRO_END makes the window post WM_QUIT, so the thread's loop ends, unregisters and
    // destroys the window before join returns.
    ~WindowHidArrivals() override {
        if (m_thread.joinable()) {
            ::PostMessageW(m_window, WM_KESTRO_END, 0, 0);
            m_thread.join();
        }
    }

    // Starts the thread and waits until its window is registered. Empty on success, else why
    // it failed.
    std::string Start() {
        // The promise lives on this stack frame; Run sets it exactly once on every path and never
        // touches it afterwards, so the reference is not used after Start returns.
        std::promise<std::string> started;
        std::future<std::string> result = started.get_future();
        m_thread = std::thread([this, &started] { Run(started); });
        std::string error = result.get();
        if (!error.empty()) {
            m_thread.join();
        }
        return error;
    }

    std::string Describe() const override {
        return "device notification window for HID interfaces (RegisterDeviceNotification; " +
               m_why + ")";
    }

private:
    // The static local is initialized once per process even when threads race, and its result,
    // success or failure, is kept for every later source. A class already registered under this
    // name counts as success.
    static bool RegisterWindowClass() {
        static const bool registered = [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = &WindowHidArrivals::WindowProcedure;
            windowClass.hInstance = ::GetModuleHandleW(nullptr);
            windowClass.lpszClassName = WIN_HID_ARRIVALS_WINDOW_CLASS;
            return ::RegisterClassExW(&windowClass) != 0 ||
                   ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        }();
        return registered;
    }

    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
        // WM_NCCREATE arrives during CreateWindowExW, before any WM_DEVICECHANGE. It stores
        // lpCreateParams (the object passed to CreateWindowExW) in the window's user data, then
        // falls through to DefWindowProcW so creation continues. Messages that come earlier find
        // null user data, hence the self check below.
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        } else if (message == WM_DEVICECHANGE) {
            auto* self =
                reinterpret_cast<WindowHidArrivals*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
            const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            // Only completed arrivals and removals of device interfaces signal; the registration's
            // filter already limits these to the HID class.
            if (self != nullptr &&
                (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) &&
                header != nullptr && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                self->Signal();
            }
            // TRUE is returned for every WM_DEVICECHANGE, whether it signalled or not.
            return TRUE;
        } else if (message == WM_KESTRO_END) {
            ::PostQuitMessage(0);
            return 0;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    // Runs on the source's own thread, because a window's messages are dispatched only by the
    // thread that created it.
    void Run(std::promise<std::string>& started) {
        if (!RegisterWindowClass()) {
            started.set_value("the window class cannot be registered: " +
                              win::ErrorText(::GetLastError()));
            return;
        }
        // HWND_MESSAGE makes a message-only window, which receives messages but is never shown;
        // `this` becomes lpCreateParams for WM_NCCREATE.
        m_window = ::CreateWindowExW(0, WIN_HID_ARRIVALS_WINDOW_CLASS, L"", 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr), this);
        if (m_window == nullptr) {
            started.set_value("the notification window cannot be made: " +
                              win::ErrorText(::GetLastError()));
            return;
        }
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = HidClassGuid();
        HDEVNOTIFY notification =
            ::RegisterDeviceNotificationW(m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (notification == nullptr) {
            // The error is read before DestroyWindow, which may overwrite it.
            const DWORD error = ::GetLastError();
            ::DestroyWindow(m_window);
            started.set_value("RegisterDeviceNotification failed: " + win::ErrorText(error));
            return;
        }
        // Success is reported only once the registration holds, so Start returns with
        // notifications already arriving.
        started.set_value(std::string());
        // Until the destructor's WM_KESTRO_END (GetMessageW gives 0 for WM_QUIT, -1 on error).
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::DispatchMessageW(&message);
        }
        ::UnregisterDeviceNotification(notification);
        ::DestroyWindow(m_window);
    }

    const std::string m_why;
    std::thread m_thread;
    HWND m_window = nullptr;
};

std::unique_ptr<IHidArrivals> Timed(std::string why) {
    return std::make_unique<TimedHidArrivals>(HID_SEARCH_PAUSE_MS, std::move(why));
}

// Formats a CONFIGRET in hexadecimal, e.g. 3 becomes "0x3"; sixteen bytes hold any 32-bit value
// with its prefix and terminator.
std::string Hex(CONFIGRET value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

}  // namespace

CmNotificationApi LoadCmNotificationApi() {
    CmNotificationApi api;
    // Only from the system folder; the module stays loaded with the program.
    HMODULE module = ::LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return api;
    }
    // GetProcAddress's result is cast through void* to reach the exact function pointer type.
    const auto registerNotification = reinterpret_cast<CmNotificationApi::RegisterFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CM_Register_Notification")));
    const auto unregisterNotification = reinterpret_cast<CmNotificationApi::UnregisterFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CM_Unregister_Notification")));
    if (registerNotification != nullptr && unregisterNotification != nullptr) {
        api.registerNotification = registerNotification;
        api.unregisterNotification = unregisterNotification;
    }
    return api;
}

std::unique_ptr<IHidArrivals> OpenWinHidArrivals(const CmNotificationApi& api) {
    if (HidMonitorRefusedByEnvironment()) {
        return Timed("monitor refused by KESTRO_HID_ARRIVALS=timed");
    }
    // The reason starts as the missing-function case and is replaced by the failure code once a
    // registration is tried; either way it ends up in the window source's description.
    std::string why = "CM_Register_Notification is missing";
    if (api.registerNotification != nullptr && api.unregisterNotification != nullptr) {
        auto arrivals = std::make_unique<CmHidArrivals>(api);
        const CONFIGRET result = arrivals->Register();
        if (result == CR_SUCCESS) {
            return arrivals;
        }
        why = "CM_Register_Notification failed with " + Hex(result);
    }
    auto window = std::make_unique<WindowHidArrivals>(why);
    const std::string error = window->Start();
    if (error.empty()) {
        return window;
    }
    return Timed("no device notification: " + error);
}

}  // namespace kestro
