// What the client's device side asks of the system (Windows): a datagram's destination
// (IP_PKTINFO through WSARecvMsg, which Winsock hands out only as an extension function of
// the socket), a socket's local address, the host's name.
#include "platform/platform.h"
#include "platform/socket_native.h"

// After winsock2.h, which socket_native.h brings.
#include <mswsock.h>

#include <cstring>

namespace platform {
namespace {

LPFN_WSARECVMSG recv_message_function(SOCKET handle) {
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD size = 0;
    if (::WSAIoctl(handle, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function,
                   sizeof function, &size, nullptr, nullptr) != 0) {
        return nullptr;
    }
    return function;
}

}  // namespace

int socket_want_destination(sock_t handle) {
    const DWORD one = 1;
    return ::setsockopt(handle, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&one),
                        sizeof one) == 0
               ? 0
               : -1;
}

int socket_recvfrom_to(sock_t handle, void* buffer, int space, SockAddrIn* from,
                       std::uint32_t* to_net, bool* truncated) {
    *to_net = 0;
    *truncated = false;
    const LPFN_WSARECVMSG receive = recv_message_function(handle);
    // Without the extension the datagram is still taken, its destination unknown.
    if (receive == nullptr) return socket_recvfrom(handle, buffer, space, from, truncated);
    sockaddr_in addr{};
    WSABUF data{static_cast<ULONG>(space), static_cast<char*>(buffer)};
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&addr);
    message.namelen = sizeof addr;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.buf = control;
    message.Control.len = sizeof control;
    DWORD received = 0;
    if (receive(handle, &message, &received, nullptr, nullptr) != 0) {
        // A datagram larger than the buffer is reported as an error (and dropped).
        if (WSAGetLastError() == WSAEMSGSIZE) *truncated = true;
        return -1;
    }
    if (from != nullptr) native::from_native(addr, from);
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c != nullptr;
         c = WSA_CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            *to_net = info.ipi_addr.s_addr;
        }
    }
    if ((message.dwFlags & MSG_TRUNC) != 0) *truncated = true;
    return static_cast<int>(received);
}

}  // namespace platform
