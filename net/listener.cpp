// The TCP listener and the admission of its clients.
#include "net/listener.h"

#include <cstring>

#include "net/loopback.h"
#include "net/sockets.h"

namespace {

inline constexpr int kBacklog = 5;

const ListenerConfig* config_of(const Connection* listener) {
    return reinterpret_cast<const ListenerConfig*>(listener->endpoint_info);
}

// Clients the listener has made that are still in the table.
std::uint32_t client_count(const LoopState& state) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < state.table.count; ++i) {
        if (conn_kind(state.table.connections[i]) == kKindStream) ++n;
    }
    return n;
}

const ClientEndpointInfo& client_info(const Connection* client) {
    return *reinterpret_cast<const ClientEndpointInfo*>(client->endpoint_info);
}

// A client that the shares leave alone: the gateway's own user over loopback.
bool own_users_client(const Connection* client) {
    return is_loopback(client->peer_addr) &&
           client_info(client).owner == platform::SocketOwner::SameUser;
}

bool address_passes(std::uint32_t mask, std::uint32_t addr_host) {
    for (int shift = 0; shift < 32; shift += 8) {
        std::uint32_t want = (mask >> shift) & 0xFFu;
        if (want != 0 && ((addr_host >> shift) & 0xFFu) != want) return false;
    }
    return true;
}

}  // namespace

static_assert(sizeof(ListenerConfig) <= kEndpointInfoSize);
static_assert(sizeof(ClientEndpointInfo) <= kEndpointInfoSize);

Connection* listener_create(LoopState* state, const ListenerConfig* config,
                            const ConnectionHooks* hooks, int* error) {
    int unused = 0;
    int& code = error != nullptr ? *error : unused;
    code = 0;
    sock_t handle = tcp_socket_create(&code);
    if (handle == kInvalidSocket) return nullptr;
    if (socket_bind(handle, 0, config->port) != 0 ||
        platform::socket_listen(handle, kBacklog) != 0) {
        code = platform::last_error();  // before the close, which may overwrite it
        socket_close(handle);
        return nullptr;
    }
    Connection* listener = conn_create(state, handle, kKindListening, config->port);
    if (listener == nullptr) {
        socket_close(handle);
        return nullptr;
    }
    listener->hooks = *hooks;  // for its clients; on_open never runs for the listener
    listener->write_fn = tcp_send;
    listener->close_fn = socket_close;
    listener->read_fn = listener_on_readable;
    std::memcpy(listener->endpoint_info, config, sizeof *config);
    return listener;
}

sock_t listener_accept(const ConnectionTable& table, sock_t handle, std::uint32_t* port,
                       std::uint32_t* addr_host) {
    SockAddrIn peer{};
    sock_t client = platform::socket_accept(handle, &peer);
    if (client == kInvalidSocket) return kInvalidSocket;
    *port = platform::net_to_host16(peer.port);
    *addr_host = platform::net_to_host32(peer.addr);
    platform::socket_set_option(client, SockOption::KeepAlive);

    // The verdict is asked and set aside on purpose: it only names clients worth noticing
    // (a device still on its factory address, a second client from one address), and
    // nothing acts on it. Every client is served, and every client socket must be
    // non-blocking for the read loop, refused or not.
    (void)admission_check(table, *addr_host);
    if (platform::socket_set_nonblocking(client) != 0) {
        platform::close_socket(client);
        return kInvalidSocket;
    }
    return client;
}

int admission_check(const ConnectionTable& table, std::uint32_t addr_host) {
    if (addr_host ==
        platform::net_to_host32(platform::inet_from_text(kFactoryDefaultDeviceAddress))) {
        return 0;
    }
    for (std::uint32_t i = 0; i < table.count; ++i) {
        std::uint32_t known = table.connections[i]->peer_addr;
        if (known != 0 && known == addr_host) return 0;
    }
    return 1;
}

bool admission_share_allows(const ConnectionTable& table, std::uint32_t addr_host,
                            platform::SocketOwner owner) {
    const bool loopback = is_loopback(addr_host);
    // Only a full table turns the gateway's own user away.
    if (loopback && owner == platform::SocketOwner::SameUser) return true;
    if (table.count + kLoopbackReservedPlaces >= kMaxConnections) return false;
    std::uint32_t same = 0;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const Connection* held = table.connections[i];
        if (held->peer_addr == 0) continue;  // not an admitted client
        if (loopback ? is_loopback(held->peer_addr) && !own_users_client(held)
                     : held->peer_addr == addr_host) {
            ++same;
        }
    }
    return same < kMaxClientsPerAddress;
}

int listener_on_readable(sock_t handle, char*, int, Connection* listener) {
    std::uint32_t port = 0;
    std::uint32_t addr_host = 0;
    LoopState* state = listener->loop;
    sock_t accepted = listener_accept(state->table, handle, &port, &addr_host);
    if (accepted == kInvalidSocket) return 0;

    // Who made a loopback client's socket is asked now, once: the shares depend on it, and
    // so does what the file service lets the client name (peer_open). A client that has
    // already closed is nobody's.
    const platform::SocketOwner owner = is_loopback(addr_host)
                                            ? platform::loopback_socket_owner(accepted)
                                            : platform::SocketOwner::Unknown;

    // Beyond its share a client is closed at once, as when the table is full: one host
    // holding every place would shut out the rest, the local client included.
    LoopCounters& counters = state->counters;
    if (!admission_share_allows(state->table, addr_host, owner)) {
        const bool reserve = state->table.count + kLoopbackReservedPlaces >= kMaxConnections;
        ++(reserve ? counters.refused_reserve : counters.refused_share);
        socket_close(accepted);
        return 0;
    }

    const ListenerConfig* config = config_of(listener);
    if (config->client_limit != 0 && client_count(*state) >= config->client_limit) {
        ++counters.refused_full;
        socket_close(accepted);
        return 0;
    }
    Connection* client =
        conn_create(state, accepted, kKindStream, static_cast<std::uint16_t>(port));
    if (client == nullptr) {
        ++counters.refused_full;
        socket_close(accepted);  // table full: the listener stays in service
        return 0;
    }
    client->read_fn = tcp_recv;
    client->write_fn = tcp_send;
    client->close_fn = socket_close;
    ClientEndpointInfo info{static_cast<std::uint16_t>(port), owner, 0,
                            platform::host_to_net32(addr_host)};
    std::memcpy(client->endpoint_info, &info, sizeof info);

    if (config->address_mask != 0 && !address_passes(config->address_mask, addr_host)) {
        conn_mark_closing(client, CloseCause::Refused);  // no hooks, no on_open: destroyed at the end of the pass
        return 0;
    }
    client->peer_addr = addr_host;
    client->hooks = listener->hooks;
    conn_open(client, client->endpoint_info);
    ++counters.accepted;
    // Returning 0 ends the read loop: one accept per readable pass.
    return 0;
}
