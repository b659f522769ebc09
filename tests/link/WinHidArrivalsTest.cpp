// The Windows arrival source. The system's own source must be a monitor that a Stop ends; the
// configuration manager's notification is driven through stand-in functions (Wine 8 has no
// CM_Register_Notification, and no machine plugs a device in on cue), and the notification
// window through the WM_DEVICECHANGE messages the system sends it.

#include <gtest/gtest.h>

#include "LinkTestLimits.h"
#include "link/WinHidArrivals.h"

// clang-format off
#include <dbt.h>
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "link/HidPlatform.h"

namespace {

using namespace std::chrono_literals;
using kestro::CmNotificationApi;
using kestro::IHidArrivals;
using kestro::test::kHang;

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A wait with no time limit on another thread, ended by Stop.
void ExpectStopEndsAWaitWithoutLimit(IHidArrivals& arrivals) {
    auto wait = std::async(std::launch::async,
                           [&] { return arrivals.WaitForChange(IHidArrivals::NO_TIMEOUT); });
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout) << "the wait ended by itself";
    arrivals.Stop();
    ASSERT_EQ(wait.wait_for(kHang), std::future_status::ready) << "Stop did not end the wait";
    EXPECT_EQ(wait.get(), IHidArrivals::Wait::Stopped);
    EXPECT_EQ(arrivals.WaitForChange(60'000), IHidArrivals::Wait::Stopped);
}

// The source the programs open: a monitor, through CM_Register_Notification where cfgmgr32.dll
// has it and through the notification window where it does not.
TEST(WinHidArrivals, SystemSourceIsAMonitorThatStopEnds) {
    const HMODULE cfgmgr = ::LoadLibraryW(L"cfgmgr32.dll");
    ASSERT_NE(cfgmgr, nullptr);
    const bool haveCm = ::GetProcAddress(cfgmgr, "CM_Register_Notification") != nullptr;
    std::unique_ptr<IHidArrivals> arrivals = kestro::SystemHidPlatform().OpenArrivals();
    std::cout << "hid arrivals: " << arrivals->Describe() << "\n";
    EXPECT_TRUE(arrivals->IsMonitor()) << arrivals->Describe();
    EXPECT_TRUE(Contains(arrivals->Describe(), haveCm ? "(CM_Register_Notification)"
                                                      : "CM_Register_Notification is missing"))
        << arrivals->Describe();
    ExpectStopEndsAWaitWithoutLimit(*arrivals);
    arrivals.reset();
    // The window, when there was one, went with the source.
    EXPECT_EQ(
        ::FindWindowExW(HWND_MESSAGE, nullptr, kestro::WIN_HID_ARRIVALS_WINDOW_CLASS, nullptr),
        nullptr);
}

// Stand-ins for CM_Register_Notification and CM_Unregister_Notification: they record what they
// are given and keep the callback for the test to call as the system would.
struct FakeCm {
    static inline CONFIGRET registerResult = CR_SUCCESS;
    static inline int registers = 0;
    static inline int unregisters = 0;
    static inline CM_NOTIFY_FILTER filter{};
    static inline PVOID context = nullptr;
    static inline PCM_NOTIFY_CALLBACK callback = nullptr;
    static inline HCMNOTIFICATION unregistered = nullptr;
    static inline const HCMNOTIFICATION handle = reinterpret_cast<HCMNOTIFICATION>(0x4242);

    static CONFIGRET WINAPI Register(PCM_NOTIFY_FILTER f, PVOID c, PCM_NOTIFY_CALLBACK cb,
                                     PHCMNOTIFICATION out) {
        ++registers;
        filter = *f;
        context = c;
        callback = cb;
        if (registerResult != CR_SUCCESS) {
            return registerResult;
        }
        *out = handle;
        return CR_SUCCESS;
    }
    static CONFIGRET WINAPI Unregister(HCMNOTIFICATION n) {
        ++unregisters;
        unregistered = n;
        return CR_SUCCESS;
    }
    static void Reset(CONFIGRET result) {
        registerResult = result;
        registers = unregisters = 0;
        filter = CM_NOTIFY_FILTER{};
        context = nullptr;
        callback = nullptr;
        unregistered = nullptr;
    }
    static void Send(CM_NOTIFY_ACTION action) {
        CM_NOTIFY_EVENT_DATA data{};
        data.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        callback(handle, context, action, &data, sizeof data);
    }
    static CmNotificationApi Api() {
        CmNotificationApi api;
        api.registerNotification = &Register;
        api.unregisterNotification = &Unregister;
        return api;
    }
};

GUID HidGuid() {
    GUID guid;
    ::HidD_GetHidGuid(&guid);
    return guid;
}

struct EventCase {
    const char* name;
    int action;   // a CM_NOTIFY_ACTION, or for the window a DBT_ event
    bool counts;  // wakes the waiter with Changed
};

class CmEvents : public ::testing::TestWithParam<EventCase> {};

// Registered for the HID interface class; an arrival or a removal wakes the waiter, other
// actions do not; the registration is undone when the source goes.
TEST_P(CmEvents, OnlyArrivalAndRemovalWakeTheWaiter) {
    FakeCm::Reset(CR_SUCCESS);
    {
        std::unique_ptr<IHidArrivals> arrivals = kestro::OpenWinHidArrivals(FakeCm::Api());
        ASSERT_EQ(FakeCm::registers, 1);
        EXPECT_TRUE(arrivals->IsMonitor());
        EXPECT_TRUE(Contains(arrivals->Describe(), "(CM_Register_Notification)"))
            << arrivals->Describe();
        EXPECT_EQ(FakeCm::filter.cbSize, sizeof(CM_NOTIFY_FILTER));
        EXPECT_EQ(FakeCm::filter.FilterType, CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE);
        EXPECT_EQ(FakeCm::filter.Flags, 0u);
        const GUID hid = HidGuid();
        EXPECT_EQ(std::memcmp(&FakeCm::filter.u.DeviceInterface.ClassGuid, &hid, sizeof hid), 0);
        ASSERT_NE(FakeCm::callback, nullptr);

        EXPECT_EQ(arrivals->WaitForChange(0), IHidArrivals::Wait::Timeout);
        // Two events before the wait are one change.
        FakeCm::Send(static_cast<CM_NOTIFY_ACTION>(GetParam().action));
        FakeCm::Send(static_cast<CM_NOTIFY_ACTION>(GetParam().action));
        if (GetParam().counts) {
            EXPECT_EQ(arrivals->WaitForChange(IHidArrivals::NO_TIMEOUT),
                      IHidArrivals::Wait::Changed);
        }
        EXPECT_EQ(arrivals->WaitForChange(0), IHidArrivals::Wait::Timeout);
        // An event from another thread wakes a wait in progress.
        auto wait = std::async(std::launch::async,
                               [&] { return arrivals->WaitForChange(IHidArrivals::NO_TIMEOUT); });
        std::thread([] { FakeCm::Send(CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL); }).join();
        ASSERT_EQ(wait.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(wait.get(), IHidArrivals::Wait::Changed);

        ExpectStopEndsAWaitWithoutLimit(*arrivals);
        EXPECT_EQ(FakeCm::unregisters, 0) << "unregistered before the source went";
    }
    EXPECT_EQ(FakeCm::unregisters, 1);
    EXPECT_EQ(FakeCm::unregistered, FakeCm::handle);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, CmEvents,
    ::testing::Values(EventCase{"Arrival", CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, true},
                      EventCase{"Removal", CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, true},
                      EventCase{"QueryRemove", CM_NOTIFY_ACTION_DEVICEQUERYREMOVE, false},
                      EventCase{"InstanceStarted", CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED, false}),
    [](const auto& info) { return info.param.name; });

// The window of the source now open (there is one at a time in these tests).
HWND NotificationWindow() {
    return ::FindWindowExW(HWND_MESSAGE, nullptr, kestro::WIN_HID_ARRIVALS_WINDOW_CLASS, nullptr);
}

// WM_DEVICECHANGE as the system sends it for an interface of the class.
void SendDeviceChange(HWND window, int event) {
    DEV_BROADCAST_DEVICEINTERFACE_W broadcast{};
    broadcast.dbcc_size = sizeof broadcast;
    broadcast.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    broadcast.dbcc_classguid = HidGuid();
    ::SendMessageW(window, WM_DEVICECHANGE, static_cast<WPARAM>(event),
                   reinterpret_cast<LPARAM>(&broadcast));
}

class WindowEvents : public ::testing::TestWithParam<EventCase> {};

// Without CM_Register_Notification, or when its registration fails: the notification window.
// An arrival or a removal wakes the waiter, other device messages do not; the window goes
// with the source.
TEST_P(WindowEvents, OnlyArrivalAndRemovalWakeTheWaiter) {
    for (const bool cmFails : {false, true}) {
        SCOPED_TRACE(cmFails ? "CM_Register_Notification fails" : "no CM_Register_Notification");
        FakeCm::Reset(CR_OUT_OF_MEMORY);
        std::unique_ptr<IHidArrivals> arrivals =
            kestro::OpenWinHidArrivals(cmFails ? FakeCm::Api() : CmNotificationApi{});
        EXPECT_EQ(FakeCm::registers, cmFails ? 1 : 0);
        EXPECT_TRUE(arrivals->IsMonitor());
        EXPECT_TRUE(Contains(arrivals->Describe(), "(RegisterDeviceNotification; "))
            << arrivals->Describe();
        EXPECT_TRUE(Contains(arrivals->Describe(),
                             cmFails ? "failed with 0x2" : "CM_Register_Notification is missing"))
            << arrivals->Describe();
        const HWND window = NotificationWindow();
        ASSERT_NE(window, nullptr);

        EXPECT_EQ(arrivals->WaitForChange(0), IHidArrivals::Wait::Timeout);
        SendDeviceChange(window, GetParam().action);
        SendDeviceChange(window, GetParam().action);
        if (GetParam().counts) {
            EXPECT_EQ(arrivals->WaitForChange(IHidArrivals::NO_TIMEOUT),
                      IHidArrivals::Wait::Changed);
        }
        EXPECT_EQ(arrivals->WaitForChange(0), IHidArrivals::Wait::Timeout);
        auto wait = std::async(std::launch::async,
                               [&] { return arrivals->WaitForChange(IHidArrivals::NO_TIMEOUT); });
        SendDeviceChange(window, DBT_DEVICEARRIVAL);
        ASSERT_EQ(wait.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(wait.get(), IHidArrivals::Wait::Changed);

        ExpectStopEndsAWaitWithoutLimit(*arrivals);
        arrivals.reset();
        EXPECT_EQ(NotificationWindow(), nullptr);
        EXPECT_EQ(FakeCm::unregisters, 0) << "a registration that failed was undone";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, WindowEvents,
    ::testing::Values(EventCase{"Arrival", DBT_DEVICEARRIVAL, true},
                      EventCase{"RemoveComplete", DBT_DEVICEREMOVECOMPLETE, true},
                      EventCase{"QueryRemove", DBT_DEVICEQUERYREMOVE, false},
                      EventCase{"RemovePending", DBT_DEVICEREMOVEPENDING, false}),
    [](const auto& info) { return info.param.name; });

// KESTRO_HID_ARRIVALS=timed takes the timed search before anything is registered.
TEST(WinHidArrivals, EnvironmentRefusesTheMonitor) {
    ASSERT_EQ(::_putenv_s("KESTRO_HID_ARRIVALS", "timed"), 0);
    FakeCm::Reset(CR_SUCCESS);
    std::unique_ptr<IHidArrivals> arrivals = kestro::OpenWinHidArrivals(FakeCm::Api());
    ::_putenv_s("KESTRO_HID_ARRIVALS", "");
    EXPECT_FALSE(arrivals->IsMonitor());
    EXPECT_EQ(arrivals->Describe(),
              "timed search every 100 ms (monitor refused by KESTRO_HID_ARRIVALS=timed)");
    EXPECT_EQ(FakeCm::registers, 0);
    EXPECT_EQ(NotificationWindow(), nullptr);
}

}  // namespace
