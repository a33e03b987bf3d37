// The order of the host's IPv4 addresses. It is the order in which the Windows build
// finds them too, so that a change of interfaces means the same to both builds.
#include "platform/address_order.h"

#include <cstring>

namespace platform {
namespace {

struct Candidate {
    int index;
    bool has_default;
    std::uint64_t metric;  // lowest route metric; above every real one when no route
};

inline constexpr std::uint64_t kNoRoute = std::uint64_t{1} << 32;

bool comes_before(const Candidate& a, const Candidate& b) {
    if (a.has_default != b.has_default) return a.has_default;
    if (a.metric != b.metric) return a.metric < b.metric;
    return a.index < b.index;
}

bool eligible(const InterfaceRecord& record) {
    return record.up && record.running && !record.loopback;
}

bool has_address(const InterfaceListing& listing, int index) {
    for (int i = 0; i < listing.address_count; ++i) {
        if (listing.addresses[i].index == index) return true;
    }
    return false;
}

Candidate candidate_for(const InterfaceListing& listing, int index) {
    Candidate c{index, false, kNoRoute};
    for (int i = 0; i < listing.route_count; ++i) {
        const RouteRecord& route = listing.routes[i];
        if (route.index != index) continue;
        c.has_default = c.has_default || route.is_default;
        if (route.metric < c.metric) c.metric = route.metric;
    }
    return c;
}

}  // namespace

int order_host_addresses(const InterfaceListing& listing, std::uint32_t* out_net, int max) {
    if (max <= 0) return 0;
    Candidate order[kMaxOrderedInterfaces];
    int count = 0;
    for (int i = 0; i < listing.interface_count && count < kMaxOrderedInterfaces; ++i) {
        const InterfaceRecord& record = listing.interfaces[i];
        if (!eligible(record) || !has_address(listing, record.index)) continue;
        // Insertion keeps the sort stable and needs no allocation; interfaces are few.
        Candidate c = candidate_for(listing, record.index);
        int at = count++;
        while (at > 0 && comes_before(c, order[at - 1])) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = c;
    }

    int n = 0;
    for (int k = 0; k < count && n < max; ++k) {
        for (int i = 0; i < listing.address_count && n < max; ++i) {
            if (listing.addresses[i].index == order[k].index) {
                out_net[n++] = listing.addresses[i].addr_net;
            }
        }
    }
    if (n == 0) {
        const unsigned char loopback[4] = {127, 0, 0, 1};  // network order
        std::memcpy(&out_net[n++], loopback, sizeof loopback);
    }
    return n;
}

}  // namespace platform
