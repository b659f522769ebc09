#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/TempDir.h"
#include "link/DeviceHID.h"
#include "link/HidrawPlatform.h"

namespace {

using kestro::HidrawPlatform;
using kestro::test::TempDir;

void Touch(const std::filesystem::path& p) {
    kestro::test::WriteBytes(p, {0});
}

TEST(HidrawPlatform, NodesAreListedByNumberAndOtherNamesIgnored) {
    TempDir dir;
    for (const char* name : {"hidraw10", "hidraw2", "hidraw0", "hidraw", "hidrawx", "hidraw1a",
                             "hiddev0", "hidraw1234567890", "uhid"}) {
        Touch(dir / name);
    }
    const std::string d = dir.Path().string();
    const std::vector<std::string> expected = {d + "/hidraw0", d + "/hidraw2", d + "/hidraw10"};
    EXPECT_EQ(kestro::ListHidrawPaths(d), expected);

    HidrawPlatform platform(d);
    std::string path;
    ASSERT_TRUE(platform.InterfacePath(1, path));
    EXPECT_EQ(path, d + "/hidraw2");
    EXPECT_FALSE(platform.InterfacePath(3, path));
    EXPECT_FALSE(platform.InterfacePath(-1, path));
    EXPECT_TRUE(kestro::ListHidrawPaths(d + "/missing").empty());
}

TEST(HidrawPlatform, OpenIsExclusive) {
    TempDir dir;
    Touch(dir / "hidraw0");
    HidrawPlatform platform(dir.Path().string());
    const std::string path = (dir / "hidraw0").string();
    const kestro::HidHandle first = platform.Open(path);
    ASSERT_NE(first, kestro::INVALID_HID_HANDLE);
    EXPECT_EQ(platform.Open(path), kestro::INVALID_HID_HANDLE) << "a held node is refused";
    platform.Close(first);
    const kestro::HidHandle again = platform.Open(path);
    EXPECT_NE(again, kestro::INVALID_HID_HANDLE) << "closing drops the lock";
    platform.Close(again);
    EXPECT_EQ(platform.Open((dir / "hidraw9").string()), kestro::INVALID_HID_HANDLE);
}

TEST(HidrawPlatform, ANodeThatIsNoHidDeviceNeverMatches) {
    TempDir dir;
    Touch(dir / "hidraw0");
    HidrawPlatform platform(dir.Path().string());
    const kestro::HidHandle h = platform.Open((dir / "hidraw0").string());
    ASSERT_NE(h, kestro::INVALID_HID_HANDLE);
    kestro::HidAttributes attributes;
    kestro::HidReportLengths lengths;
    EXPECT_FALSE(platform.GetAttributes(h, attributes));
    EXPECT_FALSE(platform.GetReportLengths(h, lengths));
    std::uint8_t report[36] = {2};
    EXPECT_FALSE(platform.SetOutputReport(h, report, sizeof report));
    EXPECT_FALSE(platform.GetInputReport(h, report, sizeof report));
    EXPECT_FALSE(platform.SetOutputReport(h, report, 0));
    platform.Close(h);

    kestro::CDeviceHID hid(platform);
    EXPECT_EQ(hid.CountDevices(), 0);
    EXPECT_EQ(hid.Open(0), kestro::CDeviceHID::OPEN_NOT_FOUND);
}

TEST(HidrawPlatform, AnOverlongNodePathIsNotUsed) {
    TempDir dir;
    std::filesystem::path deep = dir.Path();
    while (deep.string().size() < kestro::CDeviceHID::PATH_BUFFER_UNITS) {
        deep /= std::string(40, 'd');
    }
    std::filesystem::create_directories(deep);
    Touch(deep / "hidraw0");
    HidrawPlatform platform(deep.string());
    kestro::CDeviceHID hid(platform);
    std::string path = "unchanged";
    EXPECT_FALSE(hid.GetInterfacePath(0, path));
    EXPECT_EQ(path, "unchanged");
}

}  // namespace
