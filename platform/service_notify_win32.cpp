// Windows has no such service manager: nothing is ever sent.
#include "platform/service_notify.h"

namespace platform {

int service_manager_open(ServiceManager* manager) {
    manager->handle = kInvalidSocket;
    manager->address_length = 0;
    return -1;
}

void service_manager_close(ServiceManager* manager) {
    manager->handle = kInvalidSocket;
}

void service_manager_send(const ServiceManager*, const char*) {}

std::uint64_t service_watchdog_ms() {
    return 0;
}

// A caught Ctrl-C would need a wake-up socket beside the gateway's own: left to the system.
void stop_requests_catch() {}

}  // namespace platform
