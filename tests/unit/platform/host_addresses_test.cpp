// The host's address list as the kernel reports it over netlink: each row makes a veth
// link with carrier in a fresh private namespace, gives it addresses with iproute2, and
// reads the list the way the gateway does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/unit/support/netns_sandbox.h"

namespace {

std::vector<std::string> addresses() {
    std::uint32_t list[16];
    int n = platform::local_addresses(list, 16);
    return dotted(list, n);
}

// The list once it equals `expected`, or the last one read within 5 s: the kernel
// reports the carrier a moment after the link came up.
std::vector<std::string> addresses_once(const std::vector<std::string>& expected) {
    std::vector<std::string> seen;
    for (int i = 0; i < 250; ++i) {
        seen = addresses();
        if (seen == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
}

TEST(HostAddressesTest, EachInterfaceListsItsOwnAddresses) {
    struct Row {
        const char* name;
        const char* addresses;  // iproute2 commands for the link zvh0
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"an address with a prefix", "ip addr add 10.9.8.7/24 dev zvh0", {"10.9.8.7"}},
        // The kernel reports the far end as the address and the near end as the local one.
        {"a point-to-point address: its own end, not the peer's",
         "ip addr add 10.50.0.1 peer 10.50.0.2 dev zvh0",
         {"10.50.0.1"}},
        {"a point-to-point address behind a plain one",
         "ip addr add 10.9.8.7/24 dev zvh0 && ip addr add 10.50.0.1 peer 10.50.0.2/32 dev zvh0",
         {"10.9.8.7", "10.50.0.1"}},
    };
    for (const Row& row : rows) {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private namespace";
        const std::string setup = "ip link add zvh0 type veth peer name zvh0p && " +
                                  std::string(row.addresses) +
                                  " && ip link set zvh0p up && ip link set zvh0 up";
        ASSERT_EQ(std::system(setup.c_str()), 0) << row.name;
        EXPECT_EQ(addresses_once(row.expected), row.expected) << row.name;
    }
}

}  // namespace
