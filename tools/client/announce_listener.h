// Hearing the gateway's announcements on UDP 12390, as a device does: the datagram's
// check (a 4-byte frame header with code 23 and a dotted IPv4 address as its text), and
// the sockets that share the port with a gateway on the same host. Used by the device and
// announcements subcommands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "wire/limits.h"

namespace zvc {

// One datagram heard on the port.
struct Heard {
    std::uint32_t sender = 0;       // network order
    std::uint16_t sender_port = 0;  // host order
    std::uint32_t destination = 0;  // network order; 0 when the system did not say
    // Sent to one of this host's addresses rather than broadcast. A device search sends
    // its announcement so, from UDP port 12390 (see searched()); the periodic announcement
    // goes so only to whoever wrote to the gateway's endpoint last.
    bool unicast = false;
    std::string address;  // the announced address (valid announcements only)

    // What a device search sends: to this host alone, from the search socket's port.
    bool searched() const { return unicast && sender_port == kAnnouncePort; }
};

// Checks a datagram: exactly a 4-byte header (payload length, code 23, both big-endian)
// and that many bytes of a dotted IPv4 address. On success *address holds the address;
// otherwise *why says in words what is wrong with it.
bool parse_announcement(std::string_view datagram, std::string* address, std::string* why);

// "10.1.2.3:12390".
std::string endpoint_text(std::uint32_t addr_net, std::uint16_t port);
std::string address_text(std::uint32_t addr_net);

// The listener: one socket on the wildcard address, which hears the broadcasts (and
// unicasts, where no other socket on this host holds the port), and, on request, one on a
// single address of this host. Every socket asks for address reuse, as the gateway's
// short-lived search socket does, so that the two share the port on one host. For a
// datagram sent to one address the system picks one of the sockets that share the port,
// and the search socket, bound last, would win over the wildcard one: a socket bound to
// that very address wins over both, which is why a device binds one to its own address.
struct AnnounceListener {
    sock_t wildcard = kInvalidSocket;
    std::vector<std::uint32_t> own_addresses;  // network order, one socket each
    std::vector<sock_t> own_sockets;
    SubnetBroadcasts broadcasts{};  // the host's subnets' broadcasts, read at the opening
};

// Binds 0.0.0.0:port. On failure *error says why, in words a person can act on.
bool listener_open(AnnounceListener* listener, std::uint16_t port, std::string* error);
// Binds addr:port too (once per address; 127.0.0.1 included). False, with *error, when
// the system refuses.
bool listener_add_address(AnnounceListener* listener, std::uint32_t addr_net, std::uint16_t port,
                          std::string* error);
void listener_close(AnnounceListener* listener);

// Adds the listener's sockets to set and raises *max_handle to cover them.
void listener_interest(const AnnounceListener& listener, InterestSet* set, sock_t* max_handle);

// Takes one datagram waiting on handle, one of the listener's sockets. Returns 1 for an
// announcement (in *out), 0 when nothing was waiting, -1 for a datagram that is no
// announcement (*why says what it was; its sender is in *out as well).
int listener_take(AnnounceListener* listener, sock_t handle, Heard* out, std::string* why);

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
