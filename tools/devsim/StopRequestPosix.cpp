/*
 * Blocks the stop signals so that every later thread inherits the mask and only sigwait takes
 * them; the folder question is answered by a write-and-search permission check.
 */
#include "devsim/StopRequest.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::devsim {

namespace {
sigset_t g_stopSignals;
}

void HoldStopRequests() {
    // Ctrl+C, SIGTERM and SIGHUP are taken by sigwait; every thread inherits the blocked set.
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    sigaddset(&g_stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
    // Ignored so that a send to a closed socket fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

std::string WaitForStopRequest() {
    int signalNumber = 0;
    while (sigwait(&g_stopSignals, &signalNumber) != 0) {
    }
    return strsignal(signalNumber);
}

void StopRequestDone() {}

bool FolderTakesNewFiles(const std::filesystem::path& folder, std::string& reason) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kestro::devsim
