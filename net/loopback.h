// Whether an address is this host's own: all of 127.0.0.0/8 is loopback.
#pragma once

#include <cstdint>

// addr_host in host order, so the network is its top byte.
inline constexpr bool is_loopback(std::uint32_t addr_host) {
    return (addr_host >> 24) == 127u;
}
