// Windows Sockets 2 implementation of the platform boundary.
#include "platform/platform.h"
#include "platform/socket_native.h"

#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

// The interest sets are handed to select as they are: the same count, then the handles.
// select reads fd_count entries of the array it is given, however long the array is.
static_assert(sizeof(InterestSet::count) == sizeof(fd_set::fd_count));
static_assert(offsetof(InterestSet, count) == offsetof(fd_set, fd_count));
static_assert(offsetof(InterestSet, handles) == offsetof(fd_set, fd_array));
static_assert(sizeof(sock_t) == sizeof(SOCKET));

namespace platform {

using native::copy_addresses;
using native::from_native;
using native::to_native;

void net_start() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    // Console lines carry their own "\r\n"; in text mode the C runtime would add a second
    // carriage return whenever the output goes to a file or a pipe.
    _setmode(_fileno(stdout), _O_BINARY);
}

void net_stop() {
    WSACleanup();
}

void net_acquire() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

void net_release() {
    WSACleanup();
}

sock_t socket_tcp() {
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

sock_t socket_udp() {
    return ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

int close_socket(sock_t handle) {
    return ::closesocket(handle);
}

sock_t socket_accept(sock_t handle, SockAddrIn* peer) {
    sockaddr_in addr{};
    int length = sizeof addr;
    SOCKET s = ::accept(handle, reinterpret_cast<sockaddr*>(&addr), &length);
    if (s != INVALID_SOCKET && peer != nullptr) from_native(addr, peer);
    return s;
}

int socket_set_nonblocking(sock_t handle) {
    u_long one = 1;
    return ::ioctlsocket(handle, static_cast<long>(FIONBIO), &one) == 0 ? 0 : -1;
}

int socket_send(sock_t handle, const void* data, int length) {
    return ::send(handle, static_cast<const char*>(data), length, 0);
}

int socket_recv(sock_t handle, void* buffer, int space) {
    return ::recv(handle, static_cast<char*>(buffer), space, 0);
}

int socket_sendto(sock_t handle, const void* data, int length, const SockAddrIn* to) {
    sockaddr_in addr = to_native(*to);
    return ::sendto(handle, static_cast<const char*>(data), length, 0,
                    reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int socket_recvfrom(sock_t handle, void* buffer, int space, SockAddrIn* from, bool* truncated) {
    sockaddr_in addr{};
    int length = sizeof addr;
    int n = ::recvfrom(handle, static_cast<char*>(buffer), space, 0,
                       reinterpret_cast<sockaddr*>(&addr), &length);
    *truncated = false;
    if (n < 0) {
        // Windows reports a datagram larger than the buffer as an error (and drops it).
        if (WSAGetLastError() == WSAEMSGSIZE) *truncated = true;
        return -1;
    }
    if (from != nullptr) from_native(addr, from);
    return n;
}

int last_error() {
    return WSAGetLastError();
}

SockError classify_error(int code) {
    if (code == WSAEWOULDBLOCK) return SockError::WouldBlock;
    if (code == WSAENOBUFS) return SockError::NoBuffers;
    switch (code) {
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAEINVAL:
        case WSAEACCES:
        case WSAECONNREFUSED:
        // A port-unreachable answer to an earlier datagram is reported on a later call.
        case WSAECONNRESET:
            return SockError::BadDestination;
        case WSAEADDRNOTAVAIL:
        case WSAENETDOWN:
            return SockError::AddressGone;
        default:
            return SockError::Other;
    }
}

int wait_ready(InterestSet* read, InterestSet* write, sock_t max_handle, WaitTimeout timeout,
               InterestSet* hung_up) {
    // select wants microseconds below one million; the duration stays the same.
    long micros_total = timeout.microseconds;
    timeval tv{};
    tv.tv_sec = timeout.seconds + micros_total / 1000000;
    tv.tv_usec = micros_total % 1000000;
    if (read->count == 0 && write->count == 0) {
        // select refuses empty sets on Windows; the wait still has to last.
        Sleep(static_cast<DWORD>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000));
        if (hung_up != nullptr) hung_up->count = 0;
        return 0;
    }
    int n = ::select(static_cast<int>(max_handle + 1), reinterpret_cast<fd_set*>(read),
                     reinterpret_cast<fd_set*>(write), nullptr, &tv);
    if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? kWaitInterrupted : -1;
    // select cannot tell a peer's close from data: every readable socket may have one, so
    // its reader asks until the socket reports nothing.
    if (hung_up != nullptr) *hung_up = *read;
    return n;
}

std::uint64_t tick_ms() {
    return GetTickCount64();
}

namespace {

// The subnets' broadcast addresses, from the socket layer's interface list.
void read_broadcasts(SubnetBroadcasts* broadcasts) {
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return;
    INTERFACE_INFO info[kMaxSubnetBroadcasts];
    DWORD bytes = 0;
    if (::WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, info, sizeof info, &bytes, nullptr,
                   nullptr) == 0) {
        broadcasts->count = 0;
        int n = static_cast<int>(bytes / sizeof info[0]);
        for (int i = 0; i < n && i < kMaxSubnetBroadcasts; ++i) {
            std::uint32_t addr = info[i].iiAddress.AddressIn.sin_addr.s_addr;
            std::uint32_t mask = info[i].iiNetmask.AddressIn.sin_addr.s_addr;
            // A /31 or /32 has no broadcast address.
            if ((ntohl(mask) & 0x3u) != 0) continue;
            broadcasts->addrs[broadcasts->count++] = addr | ~mask;
        }
    }
    ::closesocket(s);
}

}  // namespace

// Windows answers its own host name with the addresses of its network adapters. Asked
// afresh on every call: nothing here learns of changes.
int local_addresses(std::uint32_t* out_net, int max, SubnetBroadcasts* broadcasts) {
    char name[256] = {};
    if (::gethostname(name, sizeof name) != 0) return -1;
    int n = copy_addresses(::gethostbyname(name), out_net, max);
    if (n >= 0 && broadcasts != nullptr) read_broadcasts(broadcasts);
    return n;
}

int loopback_addresses(std::uint32_t* out_net, int max) {
    std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    return copy_addresses(::gethostbyaddr(reinterpret_cast<const char*>(&loopback), 4, AF_INET),
                          out_net, max);
}

// Windows sends no reports of address changes here: the list is asked for on every pass.
sock_t address_watch_open() {
    return kInvalidSocket;
}

void address_watch_drain(sock_t) {}

// ---- for the command-line tools ----
ConnectResult socket_connect(sock_t handle, std::uint32_t addr_net, std::uint16_t port,
                             int timeout_ms, int* error) {
    sockaddr_in addr = native::ipv4_address(addr_net, port);
    const auto socket = static_cast<SOCKET>(handle);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        return ConnectResult::Connected;
    }
    const int started = WSAGetLastError();
    if (started != WSAEWOULDBLOCK) {
        *error = started;
        return ConnectResult::Failed;
    }
    // Winsock reports a failed non-blocking connect in the exception set, not as writable.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int ready = ::select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
    if (ready == 0) return ConnectResult::TimedOut;
    if (ready < 0) {
        *error = WSAGetLastError();
        return ConnectResult::Failed;
    }
    if (FD_ISSET(socket, &failed)) {
        int result = 0;
        int length = sizeof result;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &length);
        *error = result != 0 ? result : WSAECONNREFUSED;
        return ConnectResult::Failed;
    }
    return ConnectResult::Connected;
}

void error_text(int code, char* out, std::size_t size) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
    text[n] = '\0';
    if (n == 0) {
        std::snprintf(out, size, "socket error %d", code);
    } else {
        std::snprintf(out, size, "%s", text);
    }
}

}  // namespace platform
