/*
 * Builds the status JSON document and the service manager's one-line status from the loop's
 * connection table and the Gateway that the loop's app points to. A StatusOut carries the caller's
 * buffer through small writers that every section shares. Once one piece does not fit, writing
 * stops for good and the call returns -1. Sections follow a fixed order: gateway, peers,
 * endpoints, recent closes, then totals, which also hold each registered service's counts through
 * status_out_count. Peers are stream connections with a peer context, and endpoints are datagram
 * connections.
 */
#include "gateway/status_snapshot.h"

#include <cstdio>
#include <cstring>

#include "gateway/gateway.h"
#include "gateway/peer.h"
#include "gateway/service_status.h"
#include "gateway/services.h"
#include "net/endpoint_address.h"
#include "platform/local_channel.h"

// A bounded writer: once something does not fit, nothing more is written and the whole
// document fails.
struct StatusOut {
    char* data;
    int size;
    int used;
    // Sticky: once set, raw writes nothing more, so no later piece can land after a gap.
    bool overflow;
};

namespace {

void raw(StatusOut& out, const char* text, std::size_t length) {
    // used grows only after a piece fits, so for a non-negative size the room left never goes
    // below zero.
    if (out.overflow || static_cast<std::size_t>(out.size - out.used) < length) {
        out.overflow = true;
        return;
    }
    std::memcpy(out.data + out.used, text, length);
    out.used += static_cast<int>(length);
}

void raw(StatusOut& out, const char* text) {
    raw(out, text, std::strlen(text));
}

void number(StatusOut& out, std::uint64_t value) {
    // 24 bytes hold the 20 digits of the largest 64-bit value and the NUL.
    char text[24];
    int n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    raw(out, text, static_cast<std::size_t>(n));
}

// Printable ASCII goes as it is; every other byte (control, non-ASCII) as one \u00XX, so
// the document is valid UTF-8 whatever a peer put into its texts.
void string(StatusOut& out, const char* text) {
    raw(out, "\"");
    for (const char* p = text; *p != '\0'; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte == '"' || byte == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(byte)};
            raw(out, escaped, 2);
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            raw(out, escaped, 6);
        } else {
            raw(out, reinterpret_cast<const char*>(&byte), 1);
        }
    }
    raw(out, "\"");
}

// `"key": ` with the comma that separates it from the member before it.
void key(StatusOut& out, const char* name, bool first = false) {
    // Callers pass first=true for an object's first member; every other key brings the comma
    // before it.
    if (!first) raw(out, ", ");
    raw(out, "\"");
    raw(out, name);
    raw(out, "\": ");
}

void member(StatusOut& out, const char* name, std::uint64_t value) {
    key(out, name);
    number(out, value);
}

void flag(StatusOut& out, const char* name, bool value) {
    key(out, name);
    raw(out, value ? "true" : "false");
}

const char* role_name(std::uint32_t role) {
    if (role == kRoleDevice) return "device";
    if (role == kRoleWatcher) return "observer";
    return "other";
}

// An address of all zero bytes counts as not recorded and is written as null.
bool hw_recorded(const Peer& peer) {
    for (std::uint8_t byte : peer.hw_addr) {
        if (byte != 0) return true;
    }
    return false;
}

void write_gateway(StatusOut& out, const Gateway& gateway, std::uint64_t now) {
    key(out, "gateway");
    raw(out, "{");
    key(out, "version", true);
    string(out, ZV_VERSION);
    member(out, "pid", static_cast<std::uint64_t>(platform::process_id()));
    // Whole seconds, truncated: 61999 ticks since the start give 61.
    member(out, "uptime_s", (now - gateway.started_at) / 1000u);
    key(out, "directory");
    char directory[4096];
    // A working directory that cannot be read is written as an empty string, so the key is never
    // left out.
    string(out, platform::working_directory(directory, sizeof directory) ? directory : "");
    raw(out, "}");
}

