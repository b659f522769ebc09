#include "app/KestroApp.h"

#include "app/KestroDlg.h"
#include "app/TerminationWatch.h"

namespace kestro::app {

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
