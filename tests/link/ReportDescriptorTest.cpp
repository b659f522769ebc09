#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/ReportDescriptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The hand-held's own kind of descriptor: vendor page, report 1 (poll, 2 bytes in), report 3
// (reply, 34 bytes in), report 2 (request, 35 bytes out).
const Bytes kVendorWithIds = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x85, 0x01,        //   Report ID (1)
    0x09, 0x02,        //   Usage (2)
    0x95, 0x02,        //   Report Count (2)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x85, 0x03,        //   Report ID (3)
    0x09, 0x03,        //   Usage (3)
    0x95, 0x22,        //   Report Count (34)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x85, 0x02,        //   Report ID (2)
    0x09, 0x04,        //   Usage (4)
    0x95, 0x23,        //   Report Count (35)
    0x91, 0x02,        //   Output (Data, Var, Abs)
    0xC0,              // End Collection
};

// The boot keyboard of the HID class definition: no report IDs; 8 bytes in (modifier bits,
// reserved byte, six key codes), 1 byte out (5 LED bits and 3 padding bits).
const Bytes kBootKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

// A mouse (report 1: 3 buttons + 5 padding bits, X, Y, wheel) with a consumer control
// (report 2: one 16-bit usage), 2-byte data items included. No output report.
const Bytes kMouseAndConsumer = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08,
    0x95, 0x03, 0x81, 0x06, 0xC0, 0xC0, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x15, 0x00,
    0x26, 0xFF, 0x03, 0x19, 0x00, 0x2A, 0xFF, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0,
};

// Push saves report ID 1 with size 8 x count 4; report 2 gets 16 x 10 bits; Pop restores, so
// the last Input item adds 4 bytes to report 1, not 20 bytes to report 2.
const Bytes kPushPop = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x85, 0x01, 0x75, 0x08, 0x95, 0x04,  // Report ID 1, Size 8, Count 4
    0xA4,                                // Push
    0x85, 0x02, 0x75, 0x10, 0x95, 0x0A,  // Report ID 2, Size 16, Count 10
    0x81, 0x02,                          // Input: report 2, 20 bytes
    0xB4,                                // Pop
    0x81, 0x02,                          // Input: report 1, 4 bytes
    0x91, 0x02,                          // Output: report 1, 4 bytes
    0xB4,                                // Pop on an empty stack: ignored
    0xC0,
};

// A long item whose data would read as "Report Count 64, Input" if it were not skipped whole.
const Bytes kLongItem = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95,
    0x03, 0xFE, 0x04, 0x10, 0x95, 0x40, 0x81, 0x02,  // long item: size 4, tag 0x10, 4 data bytes
    0x81, 0x02,                                      // Input: 3 bytes
    0xC0,
};

// 4-byte items: Report Size and Report Count of 0xFFFFFFFF; the length saturates.
const Bytes kHuge = {
    0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02,
};

struct DescriptorCase {
    std::string name;
    Bytes descriptor;
    std::uint32_t input;
    std::uint32_t output;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportDescriptorLengths : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ReportDescriptorLengths, LargestReportPlusTheReportIdByte) {
    const DescriptorCase& c = GetParam();
    // An exact-size heap copy, so that an over-read shows under AddressSanitizer.
    auto copy = std::make_unique<std::uint8_t[]>(c.descriptor.size());
    std::copy(c.descriptor.begin(), c.descriptor.end(), copy.get());
    const kestro::HidReportLengths lengths =
        kestro::ParseReportDescriptor(copy.get(), c.descriptor.size());
    EXPECT_EQ(lengths.input, c.input);
    EXPECT_EQ(lengths.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReportDescriptorLengths,
    ::testing::Values(DescriptorCase{"VendorWithReportIds", kVendorWithIds, 35, 36},
                      DescriptorCase{"BootKeyboardWithoutIds", kBootKeyboard, 9, 2},
                      DescriptorCase{"MouseAndConsumerNoOutput", kMouseAndConsumer, 5, 0},
                      DescriptorCase{"PushAndPop", kPushPop, 21, 5},
                      DescriptorCase{"LongItemSkipped", kLongItem, 4, 0},
                      DescriptorCase{"SaturatingSizes", kHuge, 0xFFFFFFFFu, 0},
                      DescriptorCase{"Empty", {}, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(ReportDescriptorTruncated, EveryPrefixParsesWithoutOverRead) {
    for (const Bytes* d :
         {&kVendorWithIds, &kBootKeyboard, &kMouseAndConsumer, &kPushPop, &kLongItem, &kHuge}) {
        std::uint32_t lastInput = 0;
        for (std::size_t n = 0; n <= d->size(); ++n) {
            auto copy = std::make_unique<std::uint8_t[]>(n == 0 ? 1 : n);
            std::copy(d->begin(), d->begin() + static_cast<std::ptrdiff_t>(n), copy.get());
            const kestro::HidReportLengths lengths = kestro::ParseReportDescriptor(copy.get(), n);
            // A longer prefix never declares less than a shorter one.
            EXPECT_GE(lengths.input, lastInput) << "prefix " << n;
            lastInput = lengths.input;
        }
    }
}

TEST(ReportDescriptorTruncated, CutItemsAreIgnored) {
    // Cut inside "Report Count (34)" of report 3: only report 1 is complete.
    const Bytes cutInItem(kVendorWithIds.begin(), kVendorWithIds.begin() + 27);
    auto lengths = kestro::ParseReportDescriptor(cutInItem.data(), cutInItem.size());
    EXPECT_EQ(lengths.input, 3u);
    EXPECT_EQ(lengths.output, 0u);

    // A long item whose declared data runs past the end ends the walk.
    const Bytes cutLong = {0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xFE, 0x10, 0x00, 0x81};
    lengths = kestro::ParseReportDescriptor(cutLong.data(), cutLong.size());
    EXPECT_EQ(lengths.input, 3u);

    // A 4-byte item with only two data bytes present.
    const Bytes cutShort = {0x75, 0x08, 0x97, 0x05, 0x00};
    lengths = kestro::ParseReportDescriptor(cutShort.data(), cutShort.size());
    EXPECT_EQ(lengths.input, 0u);

    EXPECT_EQ(kestro::ParseReportDescriptor(nullptr, 10).input, 0u);
}

}  // namespace
