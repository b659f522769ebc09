/*
 * Turns the test variable's value into the bridge port. With no value, the link's server port
 * stands. Otherwise a strict decimal check gives either the port or an error text that quotes the
 * value.
 */
#include "dialoglogic/BridgePort.h"

#include <cstring>

#include "link/DeviceLinkSocket.h"

namespace kestro::dialog {

BridgePortChoice ChooseBridgePort(const char* testPortValue) {
    BridgePortChoice choice;
    choice.port = CDeviceLinkSocket::SERVER_PORT;
    if (testPortValue == nullptr) {
        return choice;
    }
    const std::size_t length = std::strlen(testPortValue);
    // Five digits at most keep the value at or below 99999, so the loop cannot overflow. A leading
    // '0' refuses both "0" and "08080".
    bool digits = length >= 1 && length <= 5 && testPortValue[0] != '0';
    unsigned long value = 0;
    for (std::size_t i = 0; digits && i < length; ++i) {
        const char ch = testPortValue[i];
        digits = ch >= '0' && ch <= '9';
        // For "70000" the loop ends with 70000, which the range check below refuses.
        value = value * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (!digits || value < 1 || value > 65535) {
        choice.ok = false;
        choice.error = std::string(TEST_BRIDGE_PORT_VARIABLE) +
                       " must be a port number from 1 to 65535, not \"" + testPortValue + "\"";
        return choice;
    }
    choice.port = static_cast<std::uint16_t>(value);
    return choice;
}

}  // namespace kestro::dialog
