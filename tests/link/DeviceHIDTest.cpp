/*
 * Checks CDeviceHID against simulated HID devices. The fixture plugs scripted devices into
 * SimHidPlatform. A RecordingPlatform wrapped around the simulator counts open handles, notes the
 * highest position asked, and can give a position another path. Each test builds a CDeviceHID on
 * that recording platform and checks several behaviours: how it counts and opens interfaces that
 * carry both of kHandheld's identifiers, how it lays out output reports and copies input reports,
 * how it acts when closed, refused or unplugged, and which refused interfaces it notes. Plug takes
 * report lengths as {input, output}.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "RecordingPlatform.h"
#include "ScriptedHidDevice.h"
#include "link/DeviceHID.h"
#include "link/SimHidPlatform.h"

namespace {

using kestro::CDeviceHID;
using kestro::HidAttributes;
using kestro::HidReportLengths;
using kestro::SimHidPlatform;
using kestro::test::Bytes;
using kestro::test::RecordingPlatform;
using kestro::test::ScriptedHidDevice;

// The vendor and product pair that CDeviceHID looks for; a device that differs in either one is
// not counted, as OnlyOpenableDevicesWithBothIdentifiersCount shows.
constexpr HidAttributes kHandheld{0x16C0, 0x06F5};

// Fills the packet with 1, 2, 3 and so on, so each output byte shows which packet position it came
// from; with the report ID in byte 0, report byte i then holds i for i up to 35.
CDeviceHID::Packet CountingPacket() {
    CDeviceHID::Packet p{};
    std::iota(p.begin(), p.end(), std::uint8_t{1});  // 1 .. 35
    return p;
}

class DeviceHIDTest : public ::testing::Test {
protected:
    // Keeps the slot the simulator gave each device, in plug order, so tests can later mark that
    // slot held, denied or unplugged by index.
    std::shared_ptr<ScriptedHidDevice> Plug(HidAttributes a = kHandheld,
                                            HidReportLengths l = {36, 36}) {
        auto d = std::make_shared<ScriptedHidDevice>(a, l);
        slots.push_back(sim.Plug(d));
        return d;
    }

    SimHidPlatform sim;
    // Declared after sim, so it is built after the simulator it wraps; tests read from it every
    // handle the code under test opens and closes.
    RecordingPlatform platform{sim};
    std::vector<int> slots;
};

// With nothing plugged, each query fails and both report lengths read as zero.
TEST_F(DeviceHIDTest, NoInterfaceAtAll) {
    CDeviceHID hid(platform);
    std::string path;
    EXPECT_FALSE(hid.GetInterfacePath(0, path));
    EXPECT_EQ(hid.CountDevices(), 0);
    EXPECT_EQ(hid.Open(0), CDeviceHID::OPEN_NOT_FOUND);
    EXPECT_FALSE(hid.IsOpen());
    EXPECT_EQ(hid.InputReportLength(), 0u);
    EXPECT_EQ(hid.OutputReportLength(), 0u);
}

// Of the four plugged devices only slot 2 matches and is free; the walk opens each candidate to
// test it and must close every one of them again.
TEST_F(DeviceHIDTest, OnlyOpenableDevicesWithBothIdentifiersCount) {
    Plug(HidAttributes{0x16C0, 0x06F6});  // same vendor, another product
    Plug(HidAttributes{0x16C1, 0x06F5});  // another vendor
    Plug();                               // counted
    Plug();                               // held by another program
    sim.SetHeldElsewhere(slots[3], true);
    CDeviceHID hid(platform);
    EXPECT_EQ(hid.CountDevices(), 1);
    EXPECT_EQ(platform.OpenHandles(), 0u) << "every handle of the walk is closed again";
    // Only one match exists, so index 1 is past the end.
    EXPECT_EQ(hid.Open(1), CDeviceHID::OPEN_NOT_FOUND);
    EXPECT_EQ(platform.OpenHandles(), 0u);
}

// Index 1 is the second match in plug order; the device with other identifiers between the two
// matches is skipped.
TEST_F(DeviceHIDTest, OpenTakesTheNthMatchAndClosesTheOthers) {
    auto first = Plug();
    Plug(HidAttributes{0x1234, 0x5678});
    auto second = Plug();
    CDeviceHID hid(platform);
    ASSERT_EQ(hid.CountDevices(), 2);
    ASSERT_EQ(hid.Open(1), CDeviceHID::OPEN_OK);
    EXPECT_TRUE(hid.IsOpen());
    // The handle the walk opened on the first match is closed again, and only the taken device
    // stays open.
    EXPECT_EQ(platform.OpenHandles(), 1u);

    ASSERT_EQ(hid.WriteOutputReport(CountingPacket()), CDeviceHID::REPORT_OK);
    EXPECT_TRUE(first->Outputs().empty());
    EXPECT_EQ(second->Outputs().size(), 1u) << "the later device in the list was taken";

    // The device this program holds is no longer counted; the other one is.
    EXPECT_EQ(hid.CountDevices(), 1);
    // Open while open: 3, nothing changes.
    EXPECT_EQ(hid.Open(0), CDeviceHID::OPEN_ALREADY_OPEN);
    ASSERT_EQ(hid.WriteOutputReport(CountingPacket()), CDeviceHID::REPORT_OK);
    EXPECT_EQ(second->Outputs().size(), 2u);
    EXPECT_EQ(platform.OpenHandles(), 1u);

    // Closing also resets the cached report lengths to zero.
    hid.CloseAfterLoss();
    EXPECT_FALSE(hid.IsOpen());
    EXPECT_EQ(platform.OpenHandles(), 0u);
    EXPECT_EQ(hid.InputReportLength(), 0u);
}

// Seventy matching devices are plugged, yet the walk stops after positions 0 to 63, so only 64 are
// counted and position 64 is rejected without the platform being asked.
TEST_F(DeviceHIDTest, PositionSixtyFourIsNeverExamined) {
    for (int i = 0; i < 70; ++i) {
        Plug();
    }
    CDeviceHID hid(platform);
    EXPECT_EQ(hid.CountDevices(), 64);
    EXPECT_EQ(platform.HighestPositionAsked(), 63);
    std::string path;
    EXPECT_FALSE(hid.GetInterfacePath(64, path));
    EXPECT_EQ(hid.Open(64), CDeviceHID::OPEN_NOT_FOUND);
    EXPECT_EQ(platform.HighestPositionAsked(), 63);
    EXPECT_EQ(platform.OpenHandles(), 0u);
}

TEST_F(DeviceHIDTest, OverlongPathIsSkippedAndTheWalkGoesOn) {
    Plug();
    Plug();
    // fits is PATH_BUFFER_UNITS - 1 characters long and tooLong is exactly PATH_BUFFER_UNITS; only
    // the shorter one is accepted.
    const std::string fits = "/" + std::string(CDeviceHID::PATH_BUFFER_UNITS - 2, 'a');
    const std::string tooLong = "/" + std::string(CDeviceHID::PATH_BUFFER_UNITS - 1, 'b');
    platform.Alias(0, fits);
    platform.Alias(1, tooLong);
    CDeviceHID hid(platform);
    std::string path;
    ASSERT_TRUE(hid.GetInterfacePath(0, path));
    EXPECT_EQ(path, fits);
    EXPECT_FALSE(hid.GetInterfacePath(1, path));
    EXPECT_EQ(path, fits) << "nothing written for an over-long path";
    EXPECT_EQ(hid.CountDevices(), 1);

    // With the over-long one first, the device behind it is still found.
    RecordingPlatform other(sim);
    // A second recording platform over the same simulator, so the first platform's aliases do not
    // apply here. The over-long path now sits at position 0, and Open(0) means the first countable
    // match, the device at position 1.
    other.Alias(0, tooLong);
    CDeviceHID hid2(other);
    EXPECT_EQ(hid2.CountDevices(), 1);
    EXPECT_EQ(hid2.Open(0), CDeviceHID::OPEN_OK);
}

// The name labels the case in test output and becomes the suffix of the test's name.
struct OutputCase {
    std::string name;
    std::uint32_t outputLength;
};

// Lets gtest print a case by its name.
void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputReportLayout : public DeviceHIDTest,
                           public ::testing::WithParamInterface<OutputCase> {};

// Byte 0 holds report ID 2, bytes 1 to 35 hold the packet, and bytes past 35 are zero. A report
// shorter than 36 keeps only the leading bytes: Short10 gets 2, 1, 2, ..., 9, and OnlyReportId
// gets just the 2.
TEST_P(OutputReportLayout, ReportIdTwoThenThePacketThenZeros) {
    const std::uint32_t length = GetParam().outputLength;
    auto device = Plug(kHandheld, {36, length});
    CDeviceHID hid(platform);
    ASSERT_EQ(hid.Open(0), CDeviceHID::OPEN_OK);
    ASSERT_EQ(hid.WriteOutputReport(CountingPacket()), CDeviceHID::REPORT_OK);
    ASSERT_EQ(device->Outputs().size(), 1u);
    const Bytes report = device->Outputs()[0];
    ASSERT_EQ(report.size(), length);
    EXPECT_EQ(report[0], 2);
    for (std::uint32_t i = 1; i < length; ++i) {
        EXPECT_EQ(report[i], i <= 35 ? i : 0) << "byte " << i;
    }
}

// Covers an exact fit, truncation, zero padding, and a report with room for the ID alone.
INSTANTIATE_TEST_SUITE_P(Lengths, OutputReportLayout,
                         ::testing::Values(OutputCase{"Exact36", 36}, OutputCase{"Short10", 10},
                                           OutputCase{"Long40", 40}, OutputCase{"OnlyReportId", 1}),
                         [](const auto& info) { return info.param.name; });

struct InputCase {
    std::string name;
    // inputLength is the device's input report size; asked is how many bytes the caller wants.
    std::uint32_t inputLength;
    std::size_t asked;
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class InputReportCopy : public DeviceHIDTest, public ::testing::WithParamInterface<InputCase> {};

// The device returns raw, counting up from 0x40. dest receives raw from byte 0 for as many bytes
// as both lengths allow, and zeros after that: Shorter10 gets 0x40 to 0x49, then 24 zeros.
TEST_P(InputReportCopy, FirstBytesOfTheBufferAndZerosBeyondIt) {
    const InputCase& c = GetParam();
    auto device = Plug(kHandheld, {c.inputLength, 36});
    Bytes raw(c.inputLength);
    std::iota(raw.begin(), raw.end(), std::uint8_t{0x40});
    device->Script({raw});
    CDeviceHID hid(platform);
    ASSERT_EQ(hid.Open(0), CDeviceHID::OPEN_OK);

    // A guard byte on each side shows that nothing is written outside `dest`.
    Bytes buffer(c.asked + 2, 0xA5);
    // dest starts one byte into buffer, so the guard bytes sit just before and just after it.
    ASSERT_EQ(hid.ReadInputReport(3, buffer.data() + 1, c.asked), CDeviceHID::REPORT_OK);
    EXPECT_EQ(buffer.front(), 0xA5);
    EXPECT_EQ(buffer.back(), 0xA5);
    for (std::size_t i = 0; i < c.asked; ++i) {
        const std::uint8_t expected = i < c.inputLength ? raw[i] : 0;
        EXPECT_EQ(buffer[i + 1], expected) << "byte " << i;
    }
    ASSERT_EQ(device->RequestedIds().size(), 1u);
    EXPECT_EQ(device->RequestedIds()[0], 3) << "the report ID is placed in byte 0";
}

// Longer40 checks that only the asked bytes are copied from a longer report; TwoOfMany asks for
// two bytes of a 36-byte report.
INSTANTIATE_TEST_SUITE_P(Lengths, InputReportCopy,
                         ::testing::Values(InputCase{"Exact34", 34, 34},
                                           InputCase{"Longer40", 40, 34},
                                           InputCase{"Shorter10", 10, 34},
                                           InputCase{"TwoOfMany", 36, 2}),
                         [](const auto& info) { return info.param.name; });

// A failed read still zeroes the caller's whole buffer, whether the object is closed or the device
// refuses.
TEST_F(DeviceHIDTest, ReportCallsOnAClosedOrRefusingDevice) {
    auto device = Plug();
    CDeviceHID hid(platform);
    Bytes dest(34, 0x77);
    EXPECT_EQ(hid.WriteOutputReport(CountingPacket()), CDeviceHID::REPORT_NOT_OPEN);
    EXPECT_EQ(hid.ReadInputReport(3, dest.data(), dest.size()), CDeviceHID::REPORT_NOT_OPEN);
    EXPECT_EQ(dest, Bytes(34, 0));

    ASSERT_EQ(hid.Open(0), CDeviceHID::OPEN_OK);
    device->SetRefuseWrites(true);
    device->SetRefuseReads(true);
    std::fill(dest.begin(), dest.end(), 0x77);
    EXPECT_EQ(hid.WriteOutputReport(CountingPacket()), CDeviceHID::REPORT_REFUSED);
    EXPECT_EQ(hid.ReadInputReport(3, dest.data(), dest.size()), CDeviceHID::REPORT_REFUSED);
    EXPECT_EQ(dest, Bytes(34, 0));
    EXPECT_TRUE(hid.IsOpen()) << "a refused report leaves the device open";

    // Pulled out: the handle fails, the object stays open until it is closed.
    sim.Unplug(slots[0]);
    std::fill(dest.begin(), dest.end(), 0x77);
    // With the device unplugged the read is refused, yet the two asked bytes are still zeroed.
    EXPECT_EQ(hid.ReadInputReport(1, dest.data(), 2), CDeviceHID::REPORT_REFUSED);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(dest[1], 0);
    hid.Close();
    EXPECT_FALSE(hid.IsOpen());
    EXPECT_EQ(platform.OpenHandles(), 0u);
    hid.Close();  // nothing open: nothing happens
}

// Capability lengths of zero still count as an open. Both report calls are then refused before
// they reach the platform, and the simulator's report counters stay at zero.
TEST_F(DeviceHIDTest, ZeroReportLengthsTouchNoBuffer) {
    auto device = Plug(kHandheld, {0, 0});  // capabilities give nothing
    CDeviceHID hid(platform);
    ASSERT_EQ(hid.Open(0), CDeviceHID::OPEN_OK) << "the device counts as opened";
    EXPECT_EQ(hid.InputReportLength(), 0u);
    EXPECT_EQ(hid.OutputReportLength(), 0u);
    Bytes dest(34, 0x77);
    EXPECT_EQ(hid.WriteOutputReport(CountingPacket()), CDeviceHID::REPORT_REFUSED);
    EXPECT_EQ(hid.ReadInputReport(3, dest.data(), dest.size()), CDeviceHID::REPORT_REFUSED);
    EXPECT_EQ(dest, Bytes(34, 0));
    EXPECT_EQ(sim.OutputReports(), 0u);
    EXPECT_EQ(sim.InputReports(), 0u);
}

// Leaving scope without a call to Close must still release the handle.
TEST_F(DeviceHIDTest, DestructorClosesTheDevice) {
    Plug();
    {
        CDeviceHID hid(platform);
        ASSERT_EQ(hid.Open(0), CDeviceHID::OPEN_OK);
        EXPECT_EQ(platform.OpenHandles(), 1u);
    }
    EXPECT_EQ(platform.OpenHandles(), 0u);
}

}  // namespace

namespace {

using kestro::HidBlock;

// Only refused interfaces with kHandheld's identifiers are noted; slot 1 is refused too but has
// other identifiers. Each note carries the path and a reason, plus the holder's text when the
// device is held elsewhere.
TEST_F(DeviceHIDTest, RefusedInterfacesWithTheIdentifiersAreNotedOncePerPathAndReason) {
    Plug();                               // 0: permission denied
    Plug(HidAttributes{0x1234, 0x5678});  // 1: another device, also refused: not ours to name
    Plug();                               // 2: held by another program
    Plug();                               // 3: free
    sim.SetPermissionDenied(slots[0], true);
    sim.SetPermissionDenied(slots[1], true);
    sim.SetHeldElsewhere(slots[2], true, "hidtool (pid 42)");
    CDeviceHID hid(platform);

    EXPECT_EQ(hid.CountDevices(), 1) << "the search goes on past the refused ones";
    // TakeNewBlocked hands over the notes made since the last call; a path is noted again only
    // when its reason changes.
    auto blocked = hid.TakeNewBlocked();
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[0].path, "/sim/hidraw0");
    EXPECT_EQ(blocked[0].reason, HidBlock::PermissionDenied);
    EXPECT_EQ(blocked[0].Text(), "permission denied");
    EXPECT_EQ(blocked[1].path, "/sim/hidraw2");
    EXPECT_EQ(blocked[1].Text(), "in use by hidtool (pid 42)");

    // Further passes find the same: nothing new.
    EXPECT_EQ(hid.CountDevices(), 1);
    ASSERT_EQ(hid.Open(0), CDeviceHID::OPEN_OK);
    EXPECT_TRUE(hid.TakeNewBlocked().empty());

    // Survey lists each matching interface in platform order, openable or not: slots 0, 2 and 3
    // here.
    const auto survey = hid.Survey();
    ASSERT_EQ(survey.size(), 3u);
    EXPECT_FALSE(survey[0].openable);
    EXPECT_EQ(survey[0].failure.reason, HidBlock::PermissionDenied);
    EXPECT_FALSE(survey[1].openable);
    EXPECT_EQ(survey[1].failure.holder, "hidtool (pid 42)");
    EXPECT_FALSE(survey[2].openable) << "this object holds it; the survey's own open is refused";
    hid.CloseAfterLoss();

    // The same path with another reason is new.
    sim.SetPermissionDenied(slots[0], false);
    // Slot 0 moves from denied to held, with no holder text. The path is the same but the reason
    // is new, so it is noted again; slot 2's unchanged reason is not.
    sim.SetHeldElsewhere(slots[0], true);
    // The count is 1 again because CloseAfterLoss freed slot 3.
    EXPECT_EQ(hid.CountDevices(), 1);
    blocked = hid.TakeNewBlocked();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].path, "/sim/hidraw0");
    EXPECT_EQ(blocked[0].Text(), "in use by another program");
    EXPECT_EQ(platform.OpenHandles(), 0u);
}

// With a path set, the other matching device is neither counted nor opened.
TEST_F(DeviceHIDTest, OnlyPathRestrictsTheSearch) {
    auto first = Plug();
    auto second = Plug();
    CDeviceHID hid(platform);
    hid.SetOnlyPath("/sim/hidraw0");
    EXPECT_EQ(hid.CountDevices(), 1);
    ASSERT_EQ(hid.Open(0), CDeviceHID::OPEN_OK);
    ASSERT_EQ(hid.WriteOutputReport(CountingPacket()), CDeviceHID::REPORT_OK);
    EXPECT_EQ(first->Outputs().size(), 1u) << "the named interface, not the last one";
    EXPECT_TRUE(second->Outputs().empty());
    EXPECT_EQ(hid.OpenPath(), "/sim/hidraw0");
    hid.CloseAfterLoss();
    // A path that names no plugged interface leaves nothing to count or survey.
    hid.SetOnlyPath("/sim/hidraw7");
    EXPECT_EQ(hid.CountDevices(), 0);
    EXPECT_TRUE(hid.Survey().empty());
}

}  // namespace
