// The system's own socket headers and the few conversions both implementations share.
// Included only by the files of this folder.
#pragma once

#include "platform/platform.h"

#if defined(_WIN32)
// winsock2.h must come before windows.h (which would otherwise pull in the old winsock.h).
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform::native {

sockaddr_in to_native(const SockAddrIn& in);
// The system's record of an address (network order) and a port (host order).
sockaddr_in ipv4_address(std::uint32_t addr_net, std::uint16_t port_host);
void from_native(const sockaddr_in& in, SockAddrIn* out);
// Both ends of a connected IPv4 socket; false when the system cannot tell or either end is
// not IPv4.
bool connection_ends(sock_t handle, sockaddr_in* local, sockaddr_in* remote);
// The IPv4 addresses of a resolver entry, up to max; -1 for no entry or another family.
int copy_addresses(const hostent* entry, std::uint32_t* out_net, int max);

}  // namespace platform::native
