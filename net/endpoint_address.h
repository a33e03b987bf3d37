// What an endpoint knows of its addresses: its own, the one it sends to, and which senders
// it may take as that. The endpoint's transport (net/sockets) and the endpoint itself
// (net/udp_endpoint) both use it, so it sits below them both.
#pragma once

#include <cstdint>

#include "core/connection.h"

// One slot per local IPv4 address, in the order the host lists them (AddressBook::slots).
// Addresses beyond the last slot get neither a slot nor an endpoint.
inline constexpr int kLocalAddressSlots = 64;

// Copied whole into the endpoint's endpoint_info.
struct EndpointDescriptor {
    std::uint32_t reserved;      // zero
    std::uint32_t address_slot;  // index into AddressBook::slots
    std::uint32_t local_addr;    // network order
    std::uint32_t port;          // host order; low 16 bits become Connection.port
    SockAddrIn remote_addr;      // destination; replaced by the sender of each datagram
    // The host's subnet broadcasts, kept by the address book that made the endpoint: no
    // datagram from one of them is taken. Null: none known.
    const SubnetBroadcasts* broadcasts;
};
static_assert(sizeof(EndpointDescriptor) == kEndpointInfoSize);

// The endpoint's current remote address (inside its endpoint_info).
SockAddrIn* endpoint_remote_addr(Connection* connection);
// The subnet broadcasts the endpoint's filter reads; null when none are known.
const SubnetBroadcasts* endpoint_broadcasts(const Connection* connection);
// Points the endpoint back at the broadcast address and its announcement port, where it
// started.
void endpoint_reset_remote(Connection* connection);

// Whether a datagram from `from` may reach an endpoint bound to local_addr (network
// order) at all. Only a unicast sender that can be answered qualifies: never port 0, a
// zero-network, limited, subnet or multicast (or reserved) address, nor a loopback sender
// on an endpoint that is not itself on loopback. Anything else would become the
// endpoint's destination and make its next announcement fail or go astray. The subnets'
// broadcasts are those the address book last read (none known: null).
bool datagram_source_acceptable(const SockAddrIn& from, std::uint32_t local_addr,
                                const SubnetBroadcasts* broadcasts);

// Whether addr (network order) is still one of the host's own addresses: a socket can be
// bound to it. Asked only after a send failed, to tell a lost address from a bad
// destination where the system reports both alike.
bool local_address_present(std::uint32_t addr);
