// An endpoint's addresses: its destination and the senders it may take as one.
#include "net/endpoint_address.h"

#include <cstring>

#include "net/loopback.h"

SockAddrIn* endpoint_remote_addr(Connection* connection) {
    return &reinterpret_cast<EndpointDescriptor*>(connection->endpoint_info)->remote_addr;
}

const SubnetBroadcasts* endpoint_broadcasts(const Connection* connection) {
    return reinterpret_cast<const EndpointDescriptor*>(connection->endpoint_info)->broadcasts;
}

void endpoint_reset_remote(Connection* connection) {
    const auto* descriptor = reinterpret_cast<const EndpointDescriptor*>(connection->endpoint_info);
    SockAddrIn* remote = endpoint_remote_addr(connection);
    std::memset(remote, 0, sizeof *remote);
    remote->family = kAfInet;
    remote->port = platform::host_to_net16(static_cast<std::uint16_t>(descriptor->port & 0xFFFFu));
    remote->addr = kInaddrNone;
}

bool datagram_source_acceptable(const SockAddrIn& from, std::uint32_t local_addr,
                                const SubnetBroadcasts* broadcasts) {
    if (from.port == 0) return false;
    std::uint32_t addr = platform::net_to_host32(from.addr);
    std::uint32_t top = addr >> 24;
    if (top == 0) return false;    // 0.0.0.0/8: "this network", no sender
    if (top >= 224) return false;  // multicast, reserved and 255.255.255.255
    // A loopback sender can only be the host itself, which reaches an endpoint bound to
    // an outside address through that address, never from 127/8.
    if (is_loopback(addr) && local_addr != 0 && !is_loopback(platform::net_to_host32(local_addr))) {
        return false;
    }
    if (broadcasts == nullptr) return true;
    for (int i = 0; i < broadcasts->count; ++i) {
        if (broadcasts->addrs[i] == from.addr) return false;
    }
    return true;
}

bool local_address_present(std::uint32_t addr) {
    sock_t probe = platform::socket_udp();
    if (probe == kInvalidSocket) return true;  // cannot tell: keep what exists
    bool present = true;
    if (platform::bind_socket(probe, addr, 0) != 0) {
        present = platform::classify_error(platform::last_error()) != SockError::AddressGone;
    }
    platform::close_socket(probe);
    return present;
}
