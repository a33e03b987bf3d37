// The Peer record alone: what a peer is, without the list that owns the peers. The reply
// writer addresses a peer through this record, and the peer list sends its departure
// notices through the reply writer, so the two meet here rather than in each other's
// headers.
#pragma once

#include <cstdint>

struct Connection;
struct NameEntry;

inline constexpr std::uint32_t kRoleMask = 0xFu;
inline constexpr std::uint32_t kRoleDevice = 2;
inline constexpr std::uint32_t kRoleWatcher = 3;
// Room for the address text of a registration and its NUL.
inline constexpr int kPeerAddressTextSize = 40;

// A ration of device searches (see search_ration_take): the tick up to which the searches
// taken so far have spent it. Zero-filled it is full. Kept per TCP peer here and per UDP
// endpoint in the device search's record (commands/discovery.h).
struct SearchRation {
    std::uint64_t spent_until;
};

struct Peer {
    Connection* connection;
    std::int32_t index;  // slot in the PeerList
    NameEntry* name_entry;
    std::uint32_t flags;  // bits 0-3: role
    // A client on this machine whose socket belongs to the gateway's own user: the file
    // service lets it name any file. Decided once, when the client is accepted.
    bool trusted_local;
    std::uint8_t hw_addr[6];  // recorded by the registration command; zeros until then
    SearchRation searches;    // device searches this peer may still ask for
    // What the status snapshot shows of the registration: whether there was one, and the
    // address text it gave (empty: none).
    bool registered;
    char address_text[kPeerAddressTextSize];
};

inline std::uint32_t peer_role(const Peer* peer) {
    return peer->flags & kRoleMask;
}

// The listed peers, owned by the gateway's record.
struct PeerList {
    Peer** items;
    std::int32_t capacity;  // grows by 8, never shrinks
    std::int32_t count;
};
