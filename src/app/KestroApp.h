#pragma once
// The application object: it runs the main dialog modally and ends the program when the
// dialog closes.

#include <QApplication>

namespace kestro::app {

class CKestroApp : public QApplication {
    Q_OBJECT
public:
    CKestroApp(int& argc, char** argv);

    // Runs the dialog; false: the program ends when it returns.
    bool InitInstance();
};

}  // namespace kestro::app
