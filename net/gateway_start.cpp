// Gateway start-up and the interface refresh that runs at the start of every pass.
#include "net/gateway_start.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/listener.h"
#include "net/sockets.h"
#include "net/udp_endpoint.h"

namespace {

// Room for the host's address list; only the first kLocalAddressSlots addresses get a
// slot and an endpoint.
inline constexpr int kMaxListed = 256;

// An address whose endpoint could not be opened is tried again after this long, or as
// soon as the host's address list changes, instead of on every pass: a busy loop would
// otherwise pay a socket, a bind and a close on each pass while the failure lasts.
inline constexpr std::uint64_t kRetryAfterMs = 1000;

GatewaySetup g_setup{};
char g_start_error[256] = "";

// Records why the start-up failed, followed by the system's text for the last socket
// error when with_error is set. Always -1.
[[gnu::format(printf, 2, 3)]] int start_failed(bool with_error, const char* format, ...) {
    int code = platform::last_error();
    std::va_list values;
    va_start(values, format);
    int n = std::vsnprintf(g_start_error, sizeof g_start_error, format, values);
    va_end(values);
    if (with_error && n >= 0 && static_cast<std::size_t>(n) + 2 < sizeof g_start_error) {
        auto used = static_cast<std::size_t>(n);
        std::snprintf(g_start_error + used, sizeof g_start_error - used, ": ");
        platform::error_text(code, g_start_error + used + 2, sizeof g_start_error - used - 2);
    }
    return -1;
}

// The last endpoint that could not be opened, and the address list it was listed in.
struct FailedOpen {
    bool pending;
    std::uint32_t addr;
    std::uint64_t at;
    int count;
    std::uint32_t list[kLocalAddressSlots];
};
FailedOpen g_failed{};

// Addresses that have had an endpoint and have stayed listed since. One of them whose
// endpoint has ended (a send failed, or it was closed otherwise) gets a new one wherever
// it stands in the list: only addresses new to the list wait for their turn at the head.
struct ServedAddresses {
    std::uint32_t addrs[kLocalAddressSlots];
    int count;
};
ServedAddresses g_served{};

void note_served(std::uint32_t addr) {
    for (int i = 0; i < g_served.count; ++i) {
        if (g_served.addrs[i] == addr) return;
    }
    if (g_served.count < kLocalAddressSlots) g_served.addrs[g_served.count++] = addr;
}

bool was_served(std::uint32_t addr) {
    for (int i = 0; i < g_served.count; ++i) {
        if (g_served.addrs[i] == addr) return true;
    }
    return false;
}

// Forgets the addresses that are no longer listed: one that comes back is new again.
void keep_listed_served(const std::uint32_t* list, int count) {
    int kept = 0;
    for (int i = 0; i < g_served.count; ++i) {
        for (int j = 0; j < count; ++j) {
            if (list[j] == g_served.addrs[i]) {
                g_served.addrs[kept++] = g_served.addrs[i];
                break;
            }
        }
    }
    g_served.count = kept;
}

// Opens the endpoint for the address in slot i. 0 or -1.
int open_endpoint(LoopState* state, int slot, std::uint32_t addr) {
    EndpointDescriptor descriptor{};
    descriptor.address_slot = static_cast<std::uint32_t>(slot);
    descriptor.local_addr = addr;
    descriptor.port = kAnnouncePort;
    sock_t handle = udp_socket_create(nullptr, &descriptor.remote_addr, addr, kAnnouncePort);
    if (handle == kInvalidSocket) return -1;
    if (udp_endpoint_create(state, handle, &g_setup.endpoint_hooks, &descriptor) == nullptr) {
        socket_close(handle);
        return -1;
    }
    note_served(addr);
    if (g_setup.endpoint_created != nullptr) g_setup.endpoint_created(state);
    return 0;
}

bool has_endpoint(const LoopState& state, std::uint32_t addr) {
    for (std::uint32_t i = 0; i < state.table.count; ++i) {
        const Connection* c = state.table.connections[i];
        if (conn_kind(c) == kKindUdpEndpoint && c->local_addr == addr) return true;
    }
    return false;
}

// True while the address at slot i failed to open within the back-off and the list it was
// listed in has not changed since.
bool retry_deferred(std::uint64_t now, const std::uint32_t* list, int count, int i) {
    const FailedOpen& f = g_failed;
    if (!f.pending || f.addr != list[i] || now - f.at >= kRetryAfterMs) return false;
    return f.count == count && std::memcmp(f.list, list, sizeof *list * count) == 0;
}

void note_failure(std::uint64_t now, const std::uint32_t* list, int count, int i) {
    g_failed.pending = true;
    g_failed.addr = list[i];
    g_failed.at = now;
    g_failed.count = count;
    std::memcpy(g_failed.list, list, sizeof *list * count);
}

}  // namespace

