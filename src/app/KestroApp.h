#pragma once
// The application object: it runs the main dialog modally and ends the program when the
// dialog closes.

#include <QApplication>
#include <QString>
#include <cstdint>

namespace kestro::app {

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
