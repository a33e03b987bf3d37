// Socket primitives. Each wraps one or two platform calls and turns every outcome into the
// three answers the transfer layer understands: some bytes, nothing for now, or failure.
#include "net/sockets.h"

#include <cstring>

#include "net/endpoint_address.h"

namespace {

inline constexpr int kMaxSkippedDatagrams = 64;

bool would_block_or_no_buffers() {
    SockError kind = platform::classify_error(platform::last_error());
    return kind == SockError::WouldBlock || kind == SockError::NoBuffers;
}

// A datagram left: counted with its bytes.
int sent(Connection* connection, int n) {
    connection->counters.bytes_out += static_cast<unsigned>(n);
    return n;
}

// A send the system refused: counted, with its cause, whatever becomes of the datagram.
void note_send_failure(Connection* connection) {
    int code = platform::last_error();
    if (platform::classify_error(code) == SockError::WouldBlock) return;
    ++connection->counters.send_failures;
    connection->counters.last_send_error = code;
}

// A creator's failure: the system's error is taken before the half-made socket (if any) is
// closed, since closing may overwrite it. Always kInvalidSocket.
sock_t failed(int* error, sock_t handle) {
    const int code = platform::last_error();
    if (handle != kInvalidSocket) platform::close_socket(handle);
    if (error != nullptr) *error = code;
    return kInvalidSocket;
}

}  // namespace

sock_t tcp_socket_create(int* error) {
    sock_t handle = platform::socket_tcp();
    if (handle == kInvalidSocket) return failed(error, kInvalidSocket);
    // The order is fixed: non-blocking first, then keep-alive, address reuse, no-delay.
    if (platform::socket_set_nonblocking(handle) != 0 ||
        platform::socket_set_option(handle, SockOption::KeepAlive) == -1 ||
        platform::socket_set_option(handle, SockOption::ReuseAddr) != 0) {
        return failed(error, handle);
    }
    platform::socket_set_option(handle, SockOption::NoDelay);  // a failure costs latency only
    return handle;
}

int socket_bind(sock_t handle, std::uint32_t addr_net, std::uint16_t port) {
    return platform::bind_socket(handle, addr_net, port) < 0 ? -1 : 0;
}

sock_t udp_socket_create(const char* dest_text, SockAddrIn* remote, std::uint32_t local_addr,
                         std::uint16_t port, int* error) {
    std::uint32_t dest = dest_text != nullptr ? platform::inet_from_text(dest_text) : kInaddrNone;
    sock_t handle = platform::socket_udp();
    if (handle == kInvalidSocket) return failed(error, kInvalidSocket);

    std::memset(remote, 0, sizeof *remote);
    remote->family = kAfInet;
    remote->port = platform::host_to_net16(port);
    remote->addr = dest;

    // The given port is only the destination; the system picks the local one.
    if (socket_bind(handle, local_addr, 0) != 0) return failed(error, handle);
    platform::socket_set_option(handle, SockOption::Broadcast);
    // Reads must never wait: the read loop calls udp_recv until it returns 0.
    platform::socket_set_nonblocking(handle);
    return handle;
}

int tcp_send(sock_t handle, const char* data, int length, Connection* connection) {
    int n = platform::socket_send(handle, data, length);
    if (n > 0 && connection != nullptr) connection->counters.bytes_out += static_cast<unsigned>(n);
    if (n != -1) return n;
    if (would_block_or_no_buffers()) return 0;
    // Kept where the call failed: the close that follows says why.
    if (connection != nullptr) connection->close_error = platform::last_error();
    return -1;
}

int tcp_recv(sock_t handle, char* buffer, int space, Connection* connection) {
    int n = platform::socket_recv(handle, buffer, space);
    if (n > 0 && connection != nullptr) connection->counters.bytes_in += static_cast<unsigned>(n);
    if (n == -1) {
        const int code = platform::last_error();
        if (platform::classify_error(code) == SockError::WouldBlock) return 0;
        if (connection != nullptr) connection->close_error = code;
        return -1;
    }
    // An orderly shutdown by the peer ends the connection like a failure (close_error 0).
    return n == 0 ? -1 : n;
}

int udp_send(sock_t handle, const char* data, int length, Connection* connection) {
    SockAddrIn* remote = endpoint_remote_addr(connection);
    int n = platform::socket_sendto(handle, data, length, remote);
    if (n != -1) return sent(connection, n);
    note_send_failure(connection);
    // A full socket buffer keeps the datagram queued: the socket turns writable once it
    // has room. A system out of buffers is given the datagram up instead (reported as
    // sent): the socket stays writable meanwhile, so keeping it queued would wake every
    // wait at once for as long as the shortage lasts. Datagrams may be lost anyway, and
    // the announcements repeat.
    SockError kind = platform::classify_error(platform::last_error());
    if (kind == SockError::WouldBlock) return 0;
    if (kind == SockError::NoBuffers) return length;
    if (kind != SockError::BadDestination) return -1;

    // The destination is whoever wrote to the endpoint last, so a failure because of it
    // is a peer's doing and must not end the endpoint: it goes back to broadcasting, and
    // this datagram with it. Linux reports a lost local address as an unreachable
    // network, so the address is checked before the endpoint is kept.
    if (!local_address_present(connection->local_addr)) return -1;
    bool was_broadcast = remote->addr == kInaddrNone;
    endpoint_reset_remote(connection);
    if (was_broadcast) return length;  // the broadcast itself was refused: given up
    n = platform::socket_sendto(handle, data, length, remote);
    if (n != -1) return sent(connection, n);
    note_send_failure(connection);
    kind = platform::classify_error(platform::last_error());
    if (kind == SockError::WouldBlock) return 0;
    if (kind == SockError::NoBuffers || kind == SockError::BadDestination) return length;
    return -1;
}

int udp_recv(sock_t handle, char* buffer, int space, Connection* connection) {
    // Datagrams from senders that could never be answered are skipped here, before their
    // sender becomes the destination or their bytes reach on_frame. A bounded number per
    // call: the rest wait for the next pass, so a flood of them cannot hold the loop.
    for (int skipped = 0; skipped < kMaxSkippedDatagrams; ++skipped) {
        SockAddrIn from{};
        bool truncated = false;
        int n = platform::socket_recvfrom(handle, buffer, space, &from, &truncated);
        if (n < 0 && !truncated) return 0;
        if (!datagram_source_acceptable(from, connection->local_addr,
                                        endpoint_broadcasts(connection))) {
            ++connection->counters.datagrams_dropped;
            continue;
        }
        *endpoint_remote_addr(connection) = from;
        // A datagram larger than the free space is dropped whole rather than passed on cut.
        if (truncated) {
            ++connection->counters.datagrams_dropped;
            return 0;
        }
        ++connection->counters.datagrams_in;
        connection->counters.bytes_in += static_cast<unsigned>(n);
        return n;
    }
    return 0;
}

int socket_close(sock_t handle) {
    platform::close_socket(handle);
    return 0;
}
