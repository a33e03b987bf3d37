// The order of the host's address list, over made-up interfaces and routes.
#include "platform/address_order.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::AddressRecord;
using platform::InterfaceRecord;
using platform::RouteRecord;

// One scenario: the interfaces, addresses and routes given to the ordering, and the dotted
// addresses it must return, in order.
struct Case {
    const char* name;
    std::vector<InterfaceRecord> interfaces;
    std::vector<AddressRecord> addresses;
    std::vector<RouteRecord> routes;
    std::vector<std::string> expected;
};

// inet_addr yields the address in network byte order, which is what ordered() later turns back
// into text with inet_ntoa; the index ties the address to an interface.
AddressRecord at(int index, const char* text) {
    return AddressRecord{index, inet_addr(text)};
}

// A kept interface: in the "left out" case, a false second or third field, or a true fourth, drops
// the interface.
InterfaceRecord link(int index) {
    return InterfaceRecord{index, true, true, false};
}

// The listing only points into the case's vectors, so it is valid only for this call; only the
// first n entries of out are read back.
std::vector<std::string> ordered(const Case& c, int max = 64) {
    platform::InterfaceListing listing{c.interfaces.data(), static_cast<int>(c.interfaces.size()),
                                       c.addresses.data(),  static_cast<int>(c.addresses.size()),
                                       c.routes.data(),     static_cast<int>(c.routes.size())};
    std::vector<std::uint32_t> out(static_cast<std::size_t>(max));
    int n = platform::order_host_addresses(listing, out.data(), max);
    std::vector<std::string> text;
    for (int i = 0; i < n; ++i) {
        in_addr a{};
        a.s_addr = out[static_cast<std::size_t>(i)];
        // inet_ntoa returns a static buffer, so each address is copied into a string before the
        // next call.
        text.emplace_back(inet_ntoa(a));
    }
    return text;
}

// In the third row, interface 4's plain route of metric 5 is the lowest of all routes, so it comes
// first even though its default route has metric 300; 2 and 3 tie at 100, and the lower index
// wins. In the fifth, 9 has a route, so it leads; 6 and 8 have none and follow by index.
const std::vector<Case> kCases = {
    {"lower metric first, whatever the index",
     {link(2), link(3)},
     {at(2, "10.1.2.3"), at(3, "172.16.0.9")},
     {{2, false, 20}, {3, false, 10}},
     {"172.16.0.9", "10.1.2.3"}},
    {"a default route comes before any metric",
     {link(2), link(3)},
     {at(2, "10.1.2.3"), at(3, "172.16.0.9")},
     {{2, false, 0}, {3, true, 600}, {3, false, 600}},
     {"172.16.0.9", "10.1.2.3"}},
    {"two default routes: the lower metric of all routes, then the index",
     {link(4), link(3), link(2)},
     {at(2, "10.0.0.2"), at(3, "10.0.0.3"), at(4, "10.0.0.4")},
     {{2, true, 100}, {3, true, 100}, {4, true, 300}, {4, false, 5}},
     {"10.0.0.4", "10.0.0.2", "10.0.0.3"}},
    {"equal metrics: by interface index",
     {link(7), link(5)},
     {at(7, "10.0.0.7"), at(5, "10.0.0.5")},
     {{7, false, 10}, {5, false, 10}},
     {"10.0.0.5", "10.0.0.7"}},
    {"an interface without routes comes last, by index among such",
     {link(9), link(8), link(6)},
     {at(9, "10.0.0.9"), at(8, "10.0.0.8"), at(6, "10.0.0.6")},
     {{9, false, 4000000000u}},
     {"10.0.0.9", "10.0.0.6", "10.0.0.8"}},
    {"an interface's addresses in the listing's order, secondaries included",
     {link(2), link(3)},
     {at(3, "172.16.0.9"), at(2, "10.1.2.3"), at(3, "172.16.0.10"), at(2, "192.168.1.4")},
     {{2, false, 10}, {3, false, 20}},
     {"10.1.2.3", "192.168.1.4", "172.16.0.9", "172.16.0.10"}},
    {"down, no carrier and loopback interfaces are left out",
     {{1, true, true, true}, {2, false, false, false}, {3, true, false, false}, link(4)},
     {at(1, "127.0.0.1"), at(2, "10.0.0.2"), at(3, "10.0.0.3"), at(4, "10.0.0.4")},
     {{2, true, 0}, {3, true, 0}, {4, false, 50}},
     {"10.0.0.4"}},
    {"an address of an interface that is not listed is left out",
     {link(2)},
     {at(2, "10.0.0.2"), at(5, "10.0.0.5")},
     {{5, true, 0}},
     {"10.0.0.2"}},
    {"nothing left: 127.0.0.1 alone",
     {{1, true, true, true}, {3, true, false, false}, link(4)},
     {at(1, "127.0.0.1"), at(3, "10.0.0.3")},
     {{3, true, 0}},
     {"127.0.0.1"}},
    {"no interfaces at all: 127.0.0.1 alone", {}, {}, {}, {"127.0.0.1"}},
};

TEST(AddressOrderTest, OrdersInterfacesByDefaultRouteMetricAndIndex) {
    for (const Case& c : kCases) {
        // The case name labels each failure, since all the rows run in one test.
        EXPECT_EQ(ordered(c), c.expected) << c.name;
    }
}

TEST(AddressOrderTest, StopsAtTheRoomGiven) {
    // Row 5 yields four addresses, two per interface: room for 3 drops only the last one, and room
    // for 0 gives nothing.
    const Case& c = kCases[5];
    EXPECT_EQ(ordered(c, 3), (std::vector<std::string>{"10.1.2.3", "192.168.1.4", "172.16.0.9"}));
    EXPECT_TRUE(ordered(c, 0).empty());
}

}  // namespace
