// The relay: a frame whose code the gateway does not handle itself goes to the peer named
// by its first argument, with the sender's name in that argument's place. The notices to
// observers (a device came or left) are frames the gateway passes on between peers too,
// and are counted with the relayed ones.
#pragma once

#include <cstdint>

#include "gateway/reply.h"
#include "gateway/services.h"

struct Peer;

// The relay's counts of the whole run, for the status snapshot.
struct RelayTotals {
    std::uint64_t relayed;        // relay frames delivered to the named peer
    std::uint64_t relay_unknown;  // relay frames naming nobody, dropped
    std::uint64_t notices;        // notices to observers (a device came or left)
};

// The relay's key in the gateway's services.
extern const ServiceKey kRelayService;

void relay_frame(Peer* sender, std::uint32_t code, std::uint32_t length, char* payload);

// A notice to an observer: sent like send_reply and counted.
void send_notice(Peer* observer, std::uint32_t code, const char* format, ...) ZV_PRINTF_LIKE(3, 4);

// The relay's status contributor: record is its RelayTotals.
void relay_write_totals(const void* record, StatusOut* out);
