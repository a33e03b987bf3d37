// The address book: the host's address list as the gateway knows it, with what is made
// from it: the gateway's start-up (listener and one endpoint per address) and the
// per-pass interface refresh.
#pragma once

#include <cstdint>

#include "core/loop.h"
#include "net/udp_endpoint.h"
#include "wire/limits.h"

// Room for the host's address list; only the first kLocalAddressSlots addresses get a
// slot and an endpoint.
inline constexpr int kMaxListedAddresses = 256;

// What the layers above hand to the start-up: the hooks of the listener and of the
// endpoints, and what to do each time an endpoint has been made (register the commands:
// 0, or -1 when that failed, and the endpoint is then closed again as one that could
// not be opened).
struct GatewaySetup {
    ConnectionHooks listener_hooks;
    ConnectionHooks endpoint_hooks;
    int (*endpoint_created)(LoopState* state);
};

// The last endpoint that could not be opened, and the address list it was listed in.
struct FailedOpen {
    bool pending;
    std::uint32_t addr;
    std::uint64_t at;
    int count;
    std::uint32_t list[kLocalAddressSlots];
};

// Addresses that have had an endpoint and have stayed listed since.
struct ServedAddresses {
    std::uint32_t addrs[kLocalAddressSlots];
    int count;
};

// The host's address list as the gateway knows it, and everything made from it: the
// slots the endpoints announce, the addresses served, the back-off of a failed open.
// Where the system reports changes, the list is read again only after a report (the
// loop watches the report socket like any other handle); elsewhere on every use.
struct AddressBook {
    std::uint32_t listed[kMaxListedAddresses];  // in the host's order
    int count;                                  // of listed; -1: never read
    bool stale;                                 // read again before the next use
    sock_t watch;                               // the change reports, or kInvalidSocket
    // What each endpoint announces: its slot's address, rewritten as the list moves.
    std::uint32_t slots[kLocalAddressSlots];
    // The subnets' broadcasts of the same reading as listed; the endpoints take no
    // datagram from them (the loop points at this list, see gateway_start).
    SubnetBroadcasts broadcasts;
    ServedAddresses served;
    FailedOpen failed;
    GatewaySetup setup;
    char start_error[256];
};

// An empty book with no watch yet; address_book_close releases the watch.
void address_book_init(AddressBook* book);
void address_book_close(AddressBook* book);

// The host's addresses, read again first when the book is stale: the count (*list points
// into the book), or -1 when the host cannot name them.
int address_book_list(AddressBook* book, const std::uint32_t** list);

// The address a slot's endpoint announces (0 for a slot out of range), and the search's
// rewrite of it from the list as it is now; a slot out of range is left alone.
std::uint32_t address_book_slot(const AddressBook* book, std::uint32_t slot);
void address_book_set_slot(AddressBook* book, std::uint32_t slot, std::uint32_t addr);

// Opens the listener on 52554, starts watching the host's address reports and opens one
// UDP endpoint per local address. 0 or -1.
int gateway_start(LoopState* state, AddressBook* book, const GatewaySetup* setup);
// Why the last gateway_start failed, in a few words with the system's reason ("cannot
// listen on TCP port 52554: Address already in use"); empty when it did not fail.
const char* gateway_start_error(const AddressBook* book);
// Takes the host's address list again and opens endpoints for addresses that appeared at
// the head of the list, and again for listed addresses whose endpoint has ended. 0 or -1
// (ignored by the loop).
int refresh_local_endpoints(LoopState* state, AddressBook* book);
