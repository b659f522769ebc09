#pragma once
// The Windows arrival source: a notification for the HID device-interface class
// (HidD_GetHidGuid), which wakes the waiter when an interface of the class arrives or is removed.
//
// Where the configuration manager has CM_Register_Notification (Windows 8 and later) the
// notification is registered there; it is looked up in cfgmgr32.dll at run time, so that the
// programs also start where it is missing (Windows 7, Wine 8). There, or when the registration
// fails, a message-only window on a thread of its own receives WM_DEVICECHANGE through
// RegisterDeviceNotificationW. Where neither can be had, the timed search runs. Each
// registration is undone (CM_Unregister_Notification, UnregisterDeviceNotification) when the
// source is destroyed.

#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
// clang-format on

#include <memory>

#include "link/HidArrivals.h"

namespace kestro {

// The configuration manager's notification functions; null where the system has none.
struct CmNotificationApi {
    using RegisterFunction = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER filter, PVOID context,
                                                PCM_NOTIFY_CALLBACK callback,
                                                PHCMNOTIFICATION notification);
    using UnregisterFunction = CONFIGRET(WINAPI*)(HCMNOTIFICATION notification);
    RegisterFunction registerNotification = nullptr;
    UnregisterFunction unregisterNotification = nullptr;
};

// CM_Register_Notification and CM_Unregister_Notification from the system's cfgmgr32.dll (both
// null unless both are there).
CmNotificationApi LoadCmNotificationApi();

// The source for the HID interfaces: through `api` when it has both functions and the
// registration succeeds, else through the notification window, else the timed search (also
// when the environment refuses the monitor).
std::unique_ptr<IHidArrivals> OpenWinHidArrivals(const CmNotificationApi& api);

// The window class of the notification window (a message-only window, one per source).
extern const wchar_t* const WIN_HID_ARRIVALS_WINDOW_CLASS;

}  // namespace kestro
