// The gateway's own record: everything the gateway keeps from one frame to the next, made
// once by the program and reached from any connection through its loop.
#pragma once

#include <cstdint>

#include "core/loop.h"
#include "gateway/command_table.h"
#include "gateway/name_table.h"
#include "gateway/peer_record.h"
#include "gateway/service_status.h"
#include "gateway/status_channel.h"
#include "net/address_book.h"

inline constexpr int kSearchTargetSize = 20;  // 19 characters and a NUL

// The pending device search, shared by every endpoint.
struct SearchState {
    char search_target[kSearchTargetSize];  // empty: no search pending
    std::int32_t search_age;                // endpoint ticks since the last search
};

// A console line's ration (see console_quota_take): when the last lines were printed.
inline constexpr std::uint32_t kConsoleLinesPerWindow = 10;
struct ConsoleQuota {
    std::uint64_t printed_at[kConsoleLinesPerWindow];  // ticks of the last lines, a ring
    std::uint32_t used;                                // slots of the ring filled so far
    std::uint32_t next;                                // the slot the next line takes
    std::uint64_t held;                                // lines not printed since the ration ran out
    std::uint64_t held_total;                          // lines not printed in the whole run
};

// Counts of the whole run kept by the gateway's commands, for the status snapshot (the
// listener's are in LoopState::counters, each connection's in its own record).
struct GatewayTotals {
    std::uint64_t relayed;        // relay frames delivered to the named peer
    std::uint64_t relay_unknown;  // relay frames naming nobody, dropped
    std::uint64_t notices;        // notices to observers (a device came or left)
    std::uint64_t files_created;
    std::uint64_t files_deleted;
    std::uint64_t files_refused;  // requests naming a file the rules refuse
    std::uint64_t file_bytes_read;
    std::uint64_t file_bytes_written;
    std::uint64_t reserve_refusals;    // creations and writes the disk's reserve stopped
    std::uint64_t searches;            // device searches run
    std::uint64_t searches_held_back;  // dropped: beyond a ration, or a datagram's second
    std::uint64_t search_send_failures;
};

// The last peers that left, each with why its connection was closed. The pass that marks a
// connection for closing also ends it, so a cause outlives its connection only here.
inline constexpr int kRecentCloses = 8;
inline constexpr int kClosedNameSize = 22;  // "255.255.255.255:65535" and its NUL
struct ClosedPeer {
    char name[kClosedNameSize];
    CloseCause cause;
    int error;         // the system's code for a failed read or write; 0: none
    std::uint64_t at;  // tick of the end
};
struct RecentCloses {
    ClosedPeer entries[kRecentCloses];  // a ring, the newest at next - 1
    std::uint32_t next;
    std::uint32_t count;
};

struct Gateway {
    // Null when memory ran short at the start: names then store and find nothing, which
    // the gateway survives.
    NameTable* names;
    PeerList peers;
    CommandTable commands;
    SearchState search;
    ConsoleQuota search_console;
    std::int32_t file_counter;  // the next created file's name; 1 at start
    AddressBook addresses;      // the host's addresses and the endpoints made from them
    // The searches that arrive as datagrams, rationed per endpoint (by its address slot,
    // which outlives a reopened endpoint). A TCP peer's ration is in its Peer.
    SearchRation endpoint_searches[kLocalAddressSlots];
    GatewayTotals totals;
    RecentCloses recent_closes;
    std::uint64_t started_at;  // tick at which the gateway was made
    StatusChannel status;      // the local status channel, once the gateway listens
    ServiceStatus service;     // what the service manager is told
};

// The gateway a connection serves: the application record of its loop.
inline Gateway* gateway_of(const Connection* connection) {
    return static_cast<Gateway*>(connection->loop->app);
}
