#pragma once
// SIGTERM, SIGINT and SIGHUP (a desktop session ending, Ctrl+C in the terminal that started
// the program) as an event of the user-interface thread. The handler only writes the signal's
// number into a pipe; a socket notifier reads it on the user-interface thread and raises
// Raised. The program answers by closing its dialog the way the window's close box does, so
// the worker, the controller and their threads end as they do on any close.

#include <QObject>
#include <QSocketNotifier>
#include <memory>

class QWidget;

namespace kestro::app {

class CTerminationWatch : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; the previous ones come back with the destructor. One watch at a
    // time: a second one installs nothing and reports it through IsInstalled.
    CTerminationWatch();
    ~CTerminationWatch() override;
    CTerminationWatch(const CTerminationWatch&) = delete;
    CTerminationWatch& operator=(const CTerminationWatch&) = delete;

    bool IsInstalled() const { return m_bInstalled; }

    // Closes every modal window that lies over `dialog` (a file dialog, a message box), then
    // `dialog`, each as its close box does.
    static void CloseDialog(QWidget* dialog);

signals:
    void Raised(int signalNumber);

private:
    void OnReadable();

    bool m_bInstalled = false;
    int m_readFd = -1;
    int m_writeFd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace kestro::app
