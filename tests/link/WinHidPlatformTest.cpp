// The Windows HID backend on the machine it runs on. The build machine runs it under Wine,
// which has no HID device of the hand-held: the search must find none, and neither the search
// nor the report calls may keep a handle behind.

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "link/DeviceHID.h"
#include "link/WinHidPlatform.h"
#include "support/TempDir.h"

using namespace kestro;

namespace {

bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// How many handles the process holds, as a number that grows by at least one with every
// handle left open: the system's count where it gives one; under Wine, whose
// GetProcessHandleCount says 0, the slot of a fresh handle (a new handle takes the lowest free
// slot, so every handle left open pushes it up by one slot of 4).
std::uint64_t HandleLevel() {
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0) {
        return count;
    }
    HANDLE probe = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::CloseHandle(probe);
    return reinterpret_cast<std::uintptr_t>(probe) / 4;
}

// Every interface path the platform lists now (at most the 64 positions the search looks at).
std::vector<std::string> AllPaths(WinHidPlatform& platform) {
    std::vector<std::string> paths;
    std::string path;
    while (paths.size() < CDeviceHID::MAX_INTERFACES &&
           platform.InterfacePath(static_cast<int>(paths.size()), path)) {
        paths.push_back(path);
    }
    return paths;
}

}  // namespace

TEST(WinHidPlatform, SearchWithoutTheDeviceFindsNoneAndKeepsNoHandle) {
    if (!UnderWine()) {
        GTEST_SKIP() << "needs a machine without the hand-held (the build machine's Wine)";
    }
    WinHidPlatform platform;
    CDeviceHID hid(platform);
    // A first round loads what SetupAPI and hid.dll keep for the process's life.
    const std::vector<std::string> paths = AllPaths(platform);
    EXPECT_EQ(hid.CountDevices(), 0);

    const std::uint64_t before = HandleLevel();
    constexpr int ROUNDS = 50;
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_EQ(hid.CountDevices(), 0) << "round " << round;
        ASSERT_EQ(hid.Open(0), CDeviceHID::OPEN_NOT_FOUND) << "round " << round;
        ASSERT_TRUE(hid.Survey().empty()) << "round " << round;
        for (const std::string& path : paths) {
            HidAttributes attributes;
            platform.PeekAttributes(path, attributes);
        }
    }
    const std::uint64_t after = HandleLevel();
    EXPECT_FALSE(hid.IsOpen());
    EXPECT_TRUE(hid.TakeNewBlocked().empty());
    // One handle left per round would show as 50; allow only what an unrelated thread of the
    // runtime may hold at the moment of counting.
    EXPECT_LE(after, before + 2) << "handles before " << before << ", after " << after << " ("
                                 << paths.size() << " HID interfaces listed)";
    std::cout << "[          ] " << paths.size() << " HID interface(s); process handles "
              << "level " << before << " before and " << after << " after " << ROUNDS
              << " searches\n";
}

TEST(WinHidPlatform, AFileIsOpenedExclusivelyButAnswersNoHidCall) {
    // A plain file stands in for a device path: the open, the sharing rule and the close are the
    // same calls; every HID call on it must fail without harm.
    test::TempDir dir;
    const std::string path = (dir / "not-a-device").string();
    { std::ofstream(dir / "not-a-device") << "x"; }
    WinHidPlatform platform;
    const std::uint64_t before = HandleLevel();
    for (int round = 0; round < 50; ++round) {
        const HidHandle h = platform.Open(path);
        ASSERT_NE(h, INVALID_HID_HANDLE);
        HidOpenFailure failure;
        EXPECT_EQ(platform.OpenChecked(path, failure), INVALID_HID_HANDLE)
            << "the first open shares nothing";
        EXPECT_EQ(failure.reason, HidBlock::InUse);
        HidAttributes attributes;
        HidReportLengths lengths;
        EXPECT_FALSE(platform.GetAttributes(h, attributes));
        EXPECT_FALSE(platform.GetReportLengths(h, lengths));
        std::uint8_t report[36] = {2};
        EXPECT_FALSE(platform.SetOutputReport(h, report, sizeof report));
        EXPECT_FALSE(platform.GetInputReport(h, report, sizeof report));
        platform.Close(h);
    }
    EXPECT_LE(HandleLevel(), before + 2);
    HidOpenFailure failure;
    EXPECT_EQ(platform.OpenChecked((dir / "missing").string(), failure), INVALID_HID_HANDLE);
    EXPECT_EQ(failure.reason, HidBlock::Other);
}

TEST(WinHidPlatform, IdentifiersAreReadFromADevicePath) {
    struct Case {
        const char* path;
        bool found;
        std::uint16_t vendor;
        std::uint16_t product;
    };
    const Case cases[] = {
        {R"(\\?\hid#vid_16c0&pid_06f5#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         true, 0x16C0, 0x06F5},
        {R"(\\?\HID#VID_16C0&PID_06F5&MI_00#8&2f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         true, 0x16C0, 0x06F5},
        {R"(\\?\hid#vid_046d&pid_c077#7&0&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", true,
         0x046D, 0xC077},
        {R"(\\?\hid#vid_16c0#7&0&0&0000)", false, 0, 0},
        {R"(\\?\hid#vid_16g0&pid_06f5#0)", false, 0, 0},
        {R"(\\?\hid#vid_16c0&pid_06)", false, 0, 0},
    };
    for (const Case& c : cases) {
        HidAttributes a;
        EXPECT_EQ(ParseWindowsHidPath(c.path, a), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(a.vendorId, c.vendor) << c.path;
            EXPECT_EQ(a.productId, c.product) << c.path;
        }
    }
}
