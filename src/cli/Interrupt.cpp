#include "cli/Interrupt.h"

#include <atomic>
#include <csignal>

namespace kestro::cli {

namespace {

// Lock-free, so the handler may set it; the command's thread reads it, whichever thread the
// signal interrupted.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int) {
    g_interrupted.store(1);
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
    return g_interrupted.load() != 0;
}

}  // namespace kestro::cli
