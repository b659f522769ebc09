/*
 * Widens each byte of a narrow text from ModelName or VersionText into the one shared m_szText
 * buffer. Each getter overwrites the last result, so callers copy a text before asking for the
 * next.
 */
#include "dialoglogic/MDevice.h"

#include <string>

#include "device/ModelNames.h"

namespace kestro::dialog {

void CMDevice::SetText(const char* ascii) {
    std::size_t i = 0;
    // Stops one unit short of 256 so the terminating zero always fits; longer texts are cut.
    for (; ascii[i] != '\0' && i + 1 < sizeof m_szText / sizeof m_szText[0]; ++i) {
        m_szText[i] = static_cast<char16_t>(static_cast<unsigned char>(ascii[i]));
    }
    m_szText[i] = u'\0';
}

const char16_t* CMDevice::GetModelName() {
    SetText(ModelName(m_deviceType, m_hwCode).c_str());
    return m_szText;
}

const char16_t* CMDevice::GetVersionText() {
    m_szText[0] = u'\0';
    SetText(VersionText(m_bBoot != 0, m_verMajor, m_verMinor, m_verPatch).c_str());
    return m_szText;
}

}  // namespace kestro::dialog
