/*
 * Looks up a device's model name by linear search of a fixed table keyed on device type and
 * hardware code, and formats a boot-loader or application version as text; the two functions share
 * no state.
 */
#include "device/ModelNames.h"

#include <cstdio>

namespace kestro {

namespace {

struct ModelEntry {
    std::uint16_t deviceType;
    std::uint16_t hwCode;
    const char* name;
};

// A match needs both keys equal, so type 1 with code 3 finds no row.
constexpr ModelEntry kModels[] = {
    {1, 1, "Pellow V1 [Test Platform]"},
    {1, 2, "Vesk_Q V1"},
    {1, 4, "Aubrel V1.0"},
    {2, 1, "Corvane ECU V1.3.x"},
    {2, 2, "Corvane ECU V1.4.x"},
    {3, 2, "Haldor V2.0.x"},
    {4, 1, "Quillet V1.0.x"},
    {5, 1, "Brisel V1.0.x"},
    {6, 1, "Morrant V1.0.x"},
    {7, 1, "Navrel V1.0.x"},
    {64, 1, "Kelvane V1.x"},
};

}  // namespace

// Returns the first matching row's name, or an empty string when none matches.
std::string ModelName(std::uint16_t deviceType, std::uint16_t hwCode) {
    for (const ModelEntry& e : kModels) {
        if (e.deviceType == deviceType && e.hwCode == hwCode) {
            return e.name;
        }
    }
    return {};
}

std::string VersionText(bool boot, std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    // The longest text, "APP:V255.255.255", takes 16 characters, well inside 64.
    char buf[64];
    if (boot) {
        std::snprintf(buf, sizeof buf, "BOOT:V%u.%02u", static_cast<unsigned>(major),
                      static_cast<unsigned>(minor));
    } else {
        std::snprintf(buf, sizeof buf, "APP:V%u.%02u.%02u", static_cast<unsigned>(major),
                      static_cast<unsigned>(minor), static_cast<unsigned>(patch));
    }
    return buf;
}

}  // namespace kestro
