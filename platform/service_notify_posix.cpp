// The service manager's notification protocol, spoken directly: one datagram of KEY=VALUE
// lines to the Unix socket named in $NOTIFY_SOCKET. That is all the gateway needs of the
// manager, and it keeps the gateway free of a library that would have to be present on
// every host and in the Windows build's place.
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

static_assert(sizeof(sockaddr_un) <= sizeof(ServiceManager::address));

int service_manager_open(ServiceManager* manager) {
    manager->handle = kInvalidSocket;
    manager->address_length = 0;
    const char* name = std::getenv("NOTIFY_SOCKET");
    // A path, or an abstract name written with a leading '@'; other kinds are not spoken.
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) return -1;
    std::size_t length = std::strlen(name);
    sockaddr_un address{};
    if (length < 2 || length >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    manager->handle = fd;
    std::memcpy(manager->address, &address, sizeof address);
    // An abstract name is exactly its bytes: no terminator counts.
    manager->address_length =
        static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    return 0;
}

void service_manager_close(ServiceManager* manager) {
    if (manager->handle != kInvalidSocket) ::close(manager->handle);
    manager->handle = kInvalidSocket;
}

void service_manager_send(const ServiceManager* manager, const char* text) {
    if (manager->handle == kInvalidSocket) return;
    ::sendto(manager->handle, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(manager->address),
             static_cast<socklen_t>(manager->address_length));
}

std::uint64_t service_watchdog_ms() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr || *usec == '\0') return 0;
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
        char* end = nullptr;
        long named = std::strtol(pid, &end, 10);
        if (*end != '\0' || named != static_cast<long>(::getpid())) return 0;
    }
    char* end = nullptr;
    unsigned long long value = std::strtoull(usec, &end, 10);
    if (*end != '\0') return 0;
    // Rounded up: a period under a millisecond is a watchdog too, and far too short.
    return (value + 999u) / 1000u;
}

void stop_requests_catch() {
    interrupt_catch();
}

}  // namespace platform
