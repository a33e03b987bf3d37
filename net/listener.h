// The TCP listener: a connection of kind 2 whose read_fn accepts one client per pass.
#pragma once

#include <cstdint>

#include "core/loop.h"
#include "wire/limits.h"

struct ListenerConfig {
    std::uint16_t port;          // host order
    std::uint16_t client_limit;  // 0: no limit; otherwise clients beyond it are closed
    std::uint32_t address_mask;  // host order, per-byte filter; 0: no filter
};

// A device fresh from the factory answers on this address. It is admitted like any other
// client; admission_check only names it.
inline constexpr const char* kFactoryDefaultDeviceAddress = "192.168.1.200";

// Layout of an accepted client's endpoint_info.
struct ClientEndpointInfo {
    std::uint16_t port;           // host order
    platform::SocketOwner owner;  // loopback clients: whose socket it is; others Unknown
    std::uint8_t reserved;        // zero
    std::uint32_t addr_net;       // network order
};

// Connection shares. One address holds at most kMaxClientsPerAddress connections, and
// those clients never take the last kLoopbackReservedPlaces places of the table, so that
// the local configuration client always gets in. The exemptions are for the gateway's own
// user: a loopback client whose socket the system names as that user's has no share and
// may take the kept places, since every local program arrives from 127.0.0.1. Every other
// loopback client (another user's, or one whose owner the system does not tell) is held
// like a remote host, all of 127.0.0.0/8 counting as one address.
inline constexpr std::uint32_t kLoopbackReservedPlaces = 8;

// Whether a client from addr_host (host order), whose socket owner is as given (Unknown
// for a remote client), may have a place in the table as it stands. Clients marked for
// closing but not yet destroyed still hold their place.
bool admission_share_allows(const ConnectionTable& table, std::uint32_t addr_host,
                            platform::SocketOwner owner);

// The listening socket on config's port, every local address; null on failure, when
// *error (if given) receives the system's error code of the call that failed, or 0 when
// the socket was made but the loop could not take it (a full table, memory exhausted).
Connection* listener_create(LoopState* state, const ListenerConfig* config,
                            const ConnectionHooks* hooks, int* error = nullptr);
// Accepts one client: its handle (non-blocking), or kInvalidSocket.
sock_t listener_accept(const ConnectionTable& table, sock_t handle, std::uint32_t* port,
                       std::uint32_t* addr_host);
// The admission verdict on a new client's address: 0 for the factory-default address or an
// address that already has a client, 1 otherwise. Only a verdict, never acted on: every
// accepted client is served (the rules that do refuse are the shares above).
int admission_check(const ConnectionTable& table, std::uint32_t addr_host);
int listener_on_readable(sock_t handle, char* buffer, int space, Connection* listener);
