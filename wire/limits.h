// The numbers both ends of the wire must agree on besides the codes: the ports, the chunk
// of the file service, the gateway's share of connections per address, how long it keeps a
// search, and which addresses are this host's own. The gateway, the command-line client and
// the library take them from here; examples/device.c keeps copies of its own, which a test
// holds equal to these.
#pragma once

#include <cstdint>

// The gateway's TCP port, and the UDP port devices hear its announcements on.
inline constexpr std::uint16_t kGatewayTcpPort = 52554;
inline constexpr std::uint16_t kAnnouncePort = 12390;

// The file service reads and writes files in chunks of at most this many bytes; its chunk
// requests end with this number as text.
inline constexpr int kChunkSize = 1024;

// One address holds at most this many of the gateway's connections (loopback of the
// gateway's own user excepted).
inline constexpr std::uint32_t kMaxClientsPerAddress = 16;

// The gateway announces each of its addresses every kAnnouncePeriodMs and forgets a pending
// search after kSearchMaxAge of those ticks: a search lives at most kSearchLifetimeMs.
inline constexpr std::int32_t kAnnouncePeriodMs = 10000;
inline constexpr std::int32_t kSearchMaxAge = 2;
inline constexpr std::int32_t kSearchLifetimeMs = kAnnouncePeriodMs * kSearchMaxAge;

// All of 127.0.0.0/8 is loopback. addr_host in host order, so the network is its top byte.
inline constexpr bool is_loopback(std::uint32_t addr_host) {
    return (addr_host >> 24) == 127u;
}
