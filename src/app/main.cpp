#include <cstdio>
#include <cstdlib>

#include "app/KestroApp.h"

int main(int argc, char** argv) {
    const kestro::app::BridgePortChoice bridge =
        kestro::app::ChooseBridgePort(std::getenv(kestro::app::TEST_BRIDGE_PORT_VARIABLE));
    if (!bridge.ok) {
        std::fprintf(stderr, "kestro: %s\n", bridge.error.toLocal8Bit().constData());
        return 2;
    }
    kestro::app::CKestroApp app(argc, argv, bridge.port);
    (void)app.InitInstance();
    return 0;
}
