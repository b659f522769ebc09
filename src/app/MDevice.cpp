/*
 * Turns a device's type, hardware code and version fields into display text, held in the single
 * buffer m_szText. GetModelName and GetVersionText both overwrite that buffer and return it, so a
 * returned pointer holds its text only until the next call.
 */
#include "app/MDevice.h"

#include <cstdio>

namespace kestro::app {

namespace {

struct ModelEntry {
    std::uint16_t deviceType;
    std::uint16_t hwCode;
    const char* name;
};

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

void CMDevice::SetText(const char* ascii) {
    std::size_t i = 0;
    // The loop stops one slot before the end, so the terminator always fits. Each byte widens to
    // the same code value.
    for (; ascii[i] != '\0' && i + 1 < sizeof m_szText / sizeof m_szText[0]; ++i) {
        m_szText[i] = static_cast<char16_t>(static_cast<unsigned char>(ascii[i]));
    }
    m_szText[i] = u'\0';
}

const char16_t* CMDevice::GetModelName() {
    // A type and code pair that is not in the table yields an empty string.
    const char* name = "";
    for (const ModelEntry& e : kModels) {
        if (e.deviceType == m_deviceType && e.hwCode == m_hwCode) {
            name = e.name;
            break;
        }
    }
    SetText(name);
    return m_szText;
}

const char16_t* CMDevice::GetVersionText() {
    m_szText[0] = u'\0';
    char buf[64];
    if (m_bBoot != 0) {
        // For example, a boot version of 1.5 prints as "BOOT:V1.05".
        std::snprintf(buf, sizeof buf, "BOOT:V%u.%02u", static_cast<unsigned>(m_verMajor),
                      static_cast<unsigned>(m_verMinor));
    } else {
        std::snprintf(buf, sizeof buf, "APP:V%u.%02u.%02u", static_cast<unsigned>(m_verMajor),
                      static_cast<unsigned>(m_verMinor), static_cast<unsigned>(m_verPatch));
    }
    SetText(buf);
    return m_szText;
}

}  // namespace kestro::app