void write_peer(StatusOut& out, const Connection& connection, const Peer& peer, std::uint64_t now) {
    const ConnectionCounters& c = connection.counters;
    raw(out, "{");
    key(out, "name", true);
    string(out, peer_name(&peer));
    key(out, "role");
    // For an unregistered peer, role and role_number are both null.
    if (peer.registered) {
        string(out, role_name(peer_role(&peer)));
    } else {
        raw(out, "null");
    }
    key(out, "role_number");
    if (peer.registered) {
        number(out, peer_role(&peer));
    } else {
        raw(out, "null");
    }
    key(out, "hwaddr");
    if (hw_recorded(peer)) {
        // Six two-digit hex bytes and five colons take 17 characters plus the NUL.
        char text[18];
        const std::uint8_t* hw = peer.hw_addr;
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2],
                      hw[3], hw[4], hw[5]);
        string(out, text);
    } else {
        raw(out, "null");
    }
    key(out, "address_text");
    if (peer.address_text[0] != '\0') {
        string(out, peer.address_text);
    } else {
        raw(out, "null");
    }
    member(out, "connected_s", (now - c.opened_at) / 1000u);
    member(out, "frames_in", c.frames_in);
    member(out, "frames_out", c.units_out);
    member(out, "bytes_in", c.bytes_in);
    member(out, "bytes_out", c.bytes_out);
    member(out, "dropped_frames", c.units_dropped);
    const IoBuffer* queued = connection.out_buf;
    // Counts the bytes waiting in the output buffer (end minus start), or 0 when the connection
    // has none.
    member(out, "queued_bytes",
           static_cast<std::uint64_t>(queued != nullptr ? queued->end - queued->start : 0));
    flag(out, "trusted", peer.trusted_local);
    raw(out, "}");
}

void write_endpoint(StatusOut& out, const Connection& connection) {
    const ConnectionCounters& c = connection.counters;
    // Requires endpoint_info of a datagram connection to point to an EndpointDescriptor.
    const auto* descriptor = reinterpret_cast<const EndpointDescriptor*>(connection.endpoint_info);
    char text[16];
    raw(out, "{");
    key(out, "address", true);
    platform::inet_to_text(connection.local_addr, text);
    string(out, text);
    int port = platform::socket_local_port(connection.handle);
    // A port the system cannot tell (zero or negative) is written as 0.
    member(out, "port", static_cast<std::uint64_t>(port > 0 ? port : 0));
    key(out, "target");
    // Holds the address, a colon and up to five port digits: at most 21 characters and the NUL.
    char target[24];
    platform::inet_to_text(descriptor->remote_addr.addr, text);
    std::snprintf(target, sizeof target, "%s:%u", text,
                  static_cast<unsigned>(platform::net_to_host16(descriptor->remote_addr.port)));
    string(out, target);
    flag(out, "broadcast", descriptor->remote_addr.addr == kInaddrNone);
    member(out, "announcements", c.units_out);
    member(out, "datagrams_in", c.datagrams_in);
    member(out, "datagrams_dropped", c.datagrams_dropped);
    member(out, "send_failures", c.send_failures);
    key(out, "last_send_error");
    // The error text is looked up only once a send has failed; until then the value is null.
    if (c.send_failures != 0) {
        char reason[160];
        platform::error_text(c.last_send_error, reason, sizeof reason);
        string(out, reason);
    } else {
        raw(out, "null");
    }
    raw(out, "}");
}

void write_totals(StatusOut& out, const LoopState& loop, const Gateway& gateway) {
    const LoopCounters& l = loop.counters;
    key(out, "totals");
    raw(out, "{");
    // accepted is the first member, so every later one, the services' counts included, starts with
    // a comma.
    key(out, "accepted", true);
    number(out, l.accepted);
    member(out, "refused_share", l.refused_share);
    member(out, "refused_reserve", l.refused_reserve);
    member(out, "refused_full", l.refused_full);
    member(out, "frames", l.frames_in);
    // Each service's own, in the order they were registered.
    const ServiceList& services = gateway.services;
    for (int i = 0; i < services.count; ++i) {
        const ServiceEntry& service = services.entries[i];
        // A service registered without a totals writer adds nothing.
        if (service.write_totals != nullptr) service.write_totals(service.record, &out);
    }
    // Connections marked for closing, one count per cause ("closed_peer_closed", ...).
    for (int cause = 1; cause < kCloseCauseCount; ++cause) {
        char name[48];
        std::snprintf(name, sizeof name, "closed_%s",
                      close_cause_name(static_cast<CloseCause>(cause)));
        member(out, name, l.closed[cause]);
    }
    raw(out, "}");
}

// The last peers that left and why, the newest first.
void write_recent_closes(StatusOut& out, const RecentCloses& recent, std::uint64_t now) {
    key(out, "recent_closes");
    raw(out, "[");
    for (std::uint32_t i = 0; i < recent.count; ++i) {
        // Walks the ring backwards from the slot before next, and adding kRecentCloses keeps the
        // unsigned index from wrapping: with 8 slots and next 3, the slots visited are 2, 1, 0, 7,
        // and so on.
        const std::uint32_t at = (recent.next + kRecentCloses - 1 - i) % kRecentCloses;
        const ClosedPeer& closed = recent.entries[at];
        if (i > 0) raw(out, ", ");
        raw(out, "{");
        key(out, "name", true);
        string(out, closed.name);
        key(out, "cause");
        string(out, close_cause_name(closed.cause));
        // A negative error is shown as 0, and a close stamped at or after now has age 0.
        member(out, "error", static_cast<std::uint64_t>(closed.error < 0 ? 0 : closed.error));
        member(out, "age_s", now > closed.at ? (now - closed.at) / 1000 : 0);
        raw(out, "}");
    }
    raw(out, "]");
}

