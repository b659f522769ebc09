// The dialog's behaviour on the real hidraw path: the dialog logic (the one the Qt and the
// Win32 windows show) with a recording window, over the system's HID interfaces of a real
// kernel, against the emulated hand-held made through /dev/uhid. The device is found (both
// lamps green, its texts), a configuration saved and written (the storage then holds the block
// the test builds itself from the same settings), and the device unplugged (the lamps red).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../dialoglogic/RecordingView.h"
#include "../support/ExpectedBlock.h"
#include "KernelDevice.h"
#include "KernelTest.h"
#include "devsim-uhid/UhidDevice.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "dialoglogic/ControlIds.h"
#include "link/HidPlatform.h"

namespace kestro::ktest {
namespace {

using namespace kestro::dialog;
using dialogtest::RecordingView;
using std::chrono::seconds;

constexpr int kDeviceMs = 20000;
constexpr int kWriteMs = 180000;
// Nothing listens on port 1 in the machine: the HID link is the only way to the device.
constexpr std::uint16_t kNoBridge = 1;

TEST(KernelDialogTest, FindsWritesAndLosesTheDeviceOverHidraw) {
    devsim::DeviceModel model(NoDevicePauses());
    devsim::HidFrontEnd front(model);
    devsim::UhidDevice uhid(front);
    ASSERT_TRUE(uhid.Create()) << uhid.LastError();
    ASSERT_FALSE(uhid.WaitForNode(seconds(5)).empty());

    RecordingView view;
    KestroDialogLogic logic(
        KestroDialogLogic::Parts{view, view, view, view, &SystemHidPlatform(), kNoBridge});
    logic.OnInitDialog();
    auto lamps = [&](std::uint32_t color) {
        return view.lamps[IDC_FLAG_USBLINK] == color && view.lamps[IDC_FLAG_DEVICE] == color;
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(view.Pump(
        logic, [&] { return lamps(FLAG_GREEN); }, kDeviceMs))
        << "the dialog did not find the device on its hidraw node";
    Info("dialog logic: both lamps green " + std::to_string(SecondsSince(start)) +
         " s after start");
    EXPECT_EQ(view.texts[IDC_EDIT_HARDWARE], u"Haldor V2.0.x");
    EXPECT_EQ(view.texts[IDC_EDIT_SOFTWARE], u"APP:V1.02.03");
    EXPECT_TRUE(view.enabled[IDC_BTN_UPDATE]);

    // "Modify Config", the owner text typed and font size 24 chosen, "Save Config".
    const std::filesystem::path file = "/tmp/dialog-over-hidraw.elg";
    logic.OnModifyConfig();
    view.Type(IDC_EDIT_EMAIL, u"hidraw@kestro.example");
    view.combo = 2;  // "24"
    view.fileAnswers.push_back(file);
    logic.OnModifyConfig();
    ASSERT_TRUE(std::filesystem::exists(file));

    // "Update ExImage": the result box says it worked.
    const auto writeStart = std::chrono::steady_clock::now();
    logic.OnUpdateExImage();
    ASSERT_TRUE(view.Pump(
        logic, [&] { return !view.messages.empty(); }, kWriteMs));
    Info("dialog logic: write over hidraw " + std::to_string(SecondsSince(writeStart)) + " s");
    EXPECT_EQ(view.messages, std::vector<std::u16string>{u"更新成功"});

    // The storage holds the block of these settings, built here.
    const std::vector<std::uint8_t> expected =
        test::ExpectedBlockFromElg(ElgOf("hidraw@kestro.example", 2));
    const std::vector<std::uint8_t> storage = model.Storage();
    ASSERT_GE(storage.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), storage.begin()))
        << "the storage holds the block of these settings";

    // Unplugged: both lamps red, the device's texts gone.
    uhid.Destroy();
    ASSERT_TRUE(view.Pump(
        logic, [&] { return lamps(FLAG_RED); }, kDeviceMs))
        << "the dialog did not see the device go";
    EXPECT_EQ(view.texts[IDC_EDIT_HARDWARE], u"");
    EXPECT_FALSE(view.enabled[IDC_BTN_UPDATE]);
}

// A device plugged in while the dialog runs is found, and one pulled out declared gone, both
// with the system's arrival events and with the timed search that stands in where they cannot
// be had. The times from UHID_CREATE2 to the link lamp's green and from UHID_DESTROY to its red
// are printed as figures.
TEST(KernelDialogTest, DeviceArrivingAndLeavingWhileTheDialogRuns) {
    devsim::DeviceModel model(NoDevicePauses());
    devsim::HidFrontEnd front(model);
    devsim::UhidDevice uhid(front);
    for (const char* source : {"events", "timed"}) {
        SCOPED_TRACE(source);
        if (std::string(source) == "timed") {
            ::setenv("KESTRO_HID_ARRIVALS", "timed", 1);
        } else {
            ::unsetenv("KESTRO_HID_ARRIVALS");
        }
        RecordingView view;
        KestroDialogLogic logic(
            KestroDialogLogic::Parts{view, view, view, view, &SystemHidPlatform(), kNoBridge});
        logic.OnInitDialog();
        const auto link = [&](std::uint32_t color) {
            return view.lamps[IDC_FLAG_USBLINK] == color;
        };
        // The reader has made its first search and sleeps.
        view.Pump(
            logic, [] { return false; }, 500);
        ASSERT_FALSE(link(FLAG_GREEN));
        for (int round = 1; round <= 3; ++round) {
            const auto created = std::chrono::steady_clock::now();
            ASSERT_TRUE(uhid.Create()) << uhid.LastError();
            ASSERT_TRUE(view.Pump(
                logic, [&] { return link(FLAG_GREEN); }, kDeviceMs))
                << "the device plugged in was not found";
            const double upMs = SecondsSince(created) * 1000.0;
            ASSERT_TRUE(view.Pump(
                logic, [&] { return view.lamps[IDC_FLAG_DEVICE] == FLAG_GREEN; }, kDeviceMs));
            const auto destroyed = std::chrono::steady_clock::now();
            uhid.Destroy();
            ASSERT_TRUE(view.Pump(
                logic, [&] { return link(FLAG_RED); }, kDeviceMs))
                << "the device pulled out was not declared gone";
            const double downMs = SecondsSince(destroyed) * 1000.0;
            // The reader pauses after a loss before it looks again; the next device comes
            // after that, as a person's would.
            view.Pump(
                logic, [] { return false; }, 300);
            char line[160];
            std::snprintf(line, sizeof line,
                          "dialog logic, %s: UHID_CREATE2 to link up %.0f ms, UHID_DESTROY to "
                          "link lost %.0f ms (round %d)",
                          source, upMs, downMs, round);
            Info(line);
        }
    }
    ::unsetenv("KESTRO_HID_ARRIVALS");
}

}  // namespace
}  // namespace kestro::ktest
