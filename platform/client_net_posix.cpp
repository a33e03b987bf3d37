// What the client's device side asks of the system (POSIX): a datagram's destination
// (IP_PKTINFO's control message), a socket's local address, the host's name.
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/socket_native.h"

namespace platform {

int socket_want_destination(sock_t handle) {
    const int one = 1;
    return ::setsockopt(handle, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0 ? 0 : -1;
}

int socket_recvfrom_to(sock_t handle, void* buffer, int space, SockAddrIn* from,
                       std::uint32_t* to_net, bool* truncated) {
    sockaddr_in addr{};
    iovec vector{buffer, static_cast<std::size_t>(space)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &addr;
    message.msg_namelen = sizeof addr;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    *to_net = 0;
    *truncated = false;
    // MSG_TRUNC: the result is the datagram's real size, as socket_recvfrom reports it.
    const ssize_t n = ::recvmsg(handle, &message, MSG_TRUNC);
    if (n < 0) return -1;
    if (from != nullptr) native::from_native(addr, from);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // ipi_addr is the header's destination (a broadcast address for a broadcast);
            // ipi_spec_dst would be the local address that took it.
            *to_net = info.ipi_addr.s_addr;
        }
    }
    if (n > space || (message.msg_flags & MSG_TRUNC) != 0) {
        *truncated = true;
        return space;
    }
    return static_cast<int>(n);
}

}  // namespace platform