// "N thing" or "N things"; nothing for none unless always.
int count_text(char* out, int size, int n, const char* one, const char* many, bool always) {
    if (n == 0 && !always) return 0;
    // Returns the characters written so the caller can step past them: 3 devices gives "3 devices,
    // " and 11.
    return std::snprintf(out, static_cast<std::size_t>(size), "%d %s, ", n, n == 1 ? one : many);
}

}  // namespace

void status_out_count(StatusOut* out, const char* name, std::uint64_t value) {
    // member writes a leading comma, so this fits only inside totals after its first member, which
    // is where write_totals calls the services.
    member(*out, name, value);
}

int status_snapshot_write(const LoopState* loop, char* data, int size) {
    const auto& gateway = *static_cast<const Gateway*>(loop->app);
    const std::uint64_t now = timer_tick(&loop->timers);
    StatusOut out{data, size, 0, false};
    // Every later top-level key writes its own comma after this first member.
    raw(out, "{\"version\": 1");
    write_gateway(out, gateway, now);

    key(out, "peers");
    raw(out, "[");
    bool first = true;
    for (std::uint32_t i = 0; i < loop->table.count; ++i) {
        const Connection* connection = loop->table.connections[i];
        // Only stream connections with a peer context count as peers; the rest of the table is
        // skipped.
        if (conn_kind(connection) != kKindStream || connection->context == nullptr) continue;
        if (!first) raw(out, ", ");
        first = false;
        write_peer(out, *connection, *static_cast<const Peer*>(connection->context), now);
    }
    raw(out, "]");

    key(out, "endpoints");
    raw(out, "[");
    first = true;
    for (std::uint32_t i = 0; i < loop->table.count; ++i) {
        const Connection* connection = loop->table.connections[i];
        if (conn_kind(connection) != kKindDatagram) continue;
        if (!first) raw(out, ", ");
        first = false;
        write_endpoint(out, *connection);
    }
    raw(out, "]");

    write_recent_closes(out, gateway.recent_closes, now);
    write_totals(out, *loop, gateway);
    raw(out, "}\n");
    // On overflow, data holds a cut-off document; no NUL is written in either case, so callers go
    // by the length.
    return out.overflow ? -1 : out.used;
}

int status_snapshot_write_for(void* loop, char* out, int size) {
    // Matches StatusWriter, so the channel can call it with the loop as its argument.
    return status_snapshot_write(static_cast<const LoopState*>(loop), out, size);
}

void service_status_line(const LoopState* loop, double frames_per_s, char* out, int size) {
    int devices = 0;
    int observers = 0;
    int others = 0;
    int endpoints = 0;
    for (std::uint32_t i = 0; i < loop->table.count; ++i) {
        const Connection* connection = loop->table.connections[i];
        // Endpoints are counted before the stream check, which skips every non-stream connection.
        if (conn_kind(connection) == kKindDatagram) ++endpoints;
        if (conn_kind(connection) != kKindStream || connection->context == nullptr) continue;
        const auto* peer = static_cast<const Peer*>(connection->context);
        std::uint32_t role = peer_role(peer);
        if (peer->registered && role == kRoleDevice) {
            ++devices;
        } else if (peer->registered && role == kRoleWatcher) {
            ++observers;
        } else {
            // Counts unregistered peers and registered ones with any role other than device or
            // watcher.
            ++others;
        }
    }
    char text[kServiceStatusSize * 2];
    int at = 0;
    at += count_text(text + at, 64, devices, "device", "devices", true);
    at += count_text(text + at, 64, observers, "observer", "observers", true);
    // Other peers are left out when there are none; the other counts show even at 0.
    at += count_text(text + at, 64, others, "other peer", "other peers", false);
    at += count_text(text + at, 64, endpoints, "endpoint", "endpoints", true);
    // From 999.5 up, %.0f would print 1000, so the rate switches to thousands: 1234 gives "1.2 k
    // frames/s" and 999.4 gives "999 frames/s".
    if (frames_per_s >= 999.5) {
        std::snprintf(text + at, 64, "%.1f k frames/s", frames_per_s / 1000.0);
    } else {
        std::snprintf(text + at, 64, "%.0f frames/s", frames_per_s);
    }
    // Copies the text into out, cut to size bytes and terminated when size is positive.
    std::snprintf(out, static_cast<std::size_t>(size), "%s", text);
}
