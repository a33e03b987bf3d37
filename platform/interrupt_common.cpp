// What the POSIX and the Windows interrupt share: one catch per process, the first request
// kept, and the wake handle handed out.
#include <atomic>

#include "platform/interrupt_native.h"

namespace platform {
namespace {

// Set from a signal handler on POSIX: only a lock-free atomic may be touched there.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_received{0};
sock_t g_wake = kInvalidSocket;

}  // namespace

bool native::interrupt_note(int number) {
    int expected = 0;
    return g_received.compare_exchange_strong(expected, number);
}

void interrupt_catch() {
    // Once per process: tools call this wherever their waiting starts, and a repeated call
    // must neither leak a wake handle nor bring back a handler that a first request took
    // away.
    static bool caught = false;
    if (caught) return;
    caught = true;
    g_wake = native::interrupt_make_wake();
    native::interrupt_install();
}

int interrupt_received() {
    return g_received.load();
}

sock_t interrupt_handle() {
    return g_wake;
}

}  // namespace platform
