#pragma once
// Turns the device information into the two texts the dialog shows: the model name with its
// hardware version, and the boot-loader or application version.

#include <cstdint>

namespace kestro::dialog {

class CMDevice {
public:
    CMDevice() = default;
    virtual ~CMDevice() = default;

    // Both write into m_szText and return it; copy the first result before asking the other.
    const char16_t* GetModelName();
    const char16_t* GetVersionText();

    char16_t m_szText[256] = {};
    std::uint16_t m_deviceType = 0;
    std::uint16_t m_hwCode = 0;
    std::uint32_t m_bBoot = 0;
    std::uint8_t m_verMajor = 0;
    std::uint8_t m_verMinor = 0;
    std::uint8_t m_verPatch = 0;

private:
    void SetText(const char* ascii);
};

}  // namespace kestro::dialog
