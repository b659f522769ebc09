#include "cli/Interrupt.h"

#include <atomic>
#include <csignal>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestro::cli {

namespace {

// Lock-free, so a handler may set it; the command's thread reads it, whichever thread the
// signal interrupted.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

#ifdef _WIN32

constexpr int CONSOLE_EVENT_BASE = 1000;

BOOL WINAPI ConsoleHandler(DWORD event) {
    if (!OnConsoleEvent(event)) {
        return FALSE;
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this returns; the command ends in order first
        // (its finish command), and the end of main ends this thread with the process. Windows
        // allows about five seconds.
        ::Sleep(4500);
    }
    return TRUE;
}

#else

void OnSignal(int signal, siginfo_t* info, void*) {
    // The kernel raises SIGPIPE for the program's own write into a closed pipe as if the
    // program had sent it to itself; that write then fails with EPIPE, which is all it means.
    if (signal == SIGPIPE && info != nullptr && info->si_code == SI_USER &&
        info->si_pid == ::getpid()) {
        return;
    }
    int expected = 0;
    g_signal.compare_exchange_strong(expected, signal);
}

// Installs OnSignal for `signal` unless the signal was ignored when the program started.
void Catch(int signal) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: a wait in a system call ends at once
    ::sigaction(signal, &action, nullptr);
}

#endif

}  // namespace

#ifdef _WIN32
bool OnConsoleEvent(unsigned long event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            int expected = 0;
            g_signal.compare_exchange_strong(expected,
                                             CONSOLE_EVENT_BASE + static_cast<int>(event));
            return true;
        }
        default:
            return false;
    }
}
#endif

void InstallInterruptHandlers() {
#ifdef _WIN32
    // A console handler stays installed and takes every event; the C runtime's SIGINT would be
    // reset to its default before the handler ran, so a second Ctrl+C would kill the job.
    ::SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
    std::signal(SIGTERM, [](int) { g_signal.store(SIGTERM); });
#else
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        Catch(signal);
    }
#endif
}

bool Interrupted() {
    return g_signal.load() != 0;
}

int InterruptSignal() {
    return g_signal.load();
}

}  // namespace kestro::cli
