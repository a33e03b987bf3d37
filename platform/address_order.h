// The order in which the host lists its IPv4 addresses, from what the kernel says about
// its interfaces and routes. Kept apart from the code that asks the kernel, so that the
// rule can be tried on any made-up set of interfaces.
#pragma once

#include <cstdint>

namespace platform {

struct InterfaceRecord {
    int index;
    bool up;
    bool running;  // carrier: operationally up
    bool loopback;
};

// One IPv4 address of an interface; an interface's addresses come in the kernel's order
// (primary first, secondaries after it).
struct AddressRecord {
    int index;
    std::uint32_t addr_net;
};

// One route of the main table leaving by an interface.
struct RouteRecord {
    int index;
    bool is_default;  // destination 0.0.0.0/0
    std::uint32_t metric;
};

struct InterfaceListing {
    const InterfaceRecord* interfaces;
    int interface_count;
    const AddressRecord* addresses;
    int address_count;
    const RouteRecord* routes;
    int route_count;
};

inline constexpr int kMaxOrderedInterfaces = 256;

// Stores the addresses of every interface that is up, running and not a loopback: the
// interfaces with a default route first, then by the lowest metric of their routes (an
// interface without routes after those with), then by index; each interface's addresses
// in the listing's order. When none is left the list is 127.0.0.1 alone. Returns the
// number stored (at most max). Interfaces beyond kMaxOrderedInterfaces are left out.
int order_host_addresses(const InterfaceListing& listing, std::uint32_t* out_net, int max);

}  // namespace platform
