#pragma once
// The two texts by which a device is shown to the user: the model name with its hardware
// version, chosen by device type and hardware code, and the boot-loader or application
// version. The dialog's CMDevice and kestro-cli both show these.

#include <cstdint>
#include <string>

namespace kestro {

// The model name of a device type and hardware code, as "Haldor V2.0.x"; empty for a pair
// the family does not know.
std::string ModelName(std::uint16_t deviceType, std::uint16_t hwCode);

// "BOOT:V<major>.<minor, two digits at least>" for the boot loader, else
// "APP:V<major>.<minor>.<patch>" with minor and patch two digits at least: "APP:V1.02.03",
// "BOOT:V1.05", "APP:V1.100.03".
std::string VersionText(bool boot, std::uint8_t major, std::uint8_t minor, std::uint8_t patch);

}  // namespace kestro
