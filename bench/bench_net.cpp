/*
 * Blocking POSIX socket helpers for the benchmark programs. connect_tcp and listen_tcp open IPv4
 * TCP sockets. send_all and recv_exact loop until a whole buffer has moved. register_role0 builds
 * on these two to read the gateway's 4-byte frame headers: two big-endian bytes of payload length,
 * then two of code. Failures come back as -1, false or an empty string.
 */
#include "bench/bench_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include "bench/messages.h"
#include "wire/codes.h"
#include "wire/frame_header.h"

namespace zvbench {

int connect_tcp(const char* host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton accepts only dotted IPv4 text, so a host name such as "localhost" fails here.
    if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // With these time-outs, a lost frame makes recv_exact return false after 10 seconds instead of
    // blocking for ever.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

int listen_tcp(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the process.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recv_exact(int fd, void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the peer closing. A receive time-out comes back as -1 with EAGAIN, which also
        // ends here as false.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string register_role0(int fd) {
    const std::string request = frame_bytes(kCodeRegister, "0");
    if (!send_all(fd, request.data(), request.size())) return {};
    // Frames relayed to this connection before the answer cannot exist yet: nobody knows
    // its name. Anything else ahead of the answer is skipped.
    for (int i = 0; i < 16; ++i) {
        unsigned char header[4];
        if (!recv_exact(fd, header, 4)) return {};
        // Example: header bytes 0x01 0x02 give a 258-byte payload, not counting the four header
        // bytes.
        std::string payload((static_cast<std::size_t>(header[0]) << 8) | header[1], '\0');
        if (!recv_exact(fd, payload.data(), payload.size())) return {};
        const unsigned code = (static_cast<unsigned>(header[2]) << 8) | header[3];
        if (code == kCodeRegisterAnswer) return payload;
    }
    // After 16 frames with other codes, the answer counts as lost.
    return {};
}

std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

bool split_host_port(const std::string& text, std::string* host, int* port) {
    // rfind takes the last colon, so "a:b:80" splits into host "a:b" and port 80. A colon at 0
    // means an empty host.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = text.substr(0, colon);
    try {
        *port = std::stoi(text.substr(colon + 1));
    } catch (...) {
        return false;
    }
    return *port > 0 && *port < 65536;
}

}  // namespace zvbench
