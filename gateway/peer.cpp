#include "gateway/peer.h"

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "gateway/gateway.h"
#include "gateway/name_table.h"
#include "gateway/relay.h"
#include "net/listener.h"
#include "net/loopback.h"
#include "wire/codes.h"

namespace {

constexpr std::int32_t kPeerListStep = 8;
constexpr int kNameBufferSize = 64;  // "255.255.255.255:65535" needs 21 characters

// Removal is constant-time: the last listed peer moves into the hole.
void take_off_list(PeerList& peers, Peer* peer) {
    --peers.count;
    Peer* last = peers.items[peers.count];
    peers.items[peer->index] = last;
    last->index = peer->index;
    peers.items[peers.count] = nullptr;
}

bool is_listed(const PeerList& peers, const Peer* peer) {
    return peer->index >= 0 && peer->index < peers.count && peers.items[peer->index] == peer;
}

// The departing peer is already off the list, so it never hears about itself.
// A peer whose connection was closed for a cause (not merely at the gateway's own end).
void remember_close(RecentCloses& recent, const Peer& peer) {
    const Connection& connection = *peer.connection;
    if (connection.close_cause == CloseCause::None) return;
    ClosedPeer& entry = recent.entries[recent.next];
    std::snprintf(entry.name, sizeof entry.name, "%s", peer_name(&peer));
    entry.cause = connection.close_cause;
    entry.error = connection.close_error;
    entry.at = timer_tick(&connection.loop->timers);
    recent.next = (recent.next + 1) % kRecentCloses;
    if (recent.count < kRecentCloses) ++recent.count;
}

void release_listed(Gateway* gateway, Peer* peer) {
    take_off_list(gateway->peers, peer);
    if (peer_role(peer) == kRoleDevice) peers_for_each(gateway, notify_departure, peer);
    name_remove(gateway->names, peer->name_entry->name);
    zv_free(peer);
}

}  // namespace

bool peer_trusted_local(std::uint32_t addr_host, platform::SocketOwner owner) {
    return is_loopback(addr_host) && owner == platform::SocketOwner::SameUser;
}

const char* peer_name(const Peer* peer) {
    if (peer == nullptr || peer->name_entry == nullptr) return "";
    return peer->name_entry->name;
}

void peer_list_clear(Gateway* gateway) {
    PeerList& peers = gateway->peers;
    for (std::int32_t i = 0; i < peers.count; ++i) {
        Peer* peer = peers.items[i];
        if (peer->name_entry != nullptr) name_remove(gateway->names, peer->name_entry->name);
        zv_free(peer);
    }
    zv_free(peers.items);
    peers = {};
}

void* peer_open(Connection* connection, const void* endpoint_info, std::int32_t* timer_ms) {
    if (connection == nullptr) return nullptr;
    if (timer_ms != nullptr) *timer_ms = 0;  // accepted clients have no timer
    ClientEndpointInfo info{};
    std::memcpy(&info, endpoint_info != nullptr ? endpoint_info : connection->endpoint_info,
                sizeof(info));
    char address[16];
    platform::inet_to_text(info.addr_net, address);
    char name[kNameBufferSize];
    std::snprintf(name, sizeof(name), "%s:%d", address, static_cast<int>(info.port));
    Peer* peer = peer_create(connection, name);
    // The listener asked the system who owns a loopback client's socket when it accepted
    // it; a remote client's owner is never known.
    if (peer != nullptr) {
        peer->trusted_local =
            peer_trusted_local(platform::net_to_host32(info.addr_net), info.owner);
    }
    return peer;
}

// Any failure closes the connection as for a taken name: a client without a Peer could
// only have its frames dropped.
Peer* peer_create(Connection* connection, const char* name) {
    if (connection == nullptr) return nullptr;
    Gateway* gateway = gateway_of(connection);
    PeerList& peers = gateway->peers;
    if (peers.count == peers.capacity) {
        std::int32_t capacity = peers.capacity + kPeerListStep;
        auto* items = static_cast<Peer**>(
            zv_realloc(peers.items, static_cast<std::size_t>(capacity) * sizeof(Peer*)));
        if (items == nullptr) {
            conn_mark_closing(connection, CloseCause::NoMemory);
            return nullptr;
        }
        peers.items = items;
        peers.capacity = capacity;
    }
    auto* peer = static_cast<Peer*>(zv_calloc(sizeof(Peer)));
    if (peer == nullptr) {
        conn_mark_closing(connection, CloseCause::NoMemory);
        return nullptr;
    }
    peer->connection = connection;
    NameEntry* entry = name_entry_create(gateway->names, name);
    if (entry == nullptr) {
        conn_mark_closing(connection, CloseCause::NoMemory);
        zv_free(peer);
        return nullptr;
    }
    peer->name_entry = entry;
    entry->peer = peer;
    peer->index = peers.count;
    peers.items[peers.count++] = peer;
    return peer;
}

void peer_destroy(void* context) {
    auto* peer = static_cast<Peer*>(context);
    if (peer == nullptr) return;
    Gateway* gateway = gateway_of(peer->connection);
    if (gateway->peers.count == 0 || !is_listed(gateway->peers, peer)) return;
    remember_close(gateway->recent_closes, *peer);
    release_listed(gateway, peer);
}

void peers_release_all(Gateway* gateway) {
    while (gateway->peers.count > 0) release_listed(gateway, gateway->peers.items[0]);
}

void peers_for_each(Gateway* gateway, void (*fn)(Peer*, void*), void* arg) {
    // count is read before every call; callbacks only send, which never removes a peer.
    PeerList& peers = gateway->peers;
    for (std::int32_t i = 0; i < peers.count; ++i) fn(peers.items[i], arg);
}

void notify_departure(Peer* peer, void* departing) {
    if (peer_role(peer) != kRoleWatcher) return;
    send_notice(peer, kCodeDeparture, "%s", peer_name(static_cast<Peer*>(departing)));
}
