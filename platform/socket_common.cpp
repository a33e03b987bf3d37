// What the POSIX and the Windows implementation share: address records, binding, listening,
// the resolver's answer, address text and socket options have the same shape on both.
#include <cstring>

#include "platform/socket_native.h"

namespace platform {

namespace native {

// SockAddrIn already holds port and address in network order, so both are copied unconverted.
// ipv4_address, by contrast, converts a host-order port.
sockaddr_in to_native(const SockAddrIn& in) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = in.port;
    out.sin_addr.s_addr = in.addr;
    return out;
}

sockaddr_in ipv4_address(std::uint32_t addr_net, std::uint16_t port_host) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port_host);
    out.sin_addr.s_addr = addr_net;
    return out;
}

void from_native(const sockaddr_in& in, SockAddrIn* out) {
    std::memset(out, 0, sizeof *out);
    out->family = kAfInet;
    out->port = in.sin_port;
    out->addr = in.sin_addr.s_addr;
}

// True only when getsockname and getpeername both succeed and both report AF_INET. An unconnected
// or IPv6 socket gives false.
bool connection_ends(sock_t handle, sockaddr_in* local, sockaddr_in* remote) {
    socklen_t length = sizeof *local;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(local), &length) != 0 ||
        local->sin_family != AF_INET) {
        return false;
    }
    length = sizeof *remote;
    return ::getpeername(handle, reinterpret_cast<sockaddr*>(remote), &length) == 0 &&
           remote->sin_family == AF_INET;
}

// Only four-byte IPv4 entries are copied. Copying stops at the list's null pointer or after max
// addresses. For example, five addresses with max 3 give the first three, and max 0 gives 0.
int copy_addresses(const hostent* entry, std::uint32_t* out_net, int max) {
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4) return -1;
    int n = 0;
    for (char** p = entry->h_addr_list; *p != nullptr && n < max; ++p) {
        std::memcpy(&out_net[n++], *p, 4);
    }
    return n;
}

}  // namespace native

using native::copy_addresses;

int bind_socket(sock_t handle, std::uint32_t addr_net, std::uint16_t port_host) {
    sockaddr_in addr = native::ipv4_address(addr_net, port_host);
    return ::bind(handle, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int socket_listen(sock_t handle, int backlog) {
    return ::listen(handle, backlog);
}

// After binding to port 0, this is the port the system chose, in host order. The result is -1 when
// getsockname fails.
int socket_local_port(sock_t handle) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;  // ws2tcpip.h declares socklen_t (an int) too
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return -1;
    return ntohs(addr.sin_port);
}

int host_addresses(const char* name, std::uint32_t* out_net, int max) {
    return copy_addresses(::gethostbyname(name), out_net, max);
}

// The result is in network order. Text that inet_addr cannot read gives INADDR_NONE, which is also
// the value of 255.255.255.255.
std::uint32_t inet_from_text(const char* text) {
    return ::inet_addr(text);
}

// inet_ntoa returns a shared static buffer, so its text is copied out at once. The longest dotted
// quad is 15 characters and fits with its terminator.
void inet_to_text(std::uint32_t addr_net, char out[16]) {
    in_addr addr{};
    addr.s_addr = addr_net;
    std::strncpy(out, ::inet_ntoa(addr), 15);
    out[15] = '\0';
}

// Every option is turned on (value 1). NoDelay is the only one set at the TCP level; the rest are
// set at SOL_SOCKET.
int socket_set_option(sock_t handle, SockOption option) {
    int one = 1;
    int level = SOL_SOCKET;
    int name = SO_KEEPALIVE;
    switch (option) {
        case SockOption::KeepAlive:
            name = SO_KEEPALIVE;
            break;
        case SockOption::ReuseAddr:
            name = SO_REUSEADDR;
            break;
        case SockOption::Broadcast:
            name = SO_BROADCAST;
            break;
        case SockOption::NoDelay:
            level = IPPROTO_TCP;
            name = TCP_NODELAY;
            break;
    }
    // Windows takes the value as char*, POSIX as void*: the cast suits both.
    return ::setsockopt(handle, level, name, reinterpret_cast<const char*>(&one), sizeof one);
}

// The address a socket is bound to (network order), or 0 when it has none or is not IPv4.
std::uint32_t socket_local_address(sock_t handle) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        addr.sin_family != AF_INET) {
        return 0;
    }
    return addr.sin_addr.s_addr;
}

// The last byte is forced to '\0' so that a name filling the buffer is still terminated. On
// failure the result is an empty string, and size 0 writes nothing.
void host_name(char* out, std::size_t size) {
    if (size == 0) return;
    if (::gethostname(out, static_cast<int>(size)) != 0) out[0] = '\0';
    out[size - 1] = '\0';
}

}  // namespace platform
