#pragma once
// The port of the socket link to the bridge: its fixed port, or the one KESTRO_TEST_BRIDGE_PORT
// names, so that tests can run the dialog against an emulator on another port.

#include <cstdint>
#include <string>

namespace kestro::win32 {

inline constexpr const char* TEST_BRIDGE_PORT_VARIABLE = "KESTRO_TEST_BRIDGE_PORT";

struct BridgePortChoice {
    bool ok = true;
    std::uint16_t port = 0;
    std::string error;  // UTF-8, when !ok
};

// `testPortValue`: the variable's value, null when it is not set. Only 1 to 5 digits without a
// leading zero naming a port from 1 to 65535 are taken.
BridgePortChoice ChooseBridgePort(const char* testPortValue);

}  // namespace kestro::win32
