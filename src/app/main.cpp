/*
 * Reads the test bridge port from the environment and exits with code 2 and a message when the
 * value is refused; otherwise it runs CKestroApp's InitInstance and exits with 0, whatever
 * InitInstance returns.
 */
#include <cstdio>
#include <cstdlib>

#include "app/KestroApp.h"
#include "dialoglogic/BridgePort.h"

int main(int argc, char** argv) {
    const kestro::dialog::BridgePortChoice bridge =
        kestro::dialog::ChooseBridgePort(std::getenv(kestro::dialog::TEST_BRIDGE_PORT_VARIABLE));
    if (!bridge.ok) {
        std::fprintf(stderr, "kestro: %s\n", bridge.error.c_str());
        return 2;
    }
    kestro::app::CKestroApp app(argc, argv, bridge.port);
    (void)app.InitInstance();
    return 0;
}
