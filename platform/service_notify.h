// Notifications to the service manager that started the gateway: readiness, a status
// line, and the watchdog's keep-alive. The manager names its socket in $NOTIFY_SOCKET and
// takes datagrams of KEY=VALUE lines there; without that variable (started by hand, by the
// tray, on Windows) there is no manager and nothing is sent.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

struct ServiceManager {
    sock_t handle;  // a datagram socket, or kInvalidSocket: no manager
    // The manager's address as the system takes it (a sockaddr_un and its length).
    alignas(8) unsigned char address[112];
    unsigned address_length;
};

// Finds the manager's socket. 0 when there is one, -1 when not (nothing to send to).
int service_manager_open(ServiceManager* manager);
void service_manager_close(ServiceManager* manager);
// Sends one notification ("READY=1", "WATCHDOG=1", "STATUS=..."), never waiting; a
// notification the manager's socket cannot take now is lost, as the protocol allows.
void service_manager_send(const ServiceManager* manager, const char* text);
// The watchdog's period in milliseconds ($WATCHDOG_USEC, for this process when
// $WATCHDOG_PID names one), or 0 when the manager keeps no watchdog.
std::uint64_t service_watchdog_ms();

// Makes the requests to stop that a service manager and a console send (SIGTERM, SIGINT)
// reach the gateway's loop as interrupt_received() instead of ending the process at once,
// so that it can take its status channel away first. On Windows nothing changes: Ctrl-C
// ends the process as before, and the port file it leaves is checked by its readers.
void stop_requests_catch();

}  // namespace platform
