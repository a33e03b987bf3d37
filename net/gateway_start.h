// Gateway start-up and the per-pass interface refresh.
#pragma once

#include <cstdint>

#include "core/connection.h"

inline constexpr std::uint16_t kGatewayTcpPort = 52554;
inline constexpr std::uint16_t kAnnouncePort = 12390;

// What the layers above hand to the start-up: the hooks of the listener and of the
// endpoints, and what to do each time an endpoint has been made (register the commands).
struct GatewaySetup {
    ConnectionHooks listener_hooks;
    ConnectionHooks endpoint_hooks;
    void (*endpoint_created)(LoopState* state);
};

// Opens the listener on 52554 and one UDP endpoint per local address. 0 or -1.
int gateway_start(LoopState* state, const GatewaySetup* setup);
// Why the last gateway_start failed, in a few words with the system's reason ("cannot
// listen on TCP port 52554: Address already in use"); empty when it did not fail.
const char* gateway_start_error();
// Takes the host's address list again and opens endpoints for addresses that appeared at
// the head of the list, and again for listed addresses whose endpoint has ended. 0 or -1
// (ignored by the loop).
int refresh_local_endpoints(LoopState* state);
// Tests and fuzzing: forgets the start-up's settings, a failed endpoint's back-off, the
// addresses served so far and the host's address slots.
void net_reset();
