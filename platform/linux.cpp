// The Linux implementation of the platform boundary's sockets, wait and clock (accept4,
// ppoll and the like: Linux calls, not merely POSIX ones).
#include "platform/platform.h"
#include "platform/socket_native.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

using native::from_native;
using native::to_native;

void net_start() {
    // A send on a connection the peer has reset must fail like any other send, not end
    // the process. MSG_NOSIGNAL covers send(); ignoring the signal covers the rest.
    signal(SIGPIPE, SIG_IGN);
}

void net_stop() {}

void net_acquire() {}

void net_release() {}

sock_t socket_tcp() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sock_t socket_udp() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

int close_socket(sock_t handle) {
    return ::close(handle);
}

sock_t socket_accept(sock_t handle, SockAddrIn* peer) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    int fd = ::accept4(handle, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC);
    if (fd >= 0 && peer != nullptr) from_native(addr, peer);
    return fd;
}

int socket_set_nonblocking(sock_t handle) {
    int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0) return -1;
    return ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int socket_send(sock_t handle, const void* data, int length) {
    return static_cast<int>(::send(handle, data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int socket_recv(sock_t handle, void* buffer, int space) {
    return static_cast<int>(::recv(handle, buffer, static_cast<size_t>(space), 0));
}

int socket_sendto(sock_t handle, const void* data, int length, const SockAddrIn* to) {
    sockaddr_in addr = to_native(*to);
    return static_cast<int>(::sendto(handle, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                     reinterpret_cast<sockaddr*>(&addr), sizeof addr));
}

int socket_recvfrom(sock_t handle, void* buffer, int space, SockAddrIn* from, bool* truncated) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    // MSG_TRUNC makes the result the datagram's real size, so a datagram that did not fit
    // is recognised instead of being passed on cut.
    ssize_t n = ::recvfrom(handle, buffer, static_cast<size_t>(space), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&addr), &length);
    *truncated = false;
    if (n < 0) return -1;
    if (from != nullptr) from_native(addr, from);
    if (n > space) {
        *truncated = true;
        return space;
    }
    return static_cast<int>(n);
}

int last_error() {
    return errno;
}

SockError classify_error(int code) {
    if (code == EAGAIN || code == EWOULDBLOCK) return SockError::WouldBlock;
    if (code == ENOBUFS) return SockError::NoBuffers;
    switch (code) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EINVAL:
        case EACCES:
        case EPERM:
        case ECONNREFUSED:
            return SockError::BadDestination;
        case EADDRNOTAVAIL:
        case ENODEV:
        case ENETDOWN:
            return SockError::AddressGone;
        default:
            return SockError::Other;
    }
}

int wait_ready(InterestSet* read, InterestSet* write, sock_t /*max_handle*/, WaitTimeout timeout,
               InterestSet* hung_up) {
    // poll instead of select: a descriptor above FD_SETSIZE must never touch memory
    // outside an fd_set. One pollfd per distinct handle of the two sets.
    pollfd fds[2 * kInterestSetSize];
    nfds_t n = 0;
    auto slot_of = [&](sock_t handle) -> pollfd& {
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].fd == handle) return fds[i];
        }
        fds[n] = pollfd{handle, 0, 0};
        return fds[n++];
    };
    for (std::uint32_t i = 0; i < read->count && i < kInterestSetSize; ++i) {
        // POLLRDHUP: the peer's close is reported even while its data is still unread.
        slot_of(read->handles[i]).events |= POLLIN | POLLRDHUP;
    }
    for (std::uint32_t i = 0; i < write->count && i < kInterestSetSize; ++i) {
        slot_of(write->handles[i]).events |= POLLOUT;
    }

    // Normalise, then round up to whole milliseconds: never wait less than asked.
    long long micros = static_cast<long long>(timeout.seconds) * 1000000LL + timeout.microseconds;
    if (micros < 0) micros = 0;
    long long millis = (micros + 999) / 1000;
    timespec ts{static_cast<time_t>(millis / 1000), static_cast<long>((millis % 1000) * 1000000)};

    int ready = ::ppoll(fds, n, &ts, nullptr);
    if (ready < 0) return errno == EINTR ? kWaitInterrupted : -1;

    InterestSet in_read{};
    InterestSet in_write{};
    InterestSet in_hung_up{};
    for (nfds_t i = 0; i < n; ++i) {
        short got = fds[i].revents;
        if (got == 0) continue;
        // As with select, an error or hang-up makes a watched handle ready in either set.
        bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if ((fds[i].events & POLLIN) && ((got & (POLLIN | POLLRDHUP)) || failed)) {
            in_read.handles[in_read.count++] = fds[i].fd;
            if (failed || (got & POLLRDHUP) != 0) {
                in_hung_up.handles[in_hung_up.count++] = fds[i].fd;
            }
        }
        if ((fds[i].events & POLLOUT) && ((got & POLLOUT) || failed)) {
            in_write.handles[in_write.count++] = fds[i].fd;
        }
    }
    *read = in_read;
    *write = in_write;
    if (hung_up != nullptr) *hung_up = in_hung_up;
    return static_cast<int>(in_read.count + in_write.count);
}

std::uint64_t tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// The host's own list never fails here (see interfaces_linux.cpp); this answers what the
// loopback entry holds without asking a resolver.
int loopback_addresses(std::uint32_t* out_net, int max) {
    if (max < 1) return 0;
    out_net[0] = htonl(INADDR_LOOPBACK);
    return 1;
}

// ---- for the command-line tools ----
ConnectResult socket_connect(sock_t handle, std::uint32_t addr_net, std::uint16_t port,
                             int timeout_ms, int* error) {
    sockaddr_in addr = native::ipv4_address(addr_net, port);
    if (::connect(handle, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        return ConnectResult::Connected;
    }
    if (errno != EINPROGRESS) {
        *error = errno;
        return ConnectResult::Failed;
    }
    pollfd fd{handle, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&fd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ConnectResult::TimedOut;
    int result = 0;
    socklen_t length = sizeof result;
    if (ready < 0) {
        result = errno;
    } else if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
        result = errno;
    }
    if (result != 0) {
        *error = result;
        return ConnectResult::Failed;
    }
    return ConnectResult::Connected;
}

void error_text(int code, char* out, std::size_t size) {
    std::snprintf(out, size, "%s", std::strerror(code));
}

}  // namespace platform
