#include "app/KestroApp.h"

#include <cstring>

#include "app/KestroDlg.h"
#include "app/TerminationWatch.h"

namespace kestro::app {

BridgePortChoice ChooseBridgePort(const char* testPortValue) {
    BridgePortChoice choice;
    choice.port = CDeviceLinkSocket::SERVER_PORT;
    if (testPortValue == nullptr) {
        return choice;
    }
    const std::size_t length = std::strlen(testPortValue);
    bool digits = length >= 1 && length <= 5 && testPortValue[0] != '0';
    unsigned long value = 0;
    for (std::size_t i = 0; digits && i < length; ++i) {
        const char ch = testPortValue[i];
        digits = ch >= '0' && ch <= '9';
        value = value * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (!digits || value < 1 || value > 65535) {
        choice.ok = false;
        choice.error = QStringLiteral("%1 must be a port number from 1 to 65535, not \"%2\"")
                           .arg(QString::fromLatin1(TEST_BRIDGE_PORT_VARIABLE),
                                QString::fromLocal8Bit(testPortValue));
        return choice;
    }
    choice.port = static_cast<std::uint16_t>(value);
    return choice;
}

CKestroApp::CKestroApp(int& argc, char** argv, std::uint16_t bridgePort)
    : QApplication(argc, argv), m_bridgePort(bridgePort) {
    // Desktops match the window to the installed desktop entry (and so to its icon) by this.
    setDesktopFileName(QStringLiteral(KESTRO_APP_ID));
}

bool CKestroApp::InitInstance() {
    // The per-user settings key of the framework; the program stores nothing under it.
    setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));
    // Before the dialog, so that a signal from its first moment on closes it; after it, so
    // that the close itself is not cut short by a second signal.
    CTerminationWatch watch;
    CKestroDlg::Seams seams;
    seams.socketPort = m_bridgePort;
    CKestroDlg dlg(seams);
    connect(&watch, &CTerminationWatch::Raised, &dlg,
            [&dlg](int) { CTerminationWatch::CloseDialog(&dlg); });
    (void)dlg.DoModal();
    return false;
}

}  // namespace kestro::app
