// Hearing the gateway's announcements on UDP 12390, as a device does, through the
// library's listeners: one on every address, which hears the broadcasts (and unicasts,
// where no other socket on this host holds the port), and, on request, one on a single
// address of this host. For a datagram sent to one address the system picks one of the
// sockets that share the port, and a gateway's search socket, bound last, would win over
// the wildcard one: a socket bound to that very address wins over both, which is why a
// device binds one to its own address. Used by the device and announcements subcommands.
#pragma once

#include <zelvanor.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zvc {

// One datagram heard on the port.
struct Heard {
    std::string sender;       // "10.1.2.3:12390"
    std::string destination;  // the address it was sent to; empty when the system did not say
    int kind = ZV_HEARD_BROADCAST;
    std::string address;  // the announced address (valid announcements only)

    // What a device search sends: to this host alone, from the search socket's port.
    bool searched() const { return kind == ZV_HEARD_SEARCH; }
};

struct AnnounceListener {
    zv_listener* wildcard = nullptr;
    std::vector<std::string> own_addresses;  // one listener each
    std::vector<zv_listener*> own;
};

// Listens on 0.0.0.0:12390. On failure *error says why, in words a person can act on.
bool listener_open(AnnounceListener* listener, std::string* error);
// Listens on address:12390 too (once per address; 127.0.0.1 included). False, with
// *error, when the system refuses.
bool listener_add_address(AnnounceListener* listener, const std::string& address,
                          std::string* error);
void listener_close(AnnounceListener* listener);

// Adds the listener's sockets to set and raises *max_handle to cover them.
void listener_interest(const AnnounceListener& listener, InterestSet* set, sock_t* max_handle);
// The listener whose socket handle is; null for none.
zv_listener* listener_of(const AnnounceListener& listener, sock_t handle);

// Takes one datagram waiting on one. Returns 1 for an announcement (in *out), 0 when
// nothing was waiting, -1 for a datagram that is no announcement (*why says what it was;
// its sender is in *out as well).
int listener_take(zv_listener* one, Heard* out, std::string* why);

// Datagrams that are no announcement are named on standard error, at most 10 in 10 s, so
// that a flood of them is not a flood of lines; what is held back is counted and said in
// the next line that is printed.
struct RejectionQuota {
    std::uint64_t window_start = 0;
    int printed = 0;
    int held_back = 0;
};
void rejection_say(RejectionQuota* quota, const char* subcommand, const Heard& heard,
                   const std::string& why);

}  // namespace zvc
