#pragma once
// The port of the socket link to the bridge. Users always get 8987. Tests point the dialog at an
// emulated device on a port of its own through the environment variable
// KESTRO_TEST_BRIDGE_PORT: a decimal number from 1 to 65535, digits only, no leading zero. Any
// other value is refused with a message, so a typing error never sends the program to a port
// nobody meant.

#include <cstdint>
#include <string>

namespace kestro::dialog {

inline constexpr const char* TEST_BRIDGE_PORT_VARIABLE = "KESTRO_TEST_BRIDGE_PORT";

struct BridgePortChoice {
    bool ok = true;
    std::uint16_t port = 0;
    std::string error;  // UTF-8, when !ok
};

// `testPortValue`: the variable's value, null when it is not set. Only 1 to 5 digits without a
// leading zero naming a port from 1 to 65535 are taken.
BridgePortChoice ChooseBridgePort(const char* testPortValue);

}  // namespace kestro::dialog
