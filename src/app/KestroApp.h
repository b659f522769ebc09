#pragma once
// The application object: it runs the main dialog modally and ends the program when the
// dialog closes.

#include <QApplication>
#include <QString>
#include <cstdint>

namespace kestro::app {

// The port of the local device bridge. Users always get 8987. Tests point the program at an
// emulated device on a port of its own through the environment variable
// KESTRO_TEST_BRIDGE_PORT: a decimal number from 1 to 65535, digits only, no leading zero.
// Any other value is refused with a message, so a typing error never sends the program to a
// port nobody meant.
struct BridgePortChoice {
    bool ok = true;
    std::uint16_t port = 0;
    QString error;  // when not ok
};
BridgePortChoice ChooseBridgePort(const char* testPortValue);
inline constexpr const char* TEST_BRIDGE_PORT_VARIABLE = "KESTRO_TEST_BRIDGE_PORT";

class CKestroApp : public QApplication {
    Q_OBJECT
public:
    CKestroApp(int& argc, char** argv, std::uint16_t bridgePort);

    // Runs the dialog; false: the program ends when it returns. SIGTERM, SIGINT and SIGHUP
    // close the dialog as its close box does.
    bool InitInstance();

private:
    std::uint16_t m_bridgePort;
};

}  // namespace kestro::app
