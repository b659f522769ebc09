#include "app/TerminationWatch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <QApplication>
#include <QWidget>
#include <array>
#include <atomic>

namespace kestro::app {

namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end while a watch is installed, -1 otherwise. Lock-free, so the handler
// may read it.
std::atomic<int> g_writeFd{-1};
std::array<struct sigaction, kSignals.size()> g_previous{};

// Async-signal-safe: one write of one byte, errno kept for the interrupted code.
extern "C" void OnTerminationSignal(int signalNumber) {
    const int savedErrno = errno;
    const int fd = g_writeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe already holds a wake-up; losing this byte loses nothing.
        (void)!::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

CTerminationWatch::CTerminationWatch() {
    static_assert(std::atomic<int>::is_always_lock_free);
    if (g_writeFd.load() >= 0) {
        return;  // another watch is installed
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    m_readFd = fds[0];
    m_writeFd = fds[1];
    m_notifier = std::make_unique<QSocketNotifier>(m_readFd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &CTerminationWatch::OnReadable);
    g_writeFd.store(m_writeFd);
    struct sigaction action {};
    action.sa_handler = &OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        // A signal ignored when the program started (nohup, a script's '&') stays ignored.
        ::sigaction(kSignals[i], nullptr, &g_previous[i]);
        if (g_previous[i].sa_handler != SIG_IGN) {
            ::sigaction(kSignals[i], &action, nullptr);
        }
    }
    m_bInstalled = true;
}

CTerminationWatch::~CTerminationWatch() {
    if (m_bInstalled) {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &g_previous[i], nullptr);
        }
        g_writeFd.store(-1);
    }
    m_notifier.reset();
    if (m_readFd >= 0) {
        ::close(m_readFd);
    }
    if (m_writeFd >= 0) {
        ::close(m_writeFd);
    }
}

void CTerminationWatch::OnReadable() {
    unsigned char bytes[16];
    int last = 0;
    for (;;) {
        const ssize_t n = ::read(m_readFd, bytes, sizeof bytes);
        if (n > 0) {
            last = bytes[n - 1];
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;  // empty (EAGAIN) or closed
    }
    if (last != 0) {
        emit Raised(last);
    }
}

void CTerminationWatch::CloseDialog(QWidget* dialog) {
    // The innermost modal window first. Closing one makes the next one below it the active
    // modal window; one that refuses to close stops the walk.
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (modal == dialog) {
            break;
        }
        modal->close();
        if (modal->isVisible()) {
            break;
        }
    }
    dialog->close();
}

}  // namespace kestro::app
