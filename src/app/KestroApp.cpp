#include "app/KestroApp.h"

#include "app/KestroDlg.h"

namespace kestro::app {

CKestroApp::CKestroApp(int& argc, char** argv) : QApplication(argc, argv) {
    // Desktops match the window to the installed desktop entry (and so to its icon) by this.
    setDesktopFileName(QStringLiteral(KESTRO_APP_ID));
}

bool CKestroApp::InitInstance() {
    // The per-user settings key of the framework; the program stores nothing under it.
    setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));
    CKestroDlg dlg;
    (void)dlg.DoModal();
    return false;
}

}  // namespace kestro::app
