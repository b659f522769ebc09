#pragma once
// The emulated hand-held and the settings the kernel test programs write into it.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "devsim/DeviceModel.h"

namespace kestro::ktest {

// The emulated hand-held without its pauses: the tests here are about the kernel's HID path.
inline devsim::DeviceOptions NoDevicePauses() {
    devsim::DeviceOptions options;
    options.chunkPauseMs = 0;
    options.eraseTime = 0;
    options.busyReads = 0;
    return options;
}

// The .elg record of an owner text (ASCII) and a font index without logos, written out by the
// test itself: magic DD CC BB AA, the font index, the text.
inline std::vector<std::uint8_t> ElgOf(const std::string& text, std::uint8_t fontIndex) {
    std::vector<std::uint8_t> elg(41780, 0);
    elg[0] = 0xDD;
    elg[1] = 0xCC;
    elg[2] = 0xBB;
    elg[3] = 0xAA;
    elg[4] = fontIndex;
    std::copy(text.begin(), text.end(), elg.begin() + 5);
    return elg;
}

}  // namespace kestro::ktest
