// The gateway's own record: the services it is made of, made once by the program and
// reached from any connection through its loop.
#pragma once

#include <cstdint>

#include "core/loop.h"
#include "gateway/command_table.h"
#include "gateway/name_table.h"
#include "gateway/peer_record.h"
#include "gateway/relay.h"
#include "gateway/service_status.h"
#include "gateway/services.h"
#include "gateway/status_channel.h"
#include "net/address_book.h"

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

// The list of the gateway's services. Those of this layer and below are records of their
// own here; the commands' services (the device search, the file service) are registered
// in services by the program, and a command reaches another service only through that
// service's functions.
struct Gateway {
    // Null when memory ran short at the start: names then store and find nothing, which
    // the gateway survives.
    NameTable* names;
    PeerList peers;
    CommandTable commands;
    AddressBook addresses;  // the host's addresses and the endpoints made from them
    RelayTotals relay;      // relayed frames and notices
    RecentCloses recent_closes;
    std::uint64_t started_at;  // tick at which the gateway was made
    StatusChannel status;      // the local status channel, once the gateway listens
    ServiceStatus service;     // what the service manager is told
    // Every service whose totals the status snapshot shows, the relay first; then the
    // commands' records, in the order the program registered them.
    ServiceList services;
};

// The gateway a connection serves: the application record of its loop.
inline Gateway* gateway_of(const Connection* connection) {
    return static_cast<Gateway*>(connection->loop->app);
}
