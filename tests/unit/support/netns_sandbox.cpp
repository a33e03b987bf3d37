/*
 * Moves the process into a new network namespace and raises its loopback interface through ioctl,
 * adds loopback addresses by running ip, and turns address lists into dotted text.
 */
#include "tests/unit/support/netns_sandbox.h"

#include "platform/platform.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

bool enter_private_netns() {
    // Fails without the privilege to create namespaces.
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so setting IFF_UP keeps the others; a failed read skips the write.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

bool add_loopback_address(const char* address, int prefix) {
    // iproute2 acts on the namespace of the process that runs it: this one's.
    std::string command = "ip addr add " + std::string(address) + "/" + std::to_string(prefix) +
                          " dev lo 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

std::vector<std::string> dotted(const std::uint32_t* list, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        // Sixteen bytes hold the longest dotted address, fifteen characters plus the terminator.
        char text[16];
        platform::inet_to_text(list[i], text);
        out.emplace_back(text);
    }
    return out;
}