int gateway_start(LoopState* state, const GatewaySetup* setup) {
    g_setup = *setup;
    g_failed = FailedOpen{};
    g_served = ServedAddresses{};
    g_start_error[0] = '\0';
    ListenerConfig config{kGatewayTcpPort, 0, 0};
    if (listener_create(state, &config, &g_setup.listener_hooks) == nullptr) {
        return start_failed(true, "cannot listen on TCP port %u", unsigned{kGatewayTcpPort});
    }

    std::uint32_t addresses[kMaxListed];
    int n = platform::local_addresses(addresses, kMaxListed);
    if (n < 0) return start_failed(true, "cannot find the local addresses");
    LocalAddressList& list = local_address_list();
    for (int i = 0; i < n && i < kLocalAddressSlots; ++i) {
        list.slots[i] = addresses[i];
        if (open_endpoint(state, i, addresses[i]) != 0) {
            char text[16];
            platform::inet_to_text(addresses[i], text);
            return start_failed(true, "cannot open a UDP endpoint on %s", text);
        }
    }
    return 0;
}

// Opens an endpoint for the address at list index i, unless a failed open of it is still
// within its back-off. 0 or -1.
int reopen_at(LoopState* state, const std::uint32_t* addresses, int n, int i) {
    const std::uint64_t now = state->now;
    if (retry_deferred(now, addresses, n, i)) return -1;
    if (open_endpoint(state, i, addresses[i]) != 0) {
        note_failure(now, addresses, n, i);
        return -1;
    }
    g_failed.pending = false;
    return 0;
}

int refresh_local_endpoints(LoopState* state) {
    std::uint32_t addresses[kLocalAddressSlots];
    int n = platform::local_addresses(addresses, kLocalAddressSlots);
    if (n < 0) n = platform::loopback_addresses(addresses, kLocalAddressSlots);
    if (n < 0) return -1;

    LocalAddressList& list = local_address_list();
    keep_listed_served(addresses, n);
    // The walk ends at the first listed address that already has an endpoint, so only
    // addresses that appeared at the head of the list get one. A failed open ends the
    // walk there, as a fresh failure would, without trying again within the back-off.
    int i = 0;
    for (; i < n; ++i) {
        list.slots[i] = addresses[i];
        if (has_endpoint(*state, addresses[i])) break;
        if (reopen_at(state, addresses, n, i) != 0) return -1;
    }
    // Behind it, an address that had an endpoint and lost it gets it back in its own slot.
    for (++i; i < n; ++i) {
        if (!was_served(addresses[i]) || has_endpoint(*state, addresses[i])) continue;
        list.slots[i] = addresses[i];
        if (reopen_at(state, addresses, n, i) != 0) return -1;
    }
    return 0;
}

void net_reset() {
    g_setup = {};
    g_failed = FailedOpen{};
    g_served = ServedAddresses{};
    local_address_list_reset();
}

const char* gateway_start_error() {
    return g_start_error;
}
