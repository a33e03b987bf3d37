// Ctrl-C, Ctrl-Break and a closed console for the command-line tools (Windows).
#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace platform {
namespace {

std::atomic<int> g_received{0};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    int expected = 0;
    if (!g_received.compare_exchange_strong(expected, interrupt ? 2 : 15)) {
        // The second request: let the system end the process.
        return FALSE;
    }
    if (!interrupt) {
        // A closed console ends the process as soon as this returns; the few seconds the
        // system grants are the only time the main thread has to tidy up.
        Sleep(4000);
    }
    return TRUE;
}

}  // namespace

void interrupt_catch() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int interrupt_received() {
    return g_received.load();
}

}  // namespace platform
