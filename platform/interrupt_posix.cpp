// Ctrl-C and SIGTERM for the command-line tools (POSIX).
#include <signal.h>

#include <csignal>

#include "platform/platform.h"

namespace platform {
namespace {

volatile std::sig_atomic_t g_received = 0;

extern "C" void on_interrupt(int number) {
    if (g_received == 0) g_received = number;
}

void catch_one(int number) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in progress returns with EINTR, so the tool notices at once
    // instead of after its time-out. SA_RESETHAND: a second signal ends the process, for a
    // user who does not want to wait for the tidying up.
    action.sa_flags = SA_RESETHAND;
    sigaction(number, &action, nullptr);
}

}  // namespace

void interrupt_catch() {
    catch_one(SIGINT);
    catch_one(SIGTERM);
}

int interrupt_received() {
    return g_received;
}

}  // namespace platform
