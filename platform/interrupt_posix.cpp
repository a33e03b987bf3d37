// Ctrl-C and SIGTERM for the command-line tools (POSIX).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/interrupt_native.h"

namespace platform {
namespace {

// A pipe whose read end turns readable with the first signal. A wait that watches it ends
// even when the signal came just before the wait began, which a wait that relies on EINTR
// alone would sleep through.
int g_wake[2] = {-1, -1};

extern "C" void on_interrupt(int number) {
    const int saved = errno;
    native::interrupt_note(number);
    if (g_wake[1] >= 0) {
        const char byte = 1;
        // Full or not, the pipe is readable; nothing more is needed.
        [[maybe_unused]] const ssize_t written = ::write(g_wake[1], &byte, 1);
    }
    errno = saved;
}

void catch_one(int number) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in progress returns with EINTR, so the tool notices at once
    // instead of after its time-out. SA_RESETHAND: a second signal ends the process, for a
    // user who does not want to wait for the tidying up.
    action.sa_flags = SA_RESETHAND;
    // This replaces an inherited SIG_IGN too: a job started in the background (a shell's
    // '&', nohup, a CI runner) begins with SIGINT ignored, and must still end on it.
    sigaction(number, &action, nullptr);
}

}  // namespace

sock_t native::interrupt_make_wake() {
    if (::pipe(g_wake) != 0) return kInvalidSocket;
    for (int fd : g_wake) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            ::close(g_wake[0]);
            ::close(g_wake[1]);
            g_wake[0] = g_wake[1] = -1;
            return kInvalidSocket;
        }
    }
    return g_wake[0];
}

void native::interrupt_install() {
    catch_one(SIGINT);
    catch_one(SIGTERM);
}

}  // namespace platform
