// Peers: every accepted client bound to a unique name "%s:%d" and a role. Role-3 peers
// (watchers) hear about every role-2 peer (device) that registers or leaves.
#pragma once

#include <cstdint>

#include "core/connection.h"

struct NameEntry;
struct Gateway;

inline constexpr std::uint32_t kRoleMask = 0xFu;
inline constexpr std::uint32_t kRoleDevice = 2;
inline constexpr std::uint32_t kRoleWatcher = 3;
inline constexpr std::uint32_t kCodeDeparture = 174;

struct Peer {
    Connection* connection;
    std::int32_t index;  // slot in the PeerList
    NameEntry* name_entry;
    std::uint32_t flags;  // bits 0-3: role
    // A client on this machine whose socket belongs to the gateway's own user: the file
    // service lets it name any file. Decided once, when the client is accepted.
    bool trusted_local;
    std::uint8_t hw_addr[6];  // recorded by the registration command; zeros until then
};

inline std::uint32_t peer_role(const Peer* peer) {
    return peer->flags & kRoleMask;
}
const char* peer_name(const Peer* peer);

// Loopback alone proves nothing about who is calling: any user of the machine can connect
// there. Only the gateway's own user is trusted, and only when the system says so.
bool peer_trusted_local(std::uint32_t addr_host, platform::SocketOwner owner);

struct PeerList {
    Peer** items;
    std::int32_t capacity;  // grows by 8, never shrinks
    std::int32_t count;
};
// Frees every listed peer (without notices) and the list storage.
void peer_list_clear(Gateway* gateway);

void* peer_open(Connection* connection, const void* endpoint_info, std::int32_t* timer_ms);
Peer* peer_create(Connection* connection, const char* name);
void peer_destroy(void* context);
void peers_release_all(Gateway* gateway);
void peers_for_each(Gateway* gateway, void (*fn)(Peer*, void*), void* arg);
void notify_departure(Peer* peer, void* departing);
