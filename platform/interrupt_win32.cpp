// Ctrl-C, Ctrl-Break and a closed console for the command-line tools (Windows).
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/interrupt_native.h"

namespace platform {
namespace {

// A loopback datagram socket that the handler sends one byte to itself: select takes only
// sockets, and this one turns readable when the request comes, so a wait that watches it
// ends at once instead of running to its time-out.
SOCKET g_wake = INVALID_SOCKET;
sockaddr_in g_wake_address{};

SOCKET make_wake_socket() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return INVALID_SOCKET;
    SOCKET handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(handle);
        return INVALID_SOCKET;
    }
    g_wake_address = address;
    return handle;
}

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (!native::interrupt_note(interrupt ? 2 : 15)) {
        // The second request: let the system end the process.
        return FALSE;
    }
    if (g_wake != INVALID_SOCKET) {
        const char byte = 1;
        sendto(g_wake, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&g_wake_address),
               sizeof g_wake_address);
    }
    if (!interrupt) {
        // A closed console ends the process as soon as this returns; the few seconds the
        // system grants are the only time the main thread has to tidy up.
        Sleep(4000);
    }
    return TRUE;
}

}  // namespace

sock_t native::interrupt_make_wake() {
    g_wake = make_wake_socket();
    return g_wake == INVALID_SOCKET ? kInvalidSocket : static_cast<sock_t>(g_wake);
}

void native::interrupt_install() {
    // A process started in a new process group inherits Ctrl-C switched off; this turns it
    // back on, as the handler below is what decides.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace platform
