#pragma once
// Report lengths from a HID report descriptor, counted the way the HID class services count
// them: the byte length of the largest input report and of the largest output report, each
// with one byte in front for the report ID. That byte is counted also when the descriptor uses
// no report IDs (it then carries ID 0), so a device without IDs and 64-byte reports has length
// 65. A kind of report that the descriptor does not declare has length 0.

#include <cstddef>
#include <cstdint>

#include "link/HidPlatform.h"

namespace kestro {

// Walks the descriptor's items: short items of 0, 1, 2 or 4 data bytes, long items (prefix
// 0xFE) skipped by their size byte. Input and Output main items add Report Size x Report Count
// bits to the report of the current Report ID; Push and Pop save and restore the global state.
// A truncated item ends the walk; nothing is read past `length`. Lengths that would not fit
// 32 bits saturate at 0xFFFFFFFF.
HidReportLengths ParseReportDescriptor(const std::uint8_t* descriptor, std::size_t length);

}  // namespace kestro
